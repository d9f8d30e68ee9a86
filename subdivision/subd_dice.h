#ifndef VLT_SUBDIVISION_SUBD_DICE_H
#define VLT_SUBDIVISION_SUBD_DICE_H

// Dicing patch regions into vertices and triangles. The output goes
// through a sink and screen size through a measure, so this library knows
// nothing of the renderer's meshes or cameras.

#include <cstddef>
#include <vector>

#include "util/transform.h"
#include "util/types.h"

namespace vlt {

class Patch;

// Receives the diced geometry; the renderer implements it over a mesh.
class DiceSink {
 public:
  virtual ~DiceSink() = default;
  // Called once per dicer: the vertex normal attribute, and the ptex
  // attributes when asked for, exist afterwards.
  virtual void prepare(bool fill_ptex_attributes) = 0;
  virtual size_t num_vertices() const = 0;
  virtual size_t num_triangles() const = 0;
  // Grows the vertex arrays (and every per-vertex attribute) to n.
  virtual void resize_vertices(size_t n) = 0;
  // Writes one new diced vertex at index v (below the size given to
  // resize_vertices) and counts it as a tessellated vertex.
  virtual void set_vertex(size_t v, float3 P, float3 N, float2 patch_uv) = 0;
  virtual float3 vertex_position(size_t v) const = 0;
  // Appends a smooth triangle of the given shader and patch.
  virtual void add_triangle(int a, int b, int c, int shader, int patch_id) = 0;
  virtual void set_ptex_uv(size_t v, float2 uv) = 0;
  virtual void set_ptex_face_id(size_t tri, float id) = 0;
};

// World-space length of one raster pixel at a point.
class RasterSizeMeasure {
 public:
  virtual ~RasterSizeMeasure() = default;
  virtual float world_to_raster_size(float3 P) const = 0;
};

struct DicingParams {
  DiceSink *mesh = nullptr;
  bool fill_ptex_attributes = false;
  int edge_samples = 2;
  int nonuniform_threshold = 8;
  float segment_length = 0.1f;
  int level_limit = 12;
  const RasterSizeMeasure *camera = nullptr;
  Transform object_to_world = transform_identity();
};

struct PatchRegion {
  Patch *patch = nullptr;
  float2 p00, p10, p01, p11;
};

// Segment counts per region edge; -1 marks an edge that is not uniform.
struct EdgeCounts {
  int bottom = 0;
  int top = 0;
  int left = 0;
  int right = 0;
};

class EdgeDicer {
 public:
  explicit EdgeDicer(const DicingParams &params);

  // Room for n new vertices; the next vertex and triangle indices are the
  // sink's current counts.
  void reserve(size_t n);
  int add_vertex(Patch *patch, float2 uv);
  void add_face(Patch *patch, int a, int b, int c);
  // Triangles between two rows, always across the shorter diagonal.
  void stitch(Patch *patch, const std::vector<int> &first, const std::vector<int> &second);

  DicingParams params;
  size_t vertex_offset = 0;
  size_t triangle_offset = 0;
};

class QuadDicer : public EdgeDicer {
 public:
  explicit QuadDicer(const DicingParams &params) : EdgeDicer(params) {}

  // Counts must be at least 1 each.
  void dice(const PatchRegion &region, const EdgeCounts &counts);

 private:
  float2 map_to_patch(const PatchRegion &region, float u, float v) const;
  void add_corners(const PatchRegion &region);
  void add_grid(const PatchRegion &region, int Mu, int Mv, int o);
  void add_u_side(const PatchRegion &region, int Mu, int Mv, int o, int count, bool upper);
  void add_v_side(const PatchRegion &region, int Mu, int Mv, int o, int count, bool right);
};

}  // namespace vlt

#endif  // VLT_SUBDIVISION_SUBD_DICE_H

#ifndef VLT_RENDER_MESH_SUBDIVISION_H
#define VLT_RENDER_MESH_SUBDIVISION_H

// The renderer's side of dicing: a mesh as the dicers' sink and a camera
// as their screen-size measure.

#include "subdivision/subd_dice.h"

namespace vlt {

class Camera;
class Mesh;

class MeshDiceSink : public DiceSink {
 public:
  explicit MeshDiceSink(Mesh *mesh) : mesh(mesh) {}

  void prepare(bool fill_ptex_attributes) override;
  size_t num_vertices() const override;
  size_t num_triangles() const override;
  void resize_vertices(size_t n) override;
  void set_vertex(size_t v, float3 P, float3 N, float2 patch_uv) override;
  float3 vertex_position(size_t v) const override;
  void add_triangle(int a, int b, int c, int shader, int patch_id) override;
  void set_ptex_uv(size_t v, float2 uv) override;
  void set_ptex_face_id(size_t tri, float id) override;

 private:
  Mesh *mesh;
};

class CameraRasterSize : public RasterSizeMeasure {
 public:
  explicit CameraRasterSize(Camera *camera) : camera(camera) {}
  float world_to_raster_size(float3 P) const override;

 private:
  Camera *camera;
};

}  // namespace vlt

#endif  // VLT_RENDER_MESH_SUBDIVISION_H

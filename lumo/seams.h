#ifndef LUMO_SEAMS_H
#define LUMO_SEAMS_H

// Closing the seams of a lightmap: where a mesh's lightmap UVs are cut,
// two triangles that touch in space sample unrelated texels. Each seam is
// sampled densely on both sides and a sparse least-squares problem over
// the texels under the samples asks for equal bilinear lookups on both
// sides while holding every texel close to its value (strongly inside the
// charts, weakly outside).

#include <memory>
#include <vector>

#include "lumo/image.h"
#include "lumo/scene.h"
#include "util/types.h"

namespace lumo {

// Corners from and to (0 to 2) of a triangle.
struct HalfEdge {
  const Triangle *triangle;
  int from;
  int to;
};

// first belongs to the earlier triangle, second to the later one, which
// runs the shared edge the other way.
struct Seam {
  HalfEdge first;
  HalfEdge second;
};

// Appends the mesh's seams: edges shared (same positions and normals at
// both ends, exactly) by two non-degenerate triangles of opposite winding
// whose lightmap UVs differ. Hard edges (different normals) never pair.
void FindSeams(const Mesh &mesh, std::vector<Seam> *seams);

// One bilinear lookup of a seam sample: four texels, each with twice its
// bilinear weight (clamped at the image border, where corners coincide).
struct SeamFootprint {
  int x[4];
  int y[4];
  float weight[4];
};
// p in texel space, where texel (x, y) has its centre at (x, y).
SeamFootprint ComputeSeamFootprint(vlt::float2 p, int width, int height);
// 3 * ceil of the longer side's length in texels.
int SeamSampleCount(const Seam &seam, int width, int height);

class SeamEntryTable;

class SeamFixer {
 public:
  explicit SeamFixer(Image<vlt::float4> *lightmap);
  ~SeamFixer();
  SeamFixer(const SeamFixer &) = delete;
  SeamFixer &operator=(const SeamFixer &) = delete;

  // Stitches the seams of one mesh (red, green and blue; alpha is kept).
  // The coverage of this mesh's charts is added to that of earlier ones.
  void StitchMesh(const Mesh &mesh);

 private:
  int Variable(int x, int y);

  Image<vlt::float4> *lightmap_;
  Image<bool> coverage_;
  // Per texel: its variable in the current mesh's system, or -1.
  std::vector<int> texel_variable_;
  std::vector<vlt::int2> variables_;
  // The current mesh's normal equations.
  std::unique_ptr<SeamEntryTable> entries_;
};

// Every mesh of the scene with a lightmap resolution (not 0) and this
// lightmap index, in scene order.
void FixSeams(const Scene &scene, int lightmap_index, Image<vlt::float4> *lightmap);

}  // namespace lumo

#endif  // LUMO_SEAMS_H

#ifndef LUMO_LIGHTMAP_BAKE_DATA_H
#define LUMO_LIGHTMAP_BAKE_DATA_H

// Which triangle of a lightmap's renderer mesh each texel samples, and
// where: texel centres inside a triangle take it; texels near one take its
// closest point, pulled slightly inside.

#include <cmath>
#include <cstdint>
#include <vector>

#include "util/types.h"

namespace vlt {
class BakeData;
class Mesh;
class Scene;
}  // namespace vlt

namespace lumo {

struct TexelSample {
  int32_t primitive = -1;
  float u = 0.0f;
  float v = 0.0f;
  // Squared distance in texels to the chosen point; 0 once a triangle holds
  // the centre.
  float distance = INFINITY;
};

struct TexelRaster {
  TexelRaster(int width, int height, int margin);

  int width;
  int height;
  int margin;
  std::vector<TexelSample> samples;  // row-major
};

// Owned by the scene's bake manager as its current bake data; the caller
// deletes it before asking for the next lightmap's.
vlt::BakeData *CreateLightmapBakeData(vlt::Scene *scene, int lightmap_index, int width, int height,
                                      int margin);
void RasterizeMeshLightmapUvs(const vlt::Mesh *mesh, TexelRaster *raster);

// Texels whose point sees the back of a surface within kBackFaceReach
// texel lengths in most of the probe's directions (more than
// kBackFaceShare) lie inside or behind closed geometry (a wall pushed
// through another, a surface under a closed mesh): their light is not
// what the visible part of the texel receives, and they are left to the
// flood fill of their chart instead of being baked. A single-sided roof
// overhead covers too few directions to count.
constexpr double kBackFaceReach = 8.0;
constexpr float kBackFaceShare = 0.5f;
// The lightmap's texels as bake input of the back-face kind (18): the
// same triangles and points as CreateLightmapBakeData, each with its
// reach in world units as dudx. Not the manager's; the caller deletes it.
vlt::BakeData *CreateBackFaceProbe(vlt::Scene *scene, int lightmap_index, int width, int height,
                                   int margin);
// Marks empty the texels of data whose probed share exceeds
// kBackFaceShare; returns how many.
int DropTexelsInsideGeometry(const vlt::float4 *share, vlt::BakeData *data);
void RasterizeTriangle(TexelRaster *raster, int32_t triangle, const vlt::float2 &p0,
                       const vlt::float2 &p1, const vlt::float2 &p2);
// The (u, v) of the chosen point; its squared distance to c in *distance.
vlt::float2 ClosestPointOnTriangle(const vlt::float2 &p0, const vlt::float2 &p1,
                                   const vlt::float2 &p2, const vlt::float2 &c, float *distance);

}  // namespace lumo

#endif  // LUMO_LIGHTMAP_BAKE_DATA_H

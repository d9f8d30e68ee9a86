#ifndef LUMO_LIGHTMAP_BAKE_DATA_H
#define LUMO_LIGHTMAP_BAKE_DATA_H

// Which triangle of a lightmap's renderer mesh each texel samples, and
// where: texel centres inside a triangle take it; texels near one take its
// closest point, pulled slightly inside.

#include <cmath>
#include <cstdint>
#include <functional>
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
// through another, a surface under a closed mesh); a single-sided roof
// overhead covers too few directions to count. A point that sees a back
// face within kBackFaceNear texel lengths in any direction lies inside
// geometry close to its edge, or just behind a surface. Either way its
// light is not what the visible part of the texel receives.
constexpr double kBackFaceReach = 8.0;
constexpr float kBackFaceShare = 0.5f;
constexpr double kBackFaceNear = 2.0;

// Runs one bake of the back-face kind (18) over probe, one share per
// entry into share; false when the bake stopped.
using BackFaceProbeRun = std::function<bool(vlt::BakeData *probe, vlt::float4 *share)>;

struct OpenSideCounts {
  int faulty = 0;  // texels whose centre lies inside or behind geometry
  int moved = 0;   // of them, texels now sampled at an open point
};

// Moves the sample point of every texel of data (as CreateLightmapBakeData
// made it) whose centre lies inside or behind geometry to the nearest open
// point of its bilinear footprint: lightmap offsets of half and whole
// texels, on the same surface, that see no back face nearby. A texel
// straddling a wall, a pane or another mesh then shows the side a viewer
// sees, and the texels a viewer's lookups reach near that edge hold that
// side's light. A texel with no open point within a texel is out of
// sight and keeps its centre: it bakes what reaches it (nothing under a
// box resting on a floor) rather than taking its neighbours' light.
// Texels without the fault are untouched. False when a probe bake stopped.
bool MoveTexelsToOpenSide(vlt::Scene *scene, int lightmap_index, int width, int height,
                          int margin, const BackFaceProbeRun &run_probe, vlt::BakeData *data,
                          OpenSideCounts *counts);
void RasterizeTriangle(TexelRaster *raster, int32_t triangle, const vlt::float2 &p0,
                       const vlt::float2 &p1, const vlt::float2 &p2);
// The (u, v) of the chosen point; its squared distance to c in *distance.
vlt::float2 ClosestPointOnTriangle(const vlt::float2 &p0, const vlt::float2 &p1,
                                   const vlt::float2 &p2, const vlt::float2 &c, float *distance);

}  // namespace lumo

#endif  // LUMO_LIGHTMAP_BAKE_DATA_H

#ifndef LUMO_LIGHTMAP_LAYOUT_H
#define LUMO_LIGHTMAP_LAYOUT_H

// The lightmap layout of a whole scene: every lightmapped mesh gets its
// lightmap UVs (uvs1_, three per triangle, (0, 0) to (1, 1) spanning its
// lightmap image) and the index of its lightmap; lightmap i is layout i.
// The same meshes and settings always give the same result, bit for bit:
// the post-process mode rebuilds the bake's layout instead of storing it.

#include <string>
#include <vector>

#include "lumo/boxpack/boxpack.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/uv_projection.h"

namespace lumo {

struct LightmapUvResult {
  bool ok = false;
  // When not ok: the largest whole resolution at which everything fits, 0
  // when none does.
  int best = 0;
  // When best is 0: the first mesh with a resolution of its own that fits
  // at no resolution of the options (-1: none found), and that resolution.
  int32_t unfit_mesh = -1;
  float unfit_resolution = 0.0f;
};

// The error text for a result that is not ok, with the advice and, when
// known, the mesh that cannot fit.
std::string LightmapResolutionTooLargeMessage(const LightmapUvResult &result);

// layouts must be empty; on ok it holds the layouts (owned by the caller),
// otherwise it stays empty. Meshes whose own resolution is -1 follow
// `resolution`.
LightmapUvResult ComputeLightmapUvs(int max_lightmap_size, float resolution, float angle,
                                    int margin, const std::vector<Mesh *> &meshes,
                                    AtlasLayoutList *layouts);
// Reads max_lightmap_size, uv_project_resolution, uv_project_angle and
// denoise_margin.
LightmapUvResult ComputeLightmapUvs(const Options &options, const std::vector<Mesh *> &meshes,
                                    AtlasLayoutList *layouts);

// One attempt at the settings' resolution. In search mode the layouts are
// built but no mesh is mapped into them.
bool PackLightmapAtlases(const LightmapUvSettings &settings, const std::vector<Mesh *> &meshes,
                         AtlasLayoutList *layouts);

// Every UV of every non-degenerate triangle: (u, v) -> ((u + x) / W, (v + y) / H).
void MapMeshUvsToAtlas(int x, int y, int width, int height, Mesh *mesh);
// The source's UVs, triangle by triangle, into the repeat's uvs1_.
void CopyLightmapUvsToRepeat(const Mesh &source, Mesh *repeat);

}  // namespace lumo

#endif  // LUMO_LIGHTMAP_LAYOUT_H

#ifndef LUMO_TEXTURE_ATLASES_H
#define LUMO_TEXTURE_ATLASES_H

// The "--make-atlases" mode: base-colour textures scaled to a pixel density
// derived from their world size and packed into square power-of-two atlas
// images under raw/textures/atlases/, opaque ones into RGB atlases
// "atlases/o<N>", ones with alpha into RGBA atlases "atlases/t<N>". Each
// atlased texture records its atlas and its place in it.

#include <map>
#include <string>
#include <vector>

#include "lumo/boxpack/boxpack.h"
#include "lumo/image.h"
#include "lumo/scene.h"
#include "lumo/scene_paths.h"
#include "lumo/uv_scales.h"
#include "util/types.h"

namespace lumo {

class StagedFiles;

struct TextureScale {
  // Used in a way an atlas cannot serve: with UVs outside the unit square,
  // or as a roughness, metallic or bump texture.
  bool excluded = false;
  // World length per UV unit along u and v.
  vlt::float2 scale = {0.0f, 0.0f};
};

// Texture ids are unique within a scene; ordering by them keeps every walk
// over the map the same from run to run.
struct TextureOrder {
  bool operator()(const Texture *a, const Texture *b) const { return a->id() < b->id(); }
};

typedef std::map<const Texture *, TextureScale, TextureOrder> TextureScaleMap;

// The mode. Stages the atlas files in files, where the caller adds the
// rewritten "scene.json" before committing the set, so that a failure
// leaves the previous atlases and "scene.json" together; without files
// the atlases are committed here. Ends the program when an atlas file
// cannot be written.
void MakeTextureAtlases(float atlas_entry_resolution, const ScenePaths &paths, Scene *scene,
                        StagedFiles *files = nullptr);
// Commits the atlases with "scene.json"; fatal, naming the file, when that
// fails.
void CommitTextureAtlases(const ScenePaths &paths, StagedFiles *files);
// The whole mode: MakeTextureAtlases, the atlas entries of "scene.json"
// (WriteTextureAtlasesInfoToJson), and one commit of both.
void MakeAndRecordTextureAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                                 Scene *scene);

// The largest UV scale of the materials that use each base-colour texture.
void GatherTextureScales(const UvScaleMap &uv_scales, TextureScaleMap *texture_scales);
void MarkExcludedTextures(const std::vector<Mesh *> &meshes, TextureScaleMap *texture_scales);

// Stage their atlas files in files; fatal when one cannot be written.
void MakeOpaqueAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                       const TextureScaleMap &texture_scales, Scene *scene, StagedFiles *files);
void MakeTransparentAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                            const TextureScaleMap &texture_scales, Scene *scene,
                            StagedFiles *files);

// Pixel size of an atlased texture along one axis: resolution x scale,
// never more than the image's own size, at least 1 and at most 2046 (so
// that the box with its border stays within 2048).
int AtlasEntrySize(float atlas_entry_resolution, float scale, int image_size);

// The smallest power of two not below n; 1 for n <= 1.
int NextPowerOfTwo(int n);

// Replaces each layout by at most three layouts of half its side when its
// boxes fit into them, recursively. Boxes keep their identity.
void ShrinkAtlases(AtlasLayoutList *layouts);
void CloneBoxes(const std::vector<Box *> &boxes, std::vector<Box *> *clones);

// Copies image texel (x, y) to the atlas at the box's absolute position +
// (x, y) wherever the box is covered; texels outside the atlas are skipped.
template <typename T>
void CopyBoxImage(const Image<T> &image, const Box &box, Image<T> *atlas);
// Replicates the box's edge texels n texels outwards, corners included.
template <typename T>
void ExtendBoxBorder(const Box &box, int n, Image<T> *atlas);

}  // namespace lumo

#endif  // LUMO_TEXTURE_ATLASES_H

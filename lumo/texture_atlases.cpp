/*
 * Packs the base colour textures of a scene into square atlases and notes in each texture where it
 * landed. MakeTextureAtlases derives a scale per texture, marks those that cannot be packed, then
 * runs MakeAtlases once for opaque and once for transparent textures. Each run reads and resizes
 * the images, packs their boxes, shrinks the layouts, copies the texels and stages the atlas
 * files. Staged files take effect through CommitTextureAtlases, which must come last.
 */
#include "lumo/texture_atlases.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/scene_json.h"
#include "util/path.h"

namespace lumo {

namespace {

// Every atlas is packed at this side first, then shrunk where possible.
constexpr int kAtlasSide = 4096;
// 2048 less a border texel on each side, so two of the largest entries fit next to each other in
// an atlas of 4096.
constexpr int kLargestEntry = 2046;

// The pixel type selects which textures a run takes. The prefixes differ so that the first opaque
// and the first transparent atlas, "atlases/o0" and "atlases/t0", do not share an id.
template <typename T>
struct AtlasKind;
template <>
struct AtlasKind<RgbPixel> {
  static constexpr bool kAlpha = false;
  static constexpr int kChannels = 3;
  static constexpr const char *kIdPrefix = "atlases/o";
};
template <>
struct AtlasKind<vlt::float4> {
  static constexpr bool kAlpha = true;
  static constexpr int kChannels = 4;
  static constexpr const char *kIdPrefix = "atlases/t";
};

// What one texture may hold while it is read and resized: a 16384 x 16384
// 8-bit RGBA texture (1 GiB) with its largest entry fits, a float copy of it
// does not.
constexpr uint64_t kTextureMemoryBudget = uint64_t(2) << 30;

// MiB rounded up, so that a need just past the budget never reads as equal.
[[noreturn]] void FailOverBudget(const std::string &path, uint64_t bytes, StagedFiles *files) {
  files->Discard();
  // One byte past 2 GiB is reported as 2049 MiB against 2048.
  FatalError("Texture %s needs %llu MiB to be read for its atlas, more than the %llu MiB allowed",
             path.c_str(), static_cast<unsigned long long>((bytes + (1 << 20) - 1) >> 20),
             static_cast<unsigned long long>(kTextureMemoryBudget >> 20));
}

template <typename T>
struct AtlasEntry {
  Texture *texture = nullptr;
  std::unique_ptr<Image<T>> image;
};

template <typename T>
bool Inside(const Image<T> &image, int x, int y) {
  return x >= 0 && y >= 0 && x < image.width() && y < image.height();
}

// Does nothing when either end lies outside the image, so callers need not clip.
template <typename T>
void CopyTexel(Image<T> *image, int from_x, int from_y, int to_x, int to_y) {
  if (Inside(*image, from_x, from_y) && Inside(*image, to_x, to_y)) {
    image->at(to_x, to_y) = image->at(from_x, from_y);
  }
}

template <typename T>
void MakeAtlases(float resolution, const ScenePaths &paths, const TextureScaleMap &texture_scales,
                 Scene *scene, StagedFiles *files) {
  std::vector<Box *> boxes;
  // Keyed by the box's address: packing may reorder the boxes but must hand back these same
  // objects, or the lookup below throws.
  std::map<const Box *, AtlasEntry<T>> entries;
  for (Texture *texture : scene->textures()) {
    if (texture->alpha_ != AtlasKind<T>::kAlpha) continue;
    auto it = texture_scales.find(texture);
    // A texture without a scale is no material's base colour and is left out.
    if (it == texture_scales.end() || it->second.excluded) continue;
    // The target size follows from the header alone, so that the texture
    // is held only as large as the atlas needs it.
    const std::string &path = texture->raw_path_;
    ImageFileInfo file;
    // Files with an unreadable header or another channel count than the pixel type are skipped,
    // not fatal.
    if (!ReadImageInfo(path, &file) || file.channels_ != AtlasKind<T>::kChannels) continue;
    const vlt::float2 scale = it->second.scale;
    const int width = AtlasEntrySize(resolution, scale.x, file.width());
    const int height = AtlasEntrySize(resolution, scale.y, file.height());
    std::unique_ptr<Image<T>> image;
    if (width == file.width() && height == file.height()) {
      // At most 2046 x 2046 texels: far inside the budget.
      image = ReadImage<T>(path);
      if (!image) continue;
      // The other branch flips while resizing, so both give the same row order.
      image->FlipVertically();
    } else {
      // Worked out from the header, so an oversized texture is refused before its pixels are read.
      const uint64_t bytes = ResizedReadBytes(file, width, height, sizeof(T));
      if (bytes > kTextureMemoryBudget) FailOverBudget(path, bytes, files);
      bool resize_failed = false;
      image = ReadImageResized<T>(path, width, height, /*flip=*/true, &resize_failed);
      if (resize_failed) {
        files->Discard();
        FatalError("Failed to resize texture %s", path.c_str());
      }
      if (!image) continue;
    }
    // One texel of border on each side keeps filtering from bleeding in
    // the neighbours.
    Box *box = new Box(width + 2, height + 2);
    boxes.push_back(box);
    AtlasEntry<T> &entry = entries[box];
    entry.texture = texture;
    entry.image = std::move(image);
  }
  if (boxes.empty()) return;

  AtlasLayoutList layouts;
  // Entries are at most 2048 wide with their border, so this cannot fail.
  if (!PackBoxes(boxes, kAtlasSide, &layouts)) {
    FatalError("Failed to pack textures into atlases");
  }
  ShrinkAtlases(&layouts);

  for (size_t n = 0; n < layouts.size(); ++n) {
    const AtlasLayout &layout = *layouts[n];
    const std::string id = AtlasKind<T>::kIdPrefix + std::to_string(n);
    // Atlases are square even if the layout is not: 1500 x 700 gives a side of 2048.
    const int side = NextPowerOfTwo(std::max(layout.width, layout.height));
    const float inv_side = 1.0f / static_cast<float>(side);
    Image<T> atlas(side, side);
    for (Box *box : layout.boxes) {
      AtlasEntry<T> &entry = entries.at(box);
      // The box without its border: a 66 x 66 box at (10, 20) gives a 64 x 64 entry at (11, 21).
      Box inner(box->width_ - 2, box->height_ - 2);
      inner.x_ = box->absolute_x() + 1;
      inner.y_ = box->absolute_y() + 1;
      CopyBoxImage(*entry.image, inner, &atlas);
      // Must follow the copy, since it repeats the edge texels just written.
      ExtendBoxBorder(inner, 1, &atlas);
      Texture *texture = entry.texture;
      texture->atlas_id_ = id;
      // Offset and scale are fractions of the atlas side and leave out the border: x = 512 in a
      // side of 2048 is 0.25.
      texture->atlas_offset_ = {static_cast<float>(inner.x_) * inv_side,
                                static_cast<float>(inner.y_) * inv_side};
      texture->atlas_scale_ = {static_cast<float>(inner.width_) * inv_side,
                               static_cast<float>(inner.height_) * inv_side};
      // The pixels are in the atlas now; freeing them here keeps them from adding to the memory of
      // later atlases.
      entry.image.reset();
    }
    const std::string path = paths.RawAtlas(id);
    if (!vlt::path_create_directories(path) ||
        !StageImage(atlas, /*flip=*/false, /*srgb=*/true, /*max_compression=*/false, path, files)) {
      FatalError("Failed to write texture atlas %s", path.c_str());
    }
    scene->AddAtlasTexture(new Texture(id, AtlasKind<T>::kAlpha, path, path));
  }
}

}  // namespace

void MakeTextureAtlases(float atlas_entry_resolution, const ScenePaths &paths, Scene *scene,
                        StagedFiles *files) {
  UvScaleMap uv_scales;
  ComputeUvScales(*scene, &uv_scales);
  TextureScaleMap texture_scales;
  GatherTextureScales(uv_scales, &texture_scales);
  MarkExcludedTextures(scene->meshes(), &texture_scales);

  StagedFiles own;
  // A caller that passes a set commits it itself; otherwise the local set is committed at the end.
  StagedFiles *set = files != nullptr ? files : &own;
  MakeOpaqueAtlases(atlas_entry_resolution, paths, texture_scales, scene, set);
  MakeTransparentAtlases(atlas_entry_resolution, paths, texture_scales, scene, set);
  if (files == nullptr) CommitTextureAtlases(paths, &own);
}

void MakeAndRecordTextureAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                                 Scene *scene) {
  // The atlases and the "scene.json" that names them replace the old ones
  // together.
  StagedFiles files;
  // Must run before the JSON is written, because it sets the atlas ids and places in the scene.
  MakeTextureAtlases(atlas_entry_resolution, paths, scene, &files);
  WriteTextureAtlasesInfoToJson(paths, *scene, &files);
  CommitTextureAtlases(paths, &files);
}

// Returns only when everything was committed; the failed path merely selects the message.
void CommitTextureAtlases(const ScenePaths &paths, StagedFiles *files) {
  if (files->Commit()) return;
  const std::string &path = files->failed_path();
  if (path == paths.SceneJson()) FatalError("Failed to write %s", path.c_str());
  FatalError("Failed to write texture atlas %s", path.c_str());
}

// A texture shared by several materials takes the largest scale per axis: (0.5, 1) and (0.8, 0.25)
// give (0.8, 1), enough for each of them.
void GatherTextureScales(const UvScaleMap &uv_scales, TextureScaleMap *texture_scales) {
  for (const auto &entry : uv_scales) {
    const Texture *texture = entry.first->base_color_texture_;
    if (texture == nullptr) continue;
    auto it = texture_scales->find(texture);
    if (it == texture_scales->end()) {
      TextureScale scale;
      scale.scale = entry.second;
      texture_scales->emplace(texture, scale);
    } else {
      vlt::float2 &s = it->second.scale;
      s = {std::max(s.x, entry.second.x), std::max(s.y, entry.second.y)};
    }
  }
}

void MarkExcludedTextures(const std::vector<Mesh *> &meshes, TextureScaleMap *texture_scales) {
  for (const Mesh *mesh : meshes) {
    const Material *m = mesh->material_;
    if (m == nullptr) continue;
    // UVs beyond 0 to 1 rely on the texture repeating, but inside an atlas they would reach the
    // neighbouring entries. One such mesh excludes the texture for all.
    if (m->base_color_texture_ != nullptr && UvsOutsideUnitSquare(mesh->uvs0_)) {
      (*texture_scales)[m->base_color_texture_].excluded = true;
    }
    // A texture in one of these roles is excluded even if it is also a base colour somewhere. The
    // lookup adds an entry when there is none.
    for (const Texture *texture : {m->roughness_texture_, m->metallic_texture_, m->bump_texture_}) {
      if (texture != nullptr) (*texture_scales)[texture].excluded = true;
    }
  }
}

void MakeOpaqueAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                       const TextureScaleMap &texture_scales, Scene *scene, StagedFiles *files) {
  MakeAtlases<RgbPixel>(atlas_entry_resolution, paths, texture_scales, scene, files);
}

void MakeTransparentAtlases(float atlas_entry_resolution, const ScenePaths &paths,
                            const TextureScaleMap &texture_scales, Scene *scene,
                            StagedFiles *files) {
  MakeAtlases<vlt::float4>(atlas_entry_resolution, paths, texture_scales, scene, files);
}

int AtlasEntrySize(float atlas_entry_resolution, float scale, int image_size) {
  // Clamped while still a float: the product may be 0, negative, NaN or
  // far beyond the int range.
  float size = atlas_entry_resolution * scale;
  // Written as a negation so that NaN, which fails every comparison, also becomes 1.
  if (!(size >= 1.0f)) size = 1.0f;
  if (size > static_cast<float>(kLargestEntry)) size = static_cast<float>(kLargestEntry);
  // Never enlarges: resolution 512 and scale 0.5 give 256 for a 1024 image but 200 for a 200 one.
  // The outer max keeps the result at 1 for an image size of 0.
  return std::max(1, std::min(static_cast<int>(size), image_size));
}

// 5 gives 8, 8 stays 8, and anything up to 1 gives 1. The limit keeps the shift from overflowing
// int.
int NextPowerOfTwo(int n) {
  LUMO_ASSERT(n <= (1 << 30));
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

void CloneBoxes(const std::vector<Box *> &boxes, std::vector<Box *> *clones) {
  for (const Box *box : boxes) clones->push_back(box->Clone());
}

// Replaces a layout by up to three of about half the side where its boxes fit, and repeats this on
// the results. The side at least halves each time, so the recursion ends.
void ShrinkAtlases(AtlasLayoutList *layouts) {
  AtlasLayoutList kept, split;
  for (std::unique_ptr<AtlasLayout> &layout : *layouts) {
    const int half = std::max(layout->width / 2, layout->height / 2);
    const int side = NextPowerOfTwo(half);
    // Four atlases of half the side cover as much as one of the full side, so there is no gain if
    // the boxes need more than three. At side 2048 the limit is 12582912 texels, and the int64_t
    // cast keeps larger products in range.
    if (side == 1 || 3 * static_cast<int64_t>(side) * side < layout->BoxesArea()) {
      kept.push_back(std::move(layout));
      continue;
    }
    // Trial on clones, so that a failed or too wide split leaves the
    // layout as it was.
    std::vector<Box *> clones;
    CloneBoxes(layout->boxes, &clones);
    AtlasLayoutList trial;
    if (!PackBoxes(clones, side, &trial) || trial.size() > 3) {
      kept.push_back(std::move(layout));
      continue;
    }
    trial.clear();

    // Copied because the layout is destroyed before the loop goes round. The original boxes are
    // packed here, not the clones, since MakeAtlases finds its images by their addresses.
    const std::vector<Box *> boxes = layout->boxes;
    AtlasLayoutList smaller;
    // The packing is deterministic: the boxes fit as their clones did.
    const bool packed = PackBoxes(boxes, side, &smaller);
    LUMO_ASSERT(packed);
    // The boxes now belong to the smaller layouts, so the old one lets go of them before it is
    // destroyed.
    layout->Release();
    layout.reset();
    for (std::unique_ptr<AtlasLayout> &s : smaller) split.push_back(std::move(s));
  }
  if (!split.empty()) ShrinkAtlases(&split);
  // Untouched layouts come first, then the split ones; this order decides the atlas numbers.
  layouts->clear();
  for (std::unique_ptr<AtlasLayout> &l : kept) layouts->push_back(std::move(l));
  for (std::unique_ptr<AtlasLayout> &l : split) layouts->push_back(std::move(l));
}

template <typename T>
void CopyBoxImage(const Image<T> &image, const Box &box, Image<T> *atlas) {
  const int width = std::min(image.width(), box.width_);
  const int height = std::min(image.height(), box.height_);
  const int x0 = box.absolute_x(), y0 = box.absolute_y();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Texels the box does not cover, or that fall outside the atlas, are left as they are.
      if (box.IsCovered(x, y) && Inside(*atlas, x0 + x, y0 + y)) {
        atlas->at(x0 + x, y0 + y) = image.at(x, y);
      }
    }
  }
}

template <typename T>
void ExtendBoxBorder(const Box &box, int n, Image<T> *atlas) {
  const int x = box.absolute_x(), y = box.absolute_y();
  const int w = box.width_, h = box.height_;
  if (w <= 0 || h <= 0) return;
  // Left and right columns over the full height with the border rows, so
  // that the corners repeat the corner texels.
  for (int i = -n; i < h + n; ++i) {
    const int row = y + i;
    // Rows above and below the box take the nearest row inside: with h = 3 and n = 1, i runs from
    // -1 to 3 and reads rows 0, 0, 1, 2, 2.
    const int source = y + std::min(std::max(i, 0), h - 1);
    for (int k = 1; k <= n; ++k) {
      CopyTexel(atlas, x, source, x - k, row);
      CopyTexel(atlas, x + w - 1, source, x + w - 1 + k, row);
    }
  }
  // Only the box's own width is left to do, as the loop above has filled the corners.
  for (int j = 0; j < w; ++j) {
    for (int k = 1; k <= n; ++k) {
      CopyTexel(atlas, x + j, y, x + j, y - k);
      CopyTexel(atlas, x + j, y + h - 1, x + j, y + h - 1 + k);
    }
  }
}

// The templates are defined in this file, so other files can link against them only for the pixel
// types listed here.
template void CopyBoxImage(const Image<RgbPixel> &, const Box &, Image<RgbPixel> *);
template void CopyBoxImage(const Image<vlt::float4> &, const Box &, Image<vlt::float4> *);
template void ExtendBoxBorder(const Box &, int, Image<RgbPixel> *);
template void ExtendBoxBorder(const Box &, int, Image<vlt::float4> *);

}  // namespace lumo

#include "lumo/lightmap_files.h"

#include <dirent.h>

#include <memory>
#include <regex>

#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/options.h"
#include "lumo/rgbm.h"
#include "util/path.h"

namespace lumo {

namespace {

std::string ReadFailure(const std::string &path, const char *required) {
  if (!vlt::path_exists(path)) return "Missing lightmap " + path;
  return "Failed to read lightmap " + path + " as " + required;
}

[[noreturn]] void FailWrite(const std::string &path) {
  FatalError("Failed to write %s", path.c_str());
}

// Reads one old lightmap into the single-file form (rgb and multiplier in
// alpha). Null with the reason in error when an input cannot be used.
std::unique_ptr<Image<vlt::float4>> ReadOldLightmap(int i, bool dual_input, std::string *error) {
  const std::string &dir = options.lightmap_dir;
  if (!dual_input) {
    const std::string path = RgbmLightmapPath(dir, i);
    auto image = ReadImage<vlt::float4>(path);
    if (!image) *error = ReadFailure(path, "an RGBA image");
    return image;
  }
  const std::string rgb_path = RgbLightmapPath(dir, i);
  const std::string m_path = MLightmapPath(dir, i);
  // The halves' headers are compared before either is read, so that a small
  // file whose header lies costs nothing.
  ImageFileInfo rgb_file, m_file;
  if (!ReadImageInfo(rgb_path, &rgb_file) || rgb_file.channels_ != 3) {
    *error = ReadFailure(rgb_path, "an RGB image");
    return nullptr;
  }
  if (!ReadImageInfo(m_path, &m_file) || m_file.channels_ != 1) {
    *error = ReadFailure(m_path, "a one-channel image");
    return nullptr;
  }
  if (rgb_file.width() != m_file.width() || rgb_file.height() != m_file.height()) {
    *error = "Lightmap " + m_path + " differs in size from " + rgb_path;
    return nullptr;
  }
  auto rgb = ReadImage<RgbPixel>(rgb_path);
  if (!rgb) {
    *error = ReadFailure(rgb_path, "an RGB image");
    return nullptr;
  }
  auto m = ReadImage<float>(m_path);
  if (!m) {
    *error = ReadFailure(m_path, "a one-channel image");
    return nullptr;
  }
  if (rgb->width() != m->width() || rgb->height() != m->height()) {
    *error = "Lightmap " + m_path + " differs in size from " + rgb_path;
    return nullptr;
  }
  auto image = std::make_unique<Image<vlt::float4>>(rgb->width(), rgb->height());
  CombineRgbAndAlphaImages(*rgb, *m, image.get());
  return image;
}

}  // namespace

void StageStaleLightmapRemovals(const std::string &directory, int count, bool with_raw,
                                StagedFiles *files) {
  static const std::regex kOwn("lightmap(-rgbm|-var|)([0-9]{1,9})\\.(png|exr)");
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent *entry = readdir(dir)) {
    std::cmatch match;
    if (!std::regex_match(entry->d_name, match, kOwn)) continue;
    // RGBM files are PNG, raw and variance files EXR.
    if ((match[1] == "-rgbm") != (match[3] == "png")) continue;
    if (match[1] != "-rgbm" && !with_raw) continue;
    if (std::stol(match[2].str()) < count) continue;
    files->StageRemoval(directory + "/" + entry->d_name);
  }
  closedir(dir);
}

std::string RawLightmapFileName(const std::string &prefix, int i) {
  return prefix + std::to_string(i) + ".exr";
}

std::string RawLightmapPath(const std::string &directory, int i) {
  return vlt::path_join(directory, RawLightmapFileName("lightmap", i));
}

std::string RawLightmapVariancePath(const std::string &directory, int i) {
  return vlt::path_join(directory, RawLightmapFileName("lightmap-var", i));
}

std::string LightmapFileName(const std::string &kind, const std::string &extension, int i) {
  return "lightmap-" + kind + std::to_string(i) + extension;
}

std::string RgbmLightmapPath(const std::string &directory, int i) {
  return vlt::path_join(directory, LightmapFileName("rgbm", ".png", i));
}

std::string RgbLightmapPath(const std::string &directory, int i) {
  return vlt::path_join(directory, LightmapFileName("rgb", ".png", i));
}

std::string MLightmapPath(const std::string &directory, int i) {
  return vlt::path_join(directory, LightmapFileName("m", ".png", i));
}

void WriteRgbmLightmap(int i, Image<vlt::float4> *image, StagedFiles *files) {
  EncodeRgbm(image);
  const std::string path = RgbmLightmapPath(options.lightmap_dir, i);
  if (!StageImage(*image, true, true, true, path, files)) FailWrite(path);
}

void RecodeLightmaps(int count, float input_scale, bool dual_input) {
  // The targets are replaced only when every lightmap was recoded: a
  // lightmap recoded twice would be decoded as an old one, so a partial run
  // must not be repeated. An exit on failure removes the staged files.
  StagedFiles files;
  for (int i = 0; i < count; ++i) {
    std::string error;
    auto image = ReadOldLightmap(i, dual_input, &error);
    if (!image) {
      FatalError("%s; no lightmap was recoded", error.c_str());
    }
    DecodeOldRgbm(input_scale, image.get());
    EncodeRgbm(image.get());
    const std::string target = RgbmLightmapPath(options.lightmap_dir, i);
    if (!StageImage(*image, false, true, true, target, &files)) FailWrite(target);
  }
  if (!files.Commit()) FailWrite(files.failed_path());
}

}  // namespace lumo

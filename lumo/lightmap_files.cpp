#include "lumo/lightmap_files.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "lumo/console.h"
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
  SendErrorStatus("Failed to write %s", path.c_str());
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

void RemoveFiles(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) std::remove(path.c_str());
}

}  // namespace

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

void WriteRgbmLightmap(int i, Image<vlt::float4> *image) {
  EncodeRgbm(image);
  const std::string path = RgbmLightmapPath(options.lightmap_dir, i);
  if (!WriteImage(*image, true, true, true, path)) FailWrite(path);
}

void RecodeLightmaps(int count, float input_scale, bool dual_input) {
  // Every lightmap is recoded into a temporary file first and the targets are
  // replaced only when all of them succeeded: a lightmap recoded twice would
  // be decoded as an old one, so a partial run must not be repeated.
  std::vector<std::string> temporaries;
  for (int i = 0; i < count; ++i) {
    std::string error;
    auto image = ReadOldLightmap(i, dual_input, &error);
    if (!image) {
      RemoveFiles(temporaries);
      SendErrorStatus("%s", error.c_str());
      FatalError("%s; no lightmap was recoded", error.c_str());
    }
    DecodeOldRgbm(input_scale, image.get());
    EncodeRgbm(image.get());
    const std::string target = RgbmLightmapPath(options.lightmap_dir, i);
    const std::string temporary = TemporarySiblingPath(target);
    temporaries.push_back(temporary);
    if (!WriteImage(*image, false, true, true, temporary)) {
      RemoveFiles(temporaries);
      FailWrite(target);
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::string target = RgbmLightmapPath(options.lightmap_dir, i);
    if (std::rename(temporaries[i].c_str(), target.c_str()) != 0) {
      RemoveFiles(std::vector<std::string>(temporaries.begin() + i, temporaries.end()));
      FailWrite(target);
    }
  }
}

}  // namespace lumo

#ifndef LUMO_LIGHTMAP_FILES_H
#define LUMO_LIGHTMAP_FILES_H

// Names of the lightmap files in the lightmap directory, the write of a
// finished RGBM lightmap and the "--recode-lightmaps" mode.

#include <string>

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

// prefix + i + ".exr"
std::string RawLightmapFileName(const std::string &prefix, int i);
// "lightmap" + i + ".exr" in the directory.
std::string RawLightmapPath(const std::string &directory, int i);
// "lightmap-var" + i + ".exr" in the directory.
std::string RawLightmapVariancePath(const std::string &directory, int i);
// "lightmap-" + kind + i + extension
std::string LightmapFileName(const std::string &kind, const std::string &extension, int i);
std::string RgbmLightmapPath(const std::string &directory, int i);
std::string RgbLightmapPath(const std::string &directory, int i);
std::string MLightmapPath(const std::string &directory, int i);

// Codes the image in place and writes it as lightmap i of the options'
// lightmap directory (rows bottom-up, sRGB tag, strongest compression). A
// failed write ends the program.
void WriteRgbmLightmap(int i, Image<vlt::float4> *image);

// Converts lightmaps 0 .. count - 1 of the lightmap directory from the old
// form to the current one, replacing "lightmap-rgbm<i>.png". With
// dual_input the colour and multiplier come from the "rgb" and "m" files.
// An input that cannot be read ends the program; lightmaps already written
// stay, the unread ones are untouched.
void RecodeLightmaps(int count, float input_scale, bool dual_input);

}  // namespace lumo

#endif  // LUMO_LIGHTMAP_FILES_H

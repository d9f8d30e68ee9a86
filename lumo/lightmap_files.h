#ifndef LUMO_LIGHTMAP_FILES_H
#define LUMO_LIGHTMAP_FILES_H

// Names of the lightmap files in the lightmap directory, the write of a
// finished RGBM lightmap and the "--recode-lightmaps" mode.

#include <string>

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

class StagedFiles;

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

// Stages the removal of this program's lightmap files in the directory
// whose index is count or more: left beside a smaller new set they would
// pass for part of it. RGBM files always; raw and variance files only with
// with_raw, since a post-process reads those and writes none.
void StageStaleLightmapRemovals(const std::string &directory, int count, bool with_raw,
                                StagedFiles *files);

// Codes the image in place and stages it in files as lightmap i of the
// options' lightmap directory (rows bottom-up, sRGB tag, strongest
// compression), to be replaced with the rest of the set. A failed write
// ends the program.
void WriteRgbmLightmap(int i, Image<vlt::float4> *image, StagedFiles *files);

// Converts lightmaps 0 .. count - 1 of the lightmap directory from the old
// form to the current one, replacing "lightmap-rgbm<i>.png". With
// dual_input the colour and multiplier come from the "rgb" and "m" files.
// Every target is replaced, or none: an input that cannot be read or an
// output that cannot be written ends the program with all lightmaps as they
// were.
void RecodeLightmaps(int count, float input_scale, bool dual_input);

}  // namespace lumo

#endif  // LUMO_LIGHTMAP_FILES_H

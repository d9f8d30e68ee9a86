#ifndef LUMO_POST_PROCESS_H
#define LUMO_POST_PROCESS_H

// The filters that turn a freshly baked float lightmap into the final one
// (denoising, then seam stitching), and the "--post-process" mode, which
// runs them again on float lightmaps already on disk.

#include "lumo/boxpack/boxpack.h"
#include "lumo/image.h"
#include "lumo/scene.h"
#include "util/types.h"

namespace vlt {

// Lightmap i (0-based) of count, with the layout's size; rows hold
// v = (y + 0.5) / height. Changes the lightmap in place; reads the options.
void post_process_lightmap(lumo::Scene &scene, int i, int count, const lumo::AtlasLayout &layout,
                           lumo::Image<float4> *lightmap, const lumo::Image<float4> &variance);

// Rebuilds the lightmap layout of the loaded scene, post-processes
// "lightmap<i>.exr" with "lightmap-var<i>.exr" from the lightmap directory
// into "lightmap-rgbm<i>.png", and rewrites the packed scene buffers; RGBM
// files beyond the new count go with the same commit. The lightmap and
// scene directories are probed before any work. Any failure ends the
// program with an error (and an error status record).
void post_process(lumo::Scene *scene);

}  // namespace vlt

#endif  // LUMO_POST_PROCESS_H

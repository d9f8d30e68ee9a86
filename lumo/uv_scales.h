#ifndef LUMO_UV_SCALES_H
#define LUMO_UV_SCALES_H

// How much world length one unit of texture UV (UV0) spans on the surfaces
// of each material, along u and along v: a world-area-weighted average over
// the material's triangles.

#include <map>
#include <string>

#include "lumo/scene.h"
#include "util/types.h"

namespace lumo {

// Material list order, so that every walk over a map keyed by material (and
// the file written from it) comes out the same on every run.
struct MaterialOrder {
  bool operator()(const Material *a, const Material *b) const {
    if (a->index_ != b->index_) return a->index_ < b->index_;
    return a < b;
  }
};

// World length per UV unit (u, v) of each material that some mesh with
// texture UVs uses.
typedef std::map<const Material *, vlt::float2, MaterialOrder> UvScaleMap;

// World length per unit of texture coordinate k (0 = u, 1 = v) on one
// triangle, measured along an iso-line of the other coordinate; 0 when it
// cannot be measured.
float TriangleUvScale(const Triangle &triangle, int k);

void ComputeUvScales(const Scene &scene, UvScaleMap *scales);

// {"<material name>": [u, v], ...} in map order; true when the file was
// written.
bool UvScalesToJson(const UvScaleMap &scales, const std::string &path);

// The "--uv-scales" mode: writes the scales to the "--uv-scales-path" file;
// a failed write is fatal.
void WriteUvScales(const Scene &scene);

}  // namespace lumo

#endif  // LUMO_UV_SCALES_H

#ifndef BENCH_RAYS_EMBREE_BUILD_H
#define BENCH_RAYS_EMBREE_BUILD_H

// Embree's high-quality build of a triangle mesh, the yardstick of the
// spatial-split build; built only where Embree is installed.

#include <vector>

#include "util/types.h"

// Median milliseconds of `runs` scene commits on `threads` threads.
double EmbreeHighQualityBuildMs(const std::vector<vlt::float3> &verts, const std::vector<int> &tris,
                                int threads, int runs);

#endif  // BENCH_RAYS_EMBREE_BUILD_H

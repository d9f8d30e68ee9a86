#ifndef BENCH_BAKE_BAKE_COUNTS_H
#define BENCH_BAKE_BAKE_COUNTS_H

// The bake's shader evaluation once more, with its ray queries counted and
// recorded.

#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "rays/rays_loop.h"

struct BakeRayCounts {
  long texel_samples = 0;
  long closest = 0;  // closest-hit queries of the path
  long shadow = 0;   // shadow queries (all-hits walks and opaque tests)
};

// Every stride-th texel of the bake input with `samples` samples, where a
// texel has a triangle, in the device's order (each sample over every
// texel); kg is the device's context (its scratch empty). With `recorded`,
// every query is appended to it in the order made.
BakeRayCounts count_bake_rays(const vlt::KernelContext &kg, const vlt::uint4 *input, int texels,
                              int stride, int samples, int type, int filter,
                              std::vector<RecordedQuery> *recorded);

#endif  // BENCH_BAKE_BAKE_COUNTS_H

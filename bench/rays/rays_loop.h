#ifndef BENCH_RAYS_RAYS_LOOP_H
#define BENCH_RAYS_RAYS_LOOP_H

#include <utility>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

// One ray query as the kernel made it: kind 0 a closest-hit query with its
// visibility (the opaque-shadow mask alone: the opaque-shadow query), kind 1
// all hits of a shadow ray. Traversal reads no differentials.
struct RecordedQuery {
  vlt::float3 P;
  vlt::float3 D;
  float t = 0.0f;
  float time = 0.0f;
  unsigned visibility = 0;
  int kind = 0;
};

// Closest-hit queries over a range of rays, the bake's opaque-shadow query,
// and recorded queries each through the entry that made it; each returns
// how many hit.
struct RayLoop {
  const char *name;
  int (*trace)(const vlt::KernelContext *kg, const vlt::KernelRay *rays, int count, unsigned visibility);
  int (*occluded)(const vlt::KernelContext *kg, const vlt::KernelRay *rays, int count);
  int (*replay)(const vlt::KernelContext *kg, const RecordedQuery *queries, int count);
};

#define RAYS_LOOP_DECLARE(isa, ISA, ...) \
  namespace vlt { \
  namespace rays_loop_##isa { \
  extern const RayLoop ray_loop; \
  } \
  }
KERNEL_ISA_BUILDS(RAYS_LOOP_DECLARE)
#undef RAYS_LOOP_DECLARE

// The levels measured: SSE2 and the highest built level this processor
// runs, which the CPU device would pick.
inline std::vector<const RayLoop *> MeasuredRayLoops() {
#define RAYS_LOOP_OF(isa, ISA, ...) {vlt::KERNEL_ISA_##ISA, &vlt::rays_loop_##isa::ray_loop},
  const std::pair<vlt::KernelIsa, const RayLoop *> built[] = {KERNEL_ISA_BUILDS(RAYS_LOOP_OF)};
#undef RAYS_LOOP_OF
  std::vector<const RayLoop *> loops = {built[0].second};
  for (size_t i = sizeof(built) / sizeof(built[0]) - 1; i > 0; i--) {
    if (vlt::kernel_isa_runs_here(built[i].first)) {
      loops.push_back(built[i].second);
      break;
    }
  }
  return loops;
}

#endif

#ifndef BENCH_RAYS_RAYS_LOOP_H
#define BENCH_RAYS_RAYS_LOOP_H

#include "kernel/cpu/kernel_cpu.h"

// Closest-hit queries over a range of rays; returns how many hit.
struct RayLoop {
  const char *name;
  int (*trace)(const vlt::KernelContext *kg, const vlt::KernelRay *rays, int count, unsigned visibility);
};

namespace vlt {
namespace rays_loop_sse2 {
extern const RayLoop ray_loop;
}
#ifdef KERNEL_HAVE_AVX2
namespace rays_loop_avx2 {
extern const RayLoop ray_loop;
}
#endif
}  // namespace vlt

#endif

// The benchmark's ray loop, compiled once per instruction-set build in that
// build's namespace, so that each runs the kernel's traversal as the CPU
// device would.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"
#include "rays_loop.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

int trace(const KernelContext *kg, const KernelRay *rays, int count, unsigned visibility) {
  int hits = 0;
  for (int i = 0; i < count; i++) {
    HitRecord hit;
    hits += intersect_closest_hit(kg, &rays[i], visibility, &hit, nullptr, 0.0f, 0.0f) ? 1 : 0;
  }
  return hits;
}

int occluded(const KernelContext *kg, const KernelRay *rays, int count) {
  int hits = 0;
  for (int i = 0; i < count; i++) {
    hits += intersect_shadow_opaque(kg, &rays[i]) ? 1 : 0;
  }
  return hits;
}

}  // namespace

extern const RayLoop ray_loop;
const RayLoop ray_loop = {KERNEL_ISA_NAME, trace, occluded};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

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

int replay(const KernelContext *kg, const RecordedQuery *queries, int count) {
  // The all-hits walk stops with "blocked" once the records are full.
  const uint kMaxHits = 64;
  HitRecord hits[kMaxHits];
  int hit_count = 0;
  for (int i = 0; i < count; i++) {
    const RecordedQuery &q = queries[i];
    KernelRay ray;
    ray.P = q.P;
    ray.D = q.D;
    ray.t = q.t;
    ray.time = q.time;
    zero_differential3(&ray.dP);
    zero_differential3(&ray.dD);
    bool hit;
    if (q.kind == 1) {
      uint n = 0;
      hit = intersect_shadow_all_hits(kg, &ray, hits, kMaxHits, &n);
    }
    else if (q.visibility == RAY_VIS_OPAQUE_SHADOW) {
      hit = intersect_shadow_opaque(kg, &ray);
    }
    else {
      HitRecord isect;
      hit = intersect_closest_hit(kg, &ray, q.visibility, &isect, nullptr, 0.0f, 0.0f);
    }
    hit_count += hit ? 1 : 0;
  }
  return hit_count;
}

}  // namespace

extern const RayLoop ray_loop;
const RayLoop ray_loop = {KERNEL_ISA_NAME, trace, occluded, replay};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

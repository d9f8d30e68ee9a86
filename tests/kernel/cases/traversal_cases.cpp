// Compiled once per instruction-set build, in that build's namespace.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"
#include "traversal_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

// Exposes this build's ray queries through one table. Most entries forward straight to a kernel
// function; closest_hit fixes the strand arguments to null and zero, which closest_hit_curves
// leaves to the caller. triangle_hit and curve_hit test a single primitive instead, so they do the
// ray set-up themselves: start the ray, enter the instance if there is one, test, then leave it.
bool closest_hit(const KernelContext *kg, const KernelRay *ray, uint32_t visibility, HitRecord *hit) {
  return intersect_closest_hit(kg, ray, visibility, hit, nullptr, 0.0f, 0.0f);
}

bool shadow_all_hits(const KernelContext *kg, const KernelRay *ray, HitRecord *hits, uint32_t max_hits,
                     uint32_t *num_hits) {
  return intersect_shadow_all_hits(kg, ray, hits, max_hits, num_hits);
}

void subsurface_hits(const KernelContext *kg, const KernelRay *ray, SubsurfaceHitSet *ss, int object,
                     uint32_t *lcg_state, int max_hits) {
  intersect_subsurface_hits(kg, ray, ss, object, lcg_state, max_hits);
}

uint32_t volume_hits(const KernelContext *kg, const KernelRay *ray, HitRecord *hits, uint32_t max_hits,
                     uint32_t visibility) {
  return intersect_volume_hits(kg, ray, hits, max_hits, visibility);
}

bool triangle_hit(const KernelContext *kg, const KernelRay *ray, int object, int prim, uint32_t visibility,
                  HitRecord *hit) {
  TraversalRay st;
  traversal_ray_start(&st, ray);
  // A negative object means no instance: the ray stays in world space and hit->t is used as given.
  if (object >= 0) {
    enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
    // Entering the instance has just rewritten the ray in st, so it is prepared again before
    // st.isect goes to the triangle test.
    traversal_ray_prepare(&st);
  }
  const bool found = triangle_intersect(kg, hit, &st.isect, st.P, visibility, prim, object);
  if (object >= 0) {
    // Runs on a miss too, because entering changed hit->t and the caller expects world units
    // either way. That is why the result waits in found.
    leave_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
  }
  return found;
}

float3 offset_origin(float3 P, float3 Ng) {
  return offset_ray_origin(P, Ng);
}

bool closest_hit_curves(const KernelContext *kg, const KernelRay *ray, uint32_t visibility, HitRecord *hit,
                        uint32_t *lcg_state, float width_factor, float max_extension) {
  return intersect_closest_hit(kg, ray, visibility, hit, lcg_state, width_factor, max_extension);
}

bool curve_hit(const KernelContext *kg, const KernelRay *ray, int object, int prim, uint32_t visibility,
               HitRecord *hit, uint32_t *lcg_state, float width_factor, float max_extension) {
  TraversalRay st;
  traversal_ray_start(&st, ray);
  if (object >= 0) {
    enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
    traversal_ray_prepare(&st);
  }
  // Takes object before prim, the reverse of triangle_intersect. Both are ints, so a mix-up would
  // compile.
  const bool found = curve_leaf_step(kg, hit, st.P, st.dir, visibility, object, prim, ray->time, lcg_state,
                                     width_factor, max_extension);
  if (object >= 0) {
    leave_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
  }
  return found;
}

}  // namespace

extern const TraversalQueries traversal_queries;
// Filled by position, with the build's name first so that a test can tell the builds apart.
const TraversalQueries traversal_queries = {KERNEL_ISA_NAME, closest_hit, shadow_all_hits, subsurface_hits,
                                            volume_hits, triangle_hit, offset_origin, closest_hit_curves,
                                            curve_hit};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

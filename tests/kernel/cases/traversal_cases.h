#ifndef TESTS_KERNEL_CASES_TRAVERSAL_CASES_H
#define TESTS_KERNEL_CASES_TRAVERSAL_CASES_H

// The ray queries of one instruction-set build (cases/traversal_cases.cpp
// is compiled for each, and for the plain code the GPUs get), so that the
// tests can run every build over the same rays.

#include <cstdint>

#include "case_builds.h"
#include "kernel/cpu/kernel_cpu.h"

struct TraversalQueries {
  const char *name;
  bool (*closest_hit)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, uint32_t visibility,
                      vlt::HitRecord *hit);
  bool (*shadow_all_hits)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, vlt::HitRecord *hits,
                          uint32_t max_hits, uint32_t *num_hits);
  void (*subsurface_hits)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, vlt::SubsurfaceHitSet *ss,
                          int object, uint32_t *lcg_state, int max_hits);
  uint32_t (*volume_hits)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, vlt::HitRecord *hits,
                          uint32_t max_hits, uint32_t visibility);
  // One triangle test as the walks make it, the ray moved into object's
  // instance first when object >= 0 and the distance brought back to world
  // units; the limit is hit->t (world units).
  bool (*triangle_hit)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, int object, int prim,
                       uint32_t visibility, vlt::HitRecord *hit);
  vlt::float3 (*offset_ray_origin)(vlt::float3 P, vlt::float3 Ng);
  // The closest-hit query with the strand arguments: the state of the
  // thinning draws, the width factor and the widening bound.
  bool (*closest_hit_curves)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, uint32_t visibility,
                             vlt::HitRecord *hit, uint32_t *lcg_state, float width_factor, float max_extension);
  // One curve segment as a curve leaf tests it, in object's instance as
  // triangle_hit does.
  bool (*curve_hit)(const vlt::KernelContext *kg, const vlt::KernelRay *ray, int object, int prim,
                    uint32_t visibility, vlt::HitRecord *hit, uint32_t *lcg_state, float width_factor,
                    float max_extension);
};

KERNEL_CASES_DECLARE(traversal, extern const TraversalQueries traversal_queries;)

#endif

#ifndef KERNEL_BVH_BVH_SHADOW_H
#define KERNEL_BVH_BVH_SHADOW_H

/* Transparent-shadow all-hits: every hit of a shadow ray (mask 0x180) up
 * to its length, in the order the walk meets them, or "blocked" as soon as
 * a surface's shader does not let shadows through or more than max_hits
 * turn up. The caller's array has room for max_hits + 1 records; the ray
 * is never shortened, so a primitive under two leaves is recorded twice. */

#include "bvh_nodes.h"
#include "bvh_triangle.h"
#include "bvh_curve.h"

/* The shader of a recorded primitive lets transparent shadows through. */
KDEVICE bool shadow_hit_is_transparent(const KernelContext *kg, int prim)
{
  int i = (int)kernel_fetch(kg, __prim_index, prim);
  int shader;
  if (kernel_fetch(kg, __prim_type, prim) & PRIM_ALL_TRIANGLE) {
    shader = (int)kernel_fetch(kg, __tri_shader, i);
  }
  else {
    shader = float_as_bits(kernel_fetch(kg, __curves, i).z);
  }
  return (kernel_fetch(kg, __shader_flag, (shader & SHADER_INDEX_MASK) * 2) &
          SHADER_FLAG_TRANSPARENT_SHADOW) != 0;
}

/* Distances of the n records below next, kept inside an instance, back to
 * world units. */
KDEVICE void shadow_hits_rescale(HitRecord *next, int n, float factor)
{
  int i;
  for (i = 1; i <= n; i++) {
    (next - i)->t *= factor;
  }
}

#define BVH_WALK_FUNCTION bvh2_shadow_all_hits
#define BVH_WALK_INSTANCING 0
#define BVH_WALK_CURVES 0
#include "bvh2_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh2_shadow_all_hits_instanced
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#include "bvh2_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_shadow_all_hits
#define BVH_WALK_INSTANCING 0
#define BVH_WALK_CURVES 0
#include "bvh4_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_shadow_all_hits_instanced
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#include "bvh4_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#ifndef __NO_HAIR__
/* Curve scenes: instances, oriented nodes and curve leaves. */
#define BVH_WALK_FUNCTION bvh2_shadow_all_hits_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#include "bvh2_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_shadow_all_hits_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#include "bvh4_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#endif

#ifndef __NO_OBJECT_MOTION__
#define BVH_WALK_FUNCTION bvh2_shadow_all_hits_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#define BVH_WALK_MOTION 1
#include "bvh2_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#define BVH_WALK_FUNCTION bvh4_shadow_all_hits_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#define BVH_WALK_MOTION 1
#include "bvh4_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#ifndef __NO_HAIR__
#define BVH_WALK_FUNCTION bvh2_shadow_all_hits_motion_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#define BVH_WALK_MOTION 1
#include "bvh2_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#define BVH_WALK_FUNCTION bvh4_shadow_all_hits_motion_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#define BVH_WALK_MOTION 1
#include "bvh4_shadow_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION
#endif
#endif

#endif /* KERNEL_BVH_BVH_SHADOW_H */

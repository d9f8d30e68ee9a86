#ifndef KERNEL_BVH_BVH_VOLUME_H
#define KERNEL_BVH_BVH_VOLUME_H

/* Volume all-hits: every crossing of a triangle of an object with a volume
 * along the ray, up to max_hits (at least 1), in the order the walk meets
 * them and in world units. The array has room for max_hits + 1 records.
 * The walk knows the oriented node forms, since curve scenes use these
 * members too; curve leaves are skipped. */

#include "bvh_shadow.h"

KDEVICE bool volume_prim_has_volume(const KernelContext *kg, int prim, int object)
{
  int owner = object != -1 ? object : (int)kernel_fetch(kg, __prim_object, prim);
  return (kernel_fetch(kg, __object_flag, owner) & OBJECT_FLAG_HAS_VOLUME) != 0;
}

/* What leaving the instance would multiply its distances by. */
KDEVICE float volume_instance_factor(const KernelContext *kg, int object, const KernelRay *ray)
{
  Transform T = object_record_transform(kg, object, 4);
  return 1.0f / instance_direction_length(&T, ray);
}

#define BVH_WALK_FUNCTION bvh2_volume_hits
#define BVH_WALK_INSTANCING 0
#include "bvh2_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh2_volume_hits_instanced
#define BVH_WALK_INSTANCING 1
#include "bvh2_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh4_volume_hits
#define BVH_WALK_INSTANCING 0
#include "bvh4_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh4_volume_hits_instanced
#define BVH_WALK_INSTANCING 1
#include "bvh4_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING

#ifndef __NO_OBJECT_MOTION__
#define BVH_WALK_FUNCTION bvh2_volume_hits_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_MOTION 1
#include "bvh2_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_MOTION
#define BVH_WALK_FUNCTION bvh4_volume_hits_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_MOTION 1
#include "bvh4_volume_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_MOTION
#endif

#endif /* KERNEL_BVH_BVH_VOLUME_H */

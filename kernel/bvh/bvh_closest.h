#ifndef KERNEL_BVH_BVH_CLOSEST_H
#define KERNEL_BVH_BVH_CLOSEST_H

/* The nearest hit along a ray whose primitive's visibility shares a bit
 * with the mask; with the mask RAY_VIS_OPAQUE_SHADOW alone, any such hit,
 * since any hit blocks an opaque shadow ray. Plain and instanced members
 * in both tree flavours. */

#include "bvh_nodes.h"
#include "bvh_triangle.h"
#include "bvh_curve.h"

#define BVH_WALK_FUNCTION bvh2_closest_hit
#define BVH_WALK_INSTANCING 0
#define BVH_WALK_CURVES 0
#include "bvh2_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh2_closest_hit_instanced
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#include "bvh2_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_closest_hit
#define BVH_WALK_INSTANCING 0
#define BVH_WALK_CURVES 0
#include "bvh4_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_closest_hit_instanced
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#include "bvh4_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#ifndef __NO_HAIR__
/* Curve scenes: instances, oriented nodes and curve leaves. */
#define BVH_WALK_FUNCTION bvh2_closest_hit_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#include "bvh2_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES

#define BVH_WALK_FUNCTION bvh4_closest_hit_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#include "bvh4_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#endif

#ifndef __NO_OBJECT_MOTION__
/* Motion scenes: moving triangles at the ray's time, instances entered
 * with their transform at that time. */
#define BVH_WALK_FUNCTION bvh2_closest_hit_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#define BVH_WALK_MOTION 1
#include "bvh2_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#define BVH_WALK_FUNCTION bvh4_closest_hit_motion
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 0
#define BVH_WALK_MOTION 1
#include "bvh4_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#ifndef __NO_HAIR__
#define BVH_WALK_FUNCTION bvh2_closest_hit_motion_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#define BVH_WALK_MOTION 1
#include "bvh2_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION

#define BVH_WALK_FUNCTION bvh4_closest_hit_motion_curves
#define BVH_WALK_INSTANCING 1
#define BVH_WALK_CURVES 1
#define BVH_WALK_MOTION 1
#include "bvh4_closest_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_INSTANCING
#undef BVH_WALK_CURVES
#undef BVH_WALK_MOTION
#endif
#endif

#endif /* KERNEL_BVH_BVH_CLOSEST_H */

/*
 * Routes ray queries to tree walks in two layers and nudges the origins of new rays. The
 * intersect_* functions read the scene flags, motion before curves before instancing, and the
 * bvh_* wrappers below them choose between the bvh4 and bvh2 form of one member. Where no wrapper
 * exists, as for opaque shadows and the motion forms of the subsurface and volume queries, the
 * intersect_* function tests use_qbvh itself. Defining __NO_HAIR__ or __NO_OBJECT_MOTION__ removes
 * both the wrappers and the tests that lead to them, so such a scene falls through to the next
 * branch that is left.
 */
#ifndef KERNEL_BVH_BVH_H
#define KERNEL_BVH_BVH_H

/* Every ray query of the kernel goes through one of these: each picks the
 * member the scene needs and the tree flavour it was packed in, by a few
 * flag tests and no indirect call. */

#include "bvh_any_hit.h"
#include "bvh_closest.h"
#include "bvh_shadow.h"
#include "bvh_subsurface.h"
#include "bvh_volume.h"

/* A benchmark that counts or records ray queries defines this before
 * including the kernel; 0: closest hit, 1: all hits of a shadow ray. */
#ifndef KERNEL_RAY_QUERY_HOOK
#define KERNEL_RAY_QUERY_HOOK(kind, visibility, ray)
#endif

/* Tests the tree flavour and nothing else. The caller has to rule out motion, curves and
   instancing first, as intersect_closest_hit does by the order of its tests. */
KDEVICE bool bvh_closest_hit(const KernelContext *kg, const KernelRay *ray, HitRecord *isect,
                             uint visibility)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_closest_hit(kg, ray, isect, visibility);
  }
  return bvh2_closest_hit(kg, ray, isect, visibility);
}

KDEVICE bool bvh_closest_hit_instanced(const KernelContext *kg, const KernelRay *ray,
                                       HitRecord *isect, uint visibility)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_closest_hit_instanced(kg, ray, isect, visibility);
  }
  return bvh2_closest_hit_instanced(kg, ray, isect, visibility);
}

KDEVICE bool bvh_shadow_all_hits(const KernelContext *kg, const KernelRay *ray, HitRecord *hits,
                                 uint max_hits, uint *num_hits)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_shadow_all_hits(kg, ray, hits, max_hits, num_hits);
  }
  return bvh2_shadow_all_hits(kg, ray, hits, max_hits, num_hits);
}

KDEVICE bool bvh_shadow_all_hits_instanced(const KernelContext *kg, const KernelRay *ray,
                                           HitRecord *hits, uint max_hits, uint *num_hits)
{
  /* This query takes no visibility argument, so the hook is handed 0 in its place. The hook sits
     in the wrapper here, not in intersect_shadow_all_hits; adding one there as well would report
     the ray twice. */
  KERNEL_RAY_QUERY_HOOK(1, 0u, ray);
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_shadow_all_hits_instanced(kg, ray, hits, max_hits, num_hits);
  }
  return bvh2_shadow_all_hits_instanced(kg, ray, hits, max_hits, num_hits);
}

/* Has no return value: what the walk finds goes back through ss, and lcg_state is passed by
   pointer along with it. The object is chosen by the caller. */
KDEVICE void bvh_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                 SubsurfaceHitSet *ss, int object, uint *lcg_state, int max_hits)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    bvh4_subsurface_hits(kg, ray, ss, object, lcg_state, max_hits);
  }
  else {
    bvh2_subsurface_hits(kg, ray, ss, object, lcg_state, max_hits);
  }
}

KDEVICE uint bvh_volume_hits(const KernelContext *kg, const KernelRay *ray, HitRecord *hits,
                             uint max_hits, uint visibility)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_volume_hits(kg, ray, hits, max_hits, visibility);
  }
  return bvh2_volume_hits(kg, ray, hits, max_hits, visibility);
}

KDEVICE uint bvh_volume_hits_instanced(const KernelContext *kg, const KernelRay *ray,
                                       HitRecord *hits, uint max_hits, uint visibility)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_volume_hits_instanced(kg, ray, hits, max_hits, visibility);
  }
  return bvh2_volume_hits_instanced(kg, ray, hits, max_hits, visibility);
}

#ifndef __NO_HAIR__
/* Also serves scenes with instances: there is no separate instanced curve wrapper, and the callers
   test have_curves before have_instancing. */
KDEVICE bool bvh_closest_hit_curves(const KernelContext *kg, const KernelRay *ray,
                                    HitRecord *isect, uint visibility, uint *lcg_state,
                                    float width_factor, float max_extension)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_closest_hit_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                   max_extension);
  }
  return bvh2_closest_hit_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                 max_extension);
}

KDEVICE bool bvh_shadow_all_hits_curves(const KernelContext *kg, const KernelRay *ray,
                                        HitRecord *hits, uint max_hits, uint *num_hits)
{
  KERNEL_RAY_QUERY_HOOK(1, 0u, ray);
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_shadow_all_hits_curves(kg, ray, hits, max_hits, num_hits);
  }
  return bvh2_shadow_all_hits_curves(kg, ray, hits, max_hits, num_hits);
}
#endif

#ifndef __NO_OBJECT_MOTION__
KDEVICE bool bvh_closest_hit_motion(const KernelContext *kg, const KernelRay *ray,
                                    HitRecord *isect, uint visibility)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_closest_hit_motion(kg, ray, isect, visibility);
  }
  return bvh2_closest_hit_motion(kg, ray, isect, visibility);
}

KDEVICE bool bvh_shadow_all_hits_motion(const KernelContext *kg, const KernelRay *ray,
                                        HitRecord *hits, uint max_hits, uint *num_hits)
{
  KERNEL_RAY_QUERY_HOOK(1, 0u, ray);
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_shadow_all_hits_motion(kg, ray, hits, max_hits, num_hits);
  }
  return bvh2_shadow_all_hits_motion(kg, ray, hits, max_hits, num_hits);
}

#ifndef __NO_HAIR__
/* Chosen only when both have_motion and have_curves are set and neither feature is compiled out,
   hence the nested preprocessor tests around it. */
KDEVICE bool bvh_closest_hit_motion_curves(const KernelContext *kg, const KernelRay *ray,
                                           HitRecord *isect, uint visibility, uint *lcg_state,
                                           float width_factor, float max_extension)
{
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_closest_hit_motion_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                          max_extension);
  }
  return bvh2_closest_hit_motion_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                        max_extension);
}

KDEVICE bool bvh_shadow_all_hits_motion_curves(const KernelContext *kg, const KernelRay *ray,
                                               HitRecord *hits, uint max_hits, uint *num_hits)
{
  KERNEL_RAY_QUERY_HOOK(1, 0u, ray);
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_shadow_all_hits_motion_curves(kg, ray, hits, max_hits, num_hits);
  }
  return bvh2_shadow_all_hits_motion_curves(kg, ray, hits, max_hits, num_hits);
}
#endif
#endif

/* Motion scenes take the motion members, which also enter instances
 * (whether or not the scene has any). lcg_state, width_factor and
 * max_extension reach only the curve members. */
KDEVICE_OUTLINE bool intersect_closest_hit(const KernelContext *kg, const KernelRay *ray,
                                           uint visibility, HitRecord *isect, uint *lcg_state,
                                           float width_factor, float max_extension)
{
  /* Reported once here, before any branch, because none of the bvh_closest_hit wrappers calls the
     hook. A hook added to one of them would count its rays twice. */
  KERNEL_RAY_QUERY_HOOK(0, visibility, ray);
#ifndef __NO_OBJECT_MOTION__
  /* Motion has to be tested first, since a scene with motion and curves needs the member that
     handles both. With have_motion, have_curves and use_qbvh all set, the call ends in
     bvh4_closest_hit_motion_curves; with __NO_HAIR__ defined, the same flags end in
     bvh4_closest_hit_motion. */
  if (kernel_data(kg).bvh.have_motion) {
#ifndef __NO_HAIR__
    if (kernel_data(kg).bvh.have_curves) {
      return bvh_closest_hit_motion_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                           max_extension);
    }
#endif
    return bvh_closest_hit_motion(kg, ray, isect, visibility);
  }
#endif
#ifndef __NO_HAIR__
  if (kernel_data(kg).bvh.have_curves) {
    return bvh_closest_hit_curves(kg, ray, isect, visibility, lcg_state, width_factor,
                                  max_extension);
  }
#endif
  (void)lcg_state;
  (void)width_factor;
  (void)max_extension;
  /* The have_motion test matters only when __NO_OBJECT_MOTION__ is defined, as the branch above
     has otherwise returned already. Motion scenes then take the instanced member even if
     have_instancing is not set. */
  if (kernel_data(kg).bvh.have_motion || kernel_data(kg).bvh.have_instancing) {
    return bvh_closest_hit_instanced(kg, ray, isect, visibility);
  }
  return bvh_closest_hit(kg, ray, isect, visibility);
}

/* Whether anything that blocks an opaque shadow ray lies on the ray; which
 * hit ends the walk is left open, so nothing but the answer is given. */
KDEVICE_OUTLINE bool intersect_shadow_opaque(const KernelContext *kg, const KernelRay *ray)
{
#if !defined(__NO_OBJECT_MOTION__) || !defined(__NO_HAIR__)
  /* Scratch record that the closest-hit call must have somewhere to write; it is dropped
     afterwards. It is declared only when at least one of the branches using it is compiled in. */
  HitRecord isect;
#endif
#ifndef __NO_OBJECT_MOTION__
  /* The motion members stop at the first hit under this mask. */
  if (kernel_data(kg).bvh.have_motion) {
    /* The opaque-shadow mask is what turns this closest-hit query into a yes or no test. The last
       three arguments matter only to curve members, and a shadow test has no values of its own to
       give them. */
    return intersect_closest_hit(kg, ray, RAY_VIS_OPAQUE_SHADOW, &isect, 0, 0.0f, 0.0f);
  }
#endif
#ifndef __NO_HAIR__
  /* Strands take their own walk, which stops at the first hit too. */
  if (kernel_data(kg).bvh.have_curves) {
    return intersect_closest_hit(kg, ray, RAY_VIS_OPAQUE_SHADOW, &isect, 0, 0.0f, 0.0f);
  }
#endif
  /* Placed after the two branches above because they go through intersect_closest_hit, which
     reports the ray itself. Moved to the top of the function, it would count motion and curve
     scenes twice. */
  KERNEL_RAY_QUERY_HOOK(0, RAY_VIS_OPAQUE_SHADOW, ray);
  /* From here on the any-hit members are used. They take no hit record, so only the boolean comes
     back. */
  if (kernel_data(kg).bvh.have_motion || kernel_data(kg).bvh.have_instancing) {
    if (kernel_data(kg).bvh.use_qbvh) {
      return bvh4_any_hit_instanced(kg, ray, RAY_VIS_OPAQUE_SHADOW);
    }
    return bvh2_any_hit_instanced(kg, ray, RAY_VIS_OPAQUE_SHADOW);
  }
  if (kernel_data(kg).bvh.use_qbvh) {
    return bvh4_any_hit(kg, ray, RAY_VIS_OPAQUE_SHADOW);
  }
  return bvh2_any_hit(kg, ray, RAY_VIS_OPAQUE_SHADOW);
}

/* true: blocked; the records and the count are then not to be used. */
KDEVICE_OUTLINE bool intersect_shadow_all_hits(const KernelContext *kg, const KernelRay *ray,
                                               HitRecord *hits, uint max_hits, uint *num_hits)
{
#ifndef __NO_OBJECT_MOTION__
  /* Same order of tests as in intersect_closest_hit, so that both queries see a scene through the
     same kind of member. A new scene feature needs a branch in each of them. */
  if (kernel_data(kg).bvh.have_motion) {
#ifndef __NO_HAIR__
    if (kernel_data(kg).bvh.have_curves) {
      return bvh_shadow_all_hits_motion_curves(kg, ray, hits, max_hits, num_hits);
    }
#endif
    return bvh_shadow_all_hits_motion(kg, ray, hits, max_hits, num_hits);
  }
#endif
#ifndef __NO_HAIR__
  if (kernel_data(kg).bvh.have_curves) {
    return bvh_shadow_all_hits_curves(kg, ray, hits, max_hits, num_hits);
  }
#endif
  if (kernel_data(kg).bvh.have_motion || kernel_data(kg).bvh.have_instancing) {
    return bvh_shadow_all_hits_instanced(kg, ray, hits, max_hits, num_hits);
  }
  return bvh_shadow_all_hits(kg, ray, hits, max_hits, num_hits);
}

KDEVICE_OUTLINE void intersect_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                               SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                               int max_hits)
{
#ifndef __NO_OBJECT_MOTION__
  /* Only motion is tested here: have_instancing and have_curves do not affect the choice, and a
     scene with instances but no motion takes the plain member. With __NO_OBJECT_MOTION__ defined,
     every scene does. */
  if (kernel_data(kg).bvh.have_motion) {
    if (kernel_data(kg).bvh.use_qbvh) {
      bvh4_subsurface_hits_motion(kg, ray, ss, object, lcg_state, max_hits);
    }
    else {
      bvh2_subsurface_hits_motion(kg, ray, ss, object, lcg_state, max_hits);
    }
    return;
  }
#endif
  bvh_subsurface_hits(kg, ray, ss, object, lcg_state, max_hits);
}

/* Curves play no part: the volume members skip curve leaves themselves. */
KDEVICE_OUTLINE uint intersect_volume_hits(const KernelContext *kg, const KernelRay *ray,
                                           HitRecord *hits, uint max_hits, uint visibility)
{
#ifndef __NO_OBJECT_MOTION__
  if (kernel_data(kg).bvh.have_motion) {
    if (kernel_data(kg).bvh.use_qbvh) {
      return bvh4_volume_hits_motion(kg, ray, hits, max_hits, visibility);
    }
    return bvh2_volume_hits_motion(kg, ray, hits, max_hits, visibility);
  }
#endif
  /* As in the closest-hit query, have_motion can still be set here only when the motion branch is
     compiled out. */
  if (kernel_data(kg).bvh.have_motion || kernel_data(kg).bvh.have_instancing) {
    return bvh_volume_hits_instanced(kg, ray, hits, max_hits, visibility);
  }
  return bvh_volume_hits(kg, ray, hits, max_hits, visibility);
}

/* Moves a new ray's origin off the surface it leaves, towards Ng: by
 * 1e-5 Ng near zero, else by 32 units in the last place, so the step
 * keeps its size relative to the coordinate. */
KDEVICE float offset_ray_coordinate(float p, float n)
{
  uint bits, step;
  float moved;
  /* Below 1 the spacing of floats shrinks towards nothing, so a step counted in units in the last
     place would be too small; a step scaled by n is used instead: p = 0.5 and n = 1 give 0.50001.
     The negated comparison also sends NaN this way, keeping it out of the bit arithmetic. */
  if (!(fabsf(p) >= 1.0f)) {
    return n * 1e-5f + p;
  }
  bits = float_as_uint(p);
  /* Adding to the bits of a float raises its magnitude whatever its sign, so equal signs of p and
     n need +32 and opposite signs need -32, which works on uint by wrapping. For p = 1 and n > 0
     the result is 1 + 2^-18, about 1.0000038; for p = 4 and n < 0 it is about 3.9999924. Only the
     sign of n counts here, not its size. As the magnitude of p is at least 1, subtracting 32
     cannot reach the sign bit. */
  step = ((bits ^ float_as_uint(n)) & 0x80000000u) ? (uint)-32 : 32u;
  moved = uint_as_float(bits + step);
  /* Near FLT_MAX the step would reach infinity or NaN. */
  return traversal_is_finite(moved) ? moved : p;
}

KDEVICE float3 offset_ray_origin(float3 P, float3 Ng)
{
  /* Each axis chooses its own kind of step, so the total shift need not be parallel to Ng: with P
     = (0.5, 100, 0), x and z move by 1e-5 times their normal component and y by 32 units in the
     last place. */
  return make_float3(offset_ray_coordinate(P.x, Ng.x), offset_ray_coordinate(P.y, Ng.y),
                     offset_ray_coordinate(P.z, Ng.z));
}

#endif /* KERNEL_BVH_BVH_H */

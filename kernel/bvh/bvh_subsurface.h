#ifndef KERNEL_BVH_BVH_SUBSURFACE_H
#define KERNEL_BVH_BVH_SUBSURFACE_H

/* Subsurface probes: every crossing of one object's surface along a short
 * ray, walking only that object's hierarchy, with at most max_hits kept by
 * reservoir sampling. The limit stays fixed, so hits never shorten the
 * walk. Distances and normals are in the object's space unless its
 * transform was applied to its vertices (then world space, object -1). */

#include "bvh_nodes.h"
#include "bvh_triangle.h"

/* Sets up the probe's ray, limit and recorded object. The probe of a
 * moving object enters it with its transform at the ray's time (a still one
 * with its stored inverse). */
KDEVICE void subsurface_probe_start(const KernelContext *kg, const KernelRay *ray,
                                    SubsurfaceHitSet *ss, int object, bool motion,
                                    TraversalRay *st, float *limit, int *recorded)
{
  ss->hit_count = 0;
  *recorded = -1;
  *limit = ray->t;
  instance_ray_restore(ray, &st->P, &st->dir, &st->idir);
  if (!(kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_TRANSFORM_APPLIED)) {
#ifndef __NO_OBJECT_MOTION__
    if (motion) {
      Transform entry_transform;
      enter_motion_instance(kg, object, ray, &st->P, &st->dir, &st->idir, limit,
                            &entry_transform);
    }
    else
#endif
    {
      enter_instance(kg, object, ray, &st->P, &st->dir, &st->idir, limit);
    }
    *recorded = object;
  }
}

/* An object whose transform was applied has no hierarchy of its own: its
 * triangles sit in the scene's, where "__object_node" points, beside those
 * of every other such object. Only its own triangles count. Moving
 * triangles are tested at the ray's time, and only by the motion walk. */
KDEVICE void subsurface_leaf_hits(const KernelContext *kg, const KernelRay *ray,
                                  const TraversalRay *st, SubsurfaceHitSet *ss, int object,
                                  int recorded, bool motion, float limit, int node,
                                  uint *lcg_state, int max_hits)
{
  BvhLeaf leaf = bvh_leaf(kg, node);
  int kind = leaf.type & PRIM_KIND_MASK;
  int prim;
  bool moving = motion && kind == PRIM_MOTION_TRIANGLE;
  if (kind != PRIM_TRIANGLE && !moving) {
    return;
  }
  for (prim = leaf.first; prim < leaf.end; prim++) {
    if (recorded == -1 && (int)kernel_fetch(kg, __prim_object, prim) != object) {
      continue;
    }
#ifndef __NO_OBJECT_MOTION__
    if (moving) {
      motion_triangle_hit_test_subsurface(kg, ss, st->P, st->dir, ray->time, limit, recorded,
                                          prim, max_hits, lcg_state);
      continue;
    }
#endif
    triangle_intersect_subsurface(kg, ss, &st->isect, st->P, limit, prim, recorded, max_hits,
                                  lcg_state);
  }
}

KDEVICE_OUTLINE void bvh4_subsurface_walk(const KernelContext *kg, const KernelRay *ray,
                                          SubsurfaceHitSet *ss, int object, bool motion,
                                          uint *lcg_state, int max_hits)
{
  Bvh4StackEntry stack[BVH4_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float dist = -KERNEL_FLT_MAX;
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start(kg, ray, ss, object, motion, &st, &limit, &recorded);
  if (!traversal_is_finite(st.P.x)) {
    return;
  }
  traversal_ray_prepare(&st);
  stack[0].node = TRAVERSAL_STACK_SENTINEL;
  stack[0].dist = -KERNEL_FLT_MAX;

  while (node != TRAVERSAL_STACK_SENTINEL) {
    if (node >= 0) {
      lanes4 near;
      bool oriented = bvh_node_is_oriented(kg, node);
      int mask = oriented ? bvh4_oriented_node_test(kg, node, &st, 0.0f, limit, &near) :
                            bvh4_aligned_node_test(kg, node, &st, 0.0f, limit, &near);
      int order = bvh4_order_children(kg, bvh4_children(kg, node, oriented), mask, near, stack, &sp,
                                      &node, &dist);
      if (order == BVH_ORDER_POP) {
        node = stack[sp--].node;
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        return;
      }
      continue;
    }
    subsurface_leaf_hits(kg, ray, &st, ss, object, recorded, motion, limit, node, lcg_state,
                         max_hits);
    node = stack[sp--].node;
  }
}

KDEVICE_OUTLINE void bvh2_subsurface_walk(const KernelContext *kg, const KernelRay *ray,
                                          SubsurfaceHitSet *ss, int object, bool motion,
                                          uint *lcg_state, int max_hits)
{
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start(kg, ray, ss, object, motion, &st, &limit, &recorded);
  traversal_ray_prepare(&st);
  stack[0] = TRAVERSAL_STACK_SENTINEL;

  while (node != TRAVERSAL_STACK_SENTINEL) {
    if (node >= 0) {
      float d0, d1;
      int mask = bvh2_node_test(kg, node, &st, 0.0f, limit, RAY_VIS_ANY, &d0, &d1);
      int order = bvh2_order_children(kg, node, mask, d0, d1, stack, &sp, &node);
      if (order == BVH_ORDER_POP) {
        node = stack[sp--];
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        return;
      }
      continue;
    }
    subsurface_leaf_hits(kg, ray, &st, ss, object, recorded, motion, limit, node, lcg_state,
                         max_hits);
    node = stack[sp--];
  }
}

KDEVICE void bvh4_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                  SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                  int max_hits)
{
  bvh4_subsurface_walk(kg, ray, ss, object, false, lcg_state, max_hits);
}

KDEVICE void bvh2_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                  SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                  int max_hits)
{
  bvh2_subsurface_walk(kg, ray, ss, object, false, lcg_state, max_hits);
}

#ifndef __NO_OBJECT_MOTION__
KDEVICE void bvh4_subsurface_hits_motion(const KernelContext *kg, const KernelRay *ray,
                                         SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                         int max_hits)
{
  bvh4_subsurface_walk(kg, ray, ss, object, true, lcg_state, max_hits);
}

KDEVICE void bvh2_subsurface_hits_motion(const KernelContext *kg, const KernelRay *ray,
                                         SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                         int max_hits)
{
  bvh2_subsurface_walk(kg, ray, ss, object, true, lcg_state, max_hits);
}
#endif

#endif /* KERNEL_BVH_BVH_SUBSURFACE_H */

#ifndef KERNEL_BVH_BVH_SUBSURFACE_H
#define KERNEL_BVH_BVH_SUBSURFACE_H

/* Subsurface probes: every crossing of one object's surface along a short
 * ray, walking only that object's hierarchy, with at most max_hits kept by
 * reservoir sampling. The limit stays fixed, so hits never shorten the
 * walk. Distances and normals are in the object's space unless its
 * transform was applied to its vertices (then world space, object -1). */

#include "bvh_nodes.h"
#include "bvh_triangle.h"

/* Sets up the probe's ray, limit and recorded object. */
KDEVICE void subsurface_probe_start(const KernelContext *kg, const KernelRay *ray,
                                    SubsurfaceHitSet *ss, int object, TraversalRay *st,
                                    float *limit, int *recorded)
{
  ss->hit_count = 0;
  *recorded = -1;
  *limit = ray->t;
  instance_ray_restore(ray, &st->P, &st->dir, &st->idir);
  if (!(kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_TRANSFORM_APPLIED)) {
    enter_instance(kg, object, ray, &st->P, &st->dir, &st->idir, limit);
    *recorded = object;
  }
}

/* An object whose transform was applied has no hierarchy of its own: its
 * triangles sit in the scene's, where "__object_node" points, beside those
 * of every other such object. Only its own triangles count. */
KDEVICE bool subsurface_prim_is_foreign(const KernelContext *kg, int prim, int object,
                                        int recorded)
{
  return recorded == -1 && (int)kernel_fetch(kg, __prim_object, prim) != object;
}

KDEVICE void bvh4_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                  SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                  int max_hits)
{
  Bvh4StackEntry stack[BVH4_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float dist = -KERNEL_FLT_MAX;
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start(kg, ray, ss, object, &st, &limit, &recorded);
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
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      node = stack[sp--].node;
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE) {
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (subsurface_prim_is_foreign(kg, prim, object, recorded)) {
            continue;
          }
          triangle_intersect_subsurface(kg, ss, &st.isect, st.P, limit, prim, recorded, max_hits,
                                        lcg_state);
        }
      }
    }
  }
}

KDEVICE void bvh2_subsurface_hits(const KernelContext *kg, const KernelRay *ray,
                                  SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                  int max_hits)
{
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start(kg, ray, ss, object, &st, &limit, &recorded);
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
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      node = stack[sp--];
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE) {
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (subsurface_prim_is_foreign(kg, prim, object, recorded)) {
            continue;
          }
          triangle_intersect_subsurface(kg, ss, &st.isect, st.P, limit, prim, recorded, max_hits,
                                        lcg_state);
        }
      }
    }
  }
}

#ifndef __NO_OBJECT_MOTION__
/* The probe of a moving object enters it with its transform at the ray's
 * time (a still one with its stored inverse); moving triangles are tested
 * at that time. */
KDEVICE void subsurface_probe_start_motion(const KernelContext *kg, const KernelRay *ray,
                                           SubsurfaceHitSet *ss, int object, TraversalRay *st,
                                           float *limit, int *recorded)
{
  ss->hit_count = 0;
  *recorded = -1;
  *limit = ray->t;
  instance_ray_restore(ray, &st->P, &st->dir, &st->idir);
  if (!(kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_TRANSFORM_APPLIED)) {
    Transform entry_transform;
    enter_motion_instance(kg, object, ray, &st->P, &st->dir, &st->idir, limit, &entry_transform);
    *recorded = object;
  }
}

KDEVICE void bvh4_subsurface_hits_motion(const KernelContext *kg, const KernelRay *ray,
                                         SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                         int max_hits)
{
  Bvh4StackEntry stack[BVH4_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float dist = -KERNEL_FLT_MAX;
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start_motion(kg, ray, ss, object, &st, &limit, &recorded);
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
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      node = stack[sp--].node;
      if ((leaf.type & PRIM_KIND_MASK) & PRIM_ALL_TRIANGLE) {
        bool moving = (leaf.type & PRIM_KIND_MASK) == PRIM_MOTION_TRIANGLE;
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (subsurface_prim_is_foreign(kg, prim, object, recorded)) {
            continue;
          }
          if (moving) {
            motion_triangle_hit_test_subsurface(kg, ss, st.P, st.dir, ray->time, limit, recorded,
                                                prim, max_hits, lcg_state);
          }
          else {
            triangle_intersect_subsurface(kg, ss, &st.isect, st.P, limit, prim, recorded,
                                          max_hits, lcg_state);
          }
        }
      }
    }
  }
}

KDEVICE void bvh2_subsurface_hits_motion(const KernelContext *kg, const KernelRay *ray,
                                         SubsurfaceHitSet *ss, int object, uint *lcg_state,
                                         int max_hits)
{
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = (int)kernel_fetch(kg, __object_node, object);
  float limit;
  int recorded;
  TraversalRay st;

  subsurface_probe_start_motion(kg, ray, ss, object, &st, &limit, &recorded);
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
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      node = stack[sp--];
      if ((leaf.type & PRIM_KIND_MASK) & PRIM_ALL_TRIANGLE) {
        bool moving = (leaf.type & PRIM_KIND_MASK) == PRIM_MOTION_TRIANGLE;
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (subsurface_prim_is_foreign(kg, prim, object, recorded)) {
            continue;
          }
          if (moving) {
            motion_triangle_hit_test_subsurface(kg, ss, st.P, st.dir, ray->time, limit, recorded,
                                                prim, max_hits, lcg_state);
          }
          else {
            triangle_intersect_subsurface(kg, ss, &st.isect, st.P, limit, prim, recorded,
                                          max_hits, lcg_state);
          }
        }
      }
    }
  }
}

#endif

#endif /* KERNEL_BVH_BVH_SUBSURFACE_H */

/* Body of one four-wide transparent-shadow member, included once per
 * member with BVH_WALK_FUNCTION, BVH_WALK_INSTANCING and BVH_WALK_CURVES (0
 * or 1) defined; no include guard for that reason. Stack distances only
 * order the children: a popped entry is always visited. */

#ifdef BVH_WALK_FUNCTION

#ifndef BVH_WALK_MOTION
#define BVH_WALK_MOTION 0
#define BVH_WALK_MOTION_DEFAULTED
#endif

KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, HitRecord *hits,
                               uint max_hits, uint *num_hits)
{
  Bvh4StackEntry stack[BVH4_STACK_SIZE];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  float dist = -KERNEL_FLT_MAX;
  int object = -1;
  uint count = 0;
  float isect_t = ray->t;
  HitRecord *next = hits;
#if BVH_WALK_INSTANCING
  int instance_hits = 0;
#endif
  TraversalRay st;
#if BVH_WALK_MOTION
  Transform entry_transform;
#endif

  *num_hits = 0;
  hits->t = ray->t;
  if (!traversal_is_finite(ray->P.x)) {
    return false;
  }
  traversal_ray_start(&st, ray);
  stack[0].node = TRAVERSAL_STACK_SENTINEL;
  stack[0].dist = -KERNEL_FLT_MAX;

  for (;;) {
    if (node == TRAVERSAL_STACK_SENTINEL) {
#if BVH_WALK_INSTANCING
      if (sp >= 0) {
        float factor;
#if BVH_WALK_MOTION
        leave_motion_instance_factor(kg, object, ray, &st.P, &st.dir, &st.idir, &factor,
                                     &entry_transform);
#else
        leave_instance_factor(kg, object, ray, &st.P, &st.dir, &st.idir, &factor);
#endif
        shadow_hits_rescale(next, instance_hits, factor);
        traversal_ray_prepare(&st);
        isect_t = ray->t;
        next->t = isect_t;
        object = -1;
        node = stack[sp--].node;
        continue;
      }
#endif
      break;
    }
    if (node >= 0) {
      lanes4 near;
      int mask, order;
      if (!((uint)float_as_bits(kernel_fetch(kg, __bvh_nodes, node).x) & RAY_VIS_SHADOW)) {
        node = stack[sp--].node;
        continue;
      }
#if BVH_WALK_CURVES
      {
        bool oriented = bvh_node_is_oriented(kg, node);
        mask = bvh4_node_test(kg, node, &st, 0.0f, isect_t, &near);
        order = bvh4_order_children(kg, bvh4_children(kg, node, oriented), mask, near, stack, &sp,
                                    &node, &dist);
      }
#else
      mask = bvh4_aligned_node_test(kg, node, &st, 0.0f, isect_t, &near);
      order = bvh4_order_children(kg, bvh4_children(kg, node, false), mask, near, stack, &sp, &node,
                                  &dist);
#endif
      if (order == BVH_ORDER_POP) {
        node = stack[sp--].node;
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        return true;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      if (!(leaf.visibility & RAY_VIS_SHADOW)) {
        node = stack[sp--].node;
        continue;
      }
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        if (sp + 1 >= BVH4_STACK_SIZE) {
          return true;
        }
        object = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
#if BVH_WALK_MOTION
        enter_motion_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &isect_t,
                              &entry_transform);
#else
        enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &isect_t);
#endif
        traversal_ray_prepare(&st);
        next->t = isect_t;
        instance_hits = 0;
        sp++;
        stack[sp].node = TRAVERSAL_STACK_SENTINEL;
        stack[sp].dist = -KERNEL_FLT_MAX;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      node = stack[sp--].node;
#if BVH_WALK_MOTION
      if ((leaf.type & PRIM_KIND_MASK) &
          (PRIM_ALL_TRIANGLE | (BVH_WALK_CURVES ? PRIM_ALL_CURVE : 0))) {
#elif BVH_WALK_CURVES
      if (leaf.type & (PRIM_TRIANGLE | PRIM_ALL_CURVE)) {
#else
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE) {
#endif
        for (prim = leaf.first; prim < leaf.end; prim++) {
#if BVH_WALK_MOTION
          bool found =
              (leaf.type & PRIM_KIND_MASK) == PRIM_MOTION_TRIANGLE ?
                  motion_triangle_hit_test(kg, next, st.P, st.dir, ray->time, RAY_VIS_SHADOW,
                                           object, prim) :
#if BVH_WALK_CURVES
              (leaf.type & PRIM_ALL_CURVE) ?
                  curve_leaf_step(kg, next, st.P, st.dir, RAY_VIS_SHADOW, object, prim, ray->time,
                                  0, 0.0f, 0.0f) :
#endif
                  triangle_intersect(kg, next, &st.isect, st.P, RAY_VIS_SHADOW, prim, object);
          if (!found) {
            continue;
          }
#elif BVH_WALK_CURVES
          bool found = (leaf.type & PRIM_ALL_CURVE) ?
                           curve_leaf_step(kg, next, st.P, st.dir, RAY_VIS_SHADOW, object, prim,
                                           ray->time, 0, 0.0f, 0.0f) :
                           triangle_intersect(kg, next, &st.isect, st.P, RAY_VIS_SHADOW, prim,
                                              object);
          if (!found) {
            continue;
          }
#else
          if (!triangle_intersect(kg, next, &st.isect, st.P, RAY_VIS_SHADOW, prim, object)) {
            continue;
          }
#endif
          if (!shadow_hit_is_transparent(kg, prim) || count == max_hits) {
            return true;
          }
          next++;
          count++;
#if BVH_WALK_INSTANCING
          instance_hits++;
#endif
          next->t = isect_t;
          *num_hits = count;
        }
      }
    }
  }
  *num_hits = count;
  return false;
}

#ifdef BVH_WALK_MOTION_DEFAULTED
#undef BVH_WALK_MOTION
#undef BVH_WALK_MOTION_DEFAULTED
#endif

#endif

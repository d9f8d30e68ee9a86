/* Body of one binary transparent-shadow member, included once per member
 * with BVH_WALK_FUNCTION, BVH_WALK_INSTANCING and BVH_WALK_CURVES (0 or 1)
 * defined; no include guard for that reason. */

#ifdef BVH_WALK_FUNCTION

#ifndef BVH_WALK_MOTION
#define BVH_WALK_MOTION 0
#define BVH_WALK_MOTION_DEFAULTED
#endif

KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, HitRecord *hits,
                               uint max_hits, uint *num_hits)
{
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  int object = -1;
  uint count = 0;
  float isect_t = ray->t;
  /* The record the next hit goes into; its t is the current limit. */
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
  traversal_ray_start(&st, ray);
  stack[0] = TRAVERSAL_STACK_SENTINEL;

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
        node = stack[sp--];
        continue;
      }
#endif
      break;
    }
    if (node >= 0) {
      float d0, d1;
#if BVH_WALK_CURVES
      int mask = bvh2_node_test(kg, node, &st, 0.0f, isect_t, RAY_VIS_SHADOW, &d0, &d1);
#else
      int mask = bvh2_aligned_node_test(kg, node, &st, 0.0f, isect_t, RAY_VIS_SHADOW, &d0, &d1);
#endif
      int order = bvh2_order_children(kg, node, mask, d0, d1, stack, &sp, &node);
      if (order == BVH_ORDER_POP) {
        node = stack[sp--];
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        /* Cannot see the whole ray: blocked rather than lit. */
        return true;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        if (sp + 1 >= BVH2_STACK_SIZE) {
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
        stack[++sp] = TRAVERSAL_STACK_SENTINEL;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      node = stack[sp--];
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

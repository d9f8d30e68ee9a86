/* Body of one binary closest-hit member, included once per member with
 * BVH_WALK_FUNCTION (its name), BVH_WALK_INSTANCING and BVH_WALK_CURVES (0
 * or 1) defined; no include guard for that reason. Each member is a walk of
 * its own, so no feature is tested inside the loop. The curve members also
 * meet oriented nodes and take the strand widening arguments. */

#ifdef BVH_WALK_FUNCTION

#ifndef BVH_WALK_MOTION
#define BVH_WALK_MOTION 0
#define BVH_WALK_MOTION_DEFAULTED
#endif

KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, HitRecord *hit,
                               uint visibility
#if BVH_WALK_CURVES
                               ,
                               uint *lcg_state, float width_factor, float max_extension
#endif
)
{
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  int object = -1;
  TraversalRay st;
#if BVH_WALK_MOTION
  Transform entry_transform;
#endif

  hit->t = ray->t;
  hit->u = 0.0f;
  hit->v = 0.0f;
  hit->prim = -1;
  hit->object = -1;
  traversal_ray_start(&st, ray);
  stack[0] = TRAVERSAL_STACK_SENTINEL;

  for (;;) {
    if (node == TRAVERSAL_STACK_SENTINEL) {
#if BVH_WALK_INSTANCING
      /* An instance's sentinel: back to world space and units. */
      if (sp >= 0) {
#if BVH_WALK_MOTION
        leave_motion_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t,
                              &entry_transform);
#else
        leave_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
#endif
        traversal_ray_prepare(&st);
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
      int mask = width_factor == 0.0f ?
                     bvh2_node_test(kg, node, &st, 0.0f, hit->t, visibility, &d0, &d1) :
                     bvh2_node_test_widened(kg, node, &st, 0.0f, hit->t, width_factor,
                                            max_extension, visibility, &d0, &d1);
#else
      int mask = bvh2_aligned_node_test(kg, node, &st, 0.0f, hit->t, visibility, &d0, &d1);
#endif
      int order = bvh2_order_children(kg, node, mask, d0, d1, stack, &sp, &node);
      if (order == BVH_ORDER_POP) {
        node = stack[sp--];
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        break;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        if (sp + 1 >= BVH2_STACK_SIZE) {
          break;
        }
        object = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
#if BVH_WALK_MOTION
        enter_motion_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t,
                              &entry_transform);
#else
        enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
#endif
        traversal_ray_prepare(&st);
        stack[++sp] = TRAVERSAL_STACK_SENTINEL;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      /* Popped first, so the primitive loop leaves the stack alone. */
      node = stack[sp--];
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE &&
          triangle_intersect_leaf(kg, hit, &st, visibility, leaf.first, leaf.end, object)) {
        return true;
      }
#if BVH_WALK_MOTION
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_MOTION_TRIANGLE) {
        int prim;
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (motion_triangle_hit_test(kg, hit, st.P, st.dir, ray->time, visibility, object,
                                       prim) &&
              visibility == RAY_VIS_OPAQUE_SHADOW) {
            return true;
          }
        }
      }
#endif
#if BVH_WALK_CURVES
      if (leaf.type & PRIM_ALL_CURVE) {
        int prim;
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (curve_leaf_step(kg, hit, st.P, st.dir, visibility, object, prim, ray->time,
                              lcg_state, width_factor, max_extension) &&
              visibility == RAY_VIS_OPAQUE_SHADOW) {
            return true;
          }
        }
      }
#endif
    }
  }
#if BVH_WALK_INSTANCING
  /* A walk cut short inside an instance still reports world units. */
  if (object != -1) {
#if BVH_WALK_MOTION
    leave_motion_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t,
                          &entry_transform);
#else
    leave_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
#endif
  }
#endif
  return hit->prim != -1;
}

#ifdef BVH_WALK_MOTION_DEFAULTED
#undef BVH_WALK_MOTION
#undef BVH_WALK_MOTION_DEFAULTED
#endif

#endif

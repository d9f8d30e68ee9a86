/* Body of one four-wide closest-hit member, included once per member with
 * BVH_WALK_FUNCTION (its name), BVH_WALK_INSTANCING and BVH_WALK_CURVES (0
 * or 1) defined; no include guard for that reason. */

#ifdef BVH_WALK_FUNCTION

#ifndef BVH_WALK_MOTION
#define BVH_WALK_MOTION 0
#define BVH_WALK_MOTION_DEFAULTED
#endif

/* Finds the nearest hit along a ray by walking a four-wide tree from its root. Each turn treats
   node as a sentinel, an inner node (zero or above) or a leaf, then goes on with the nearest child
   or a stack entry. hit->t is both result and search limit, so it must stay in the same units as
   dist, the entry distance that travels with node. An instance leaf moves the ray into the
   object's space and pushes a sentinel; popping that sentinel moves the ray back before older
   entries are visited. */
KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, HitRecord *hit,
                               uint visibility
#if BVH_WALK_CURVES
                               ,
                               uint *lcg_state, float width_factor, float max_extension
#endif
)
{
  Bvh4StackEntry stack[BVH4_STACK_SIZE];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  /* Below any limit, so the root is not dropped by distance. */
  float dist = -KERNEL_FLT_MAX;
  int object = -1;
  TraversalRay st;
#if BVH_WALK_MOTION
  Transform entry_transform;
#endif

  /* Leaves before hit is written, so only the return value counts here. */
  if (!traversal_is_finite(ray->P.x)) {
    return false;
  }
  hit->t = ray->t;
  hit->u = 0.0f;
  hit->v = 0.0f;
  hit->prim = -1;
  hit->object = -1;
  traversal_ray_start(&st, ray);
  stack[0].node = TRAVERSAL_STACK_SENTINEL;
  stack[0].dist = -KERNEL_FLT_MAX;

  for (;;) {
    if (node == TRAVERSAL_STACK_SENTINEL) {
#if BVH_WALK_INSTANCING
      /* Popping stack[0] leaves sp at -1 and ends the walk; an instance's sentinel sits at index 1
         or above, so sp is still 0 or more. */
      if (sp >= 0) {
#if BVH_WALK_MOTION
        leave_motion_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t,
                              &entry_transform);
#else
        leave_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t);
#endif
        traversal_ray_prepare(&st);
        object = -1;
        /* This entry was pushed before the instance was entered, so its distance is already in
           world units. */
        node = stack[sp].node;
        dist = stack[sp].dist;
        sp--;
        continue;
      }
#endif
      break;
    }
    if (node >= 0) {
      lanes4 near;
      int mask, order;
      /* Entries pushed before a nearer hit was found are dropped here. */
      if (dist > hit->t ||
          !((uint)float_as_bits(kernel_fetch(kg, __bvh_nodes, node).x) & visibility)) {
        node = stack[sp].node;
        dist = stack[sp].dist;
        sp--;
        continue;
      }
#if BVH_WALK_CURVES
      {
        /* The layout decides where the child references are read. */
        bool oriented = bvh_node_is_oriented(kg, node);
        mask = width_factor == 0.0f ?
                   bvh4_node_test(kg, node, &st, 0.0f, hit->t, &near) :
                   bvh4_node_test_widened(kg, node, &st, 0.0f, hit->t, width_factor, &near);
        order = bvh4_order_children(kg, bvh4_children(kg, node, oriented), mask, near, stack, &sp,
                                    &node, &dist);
      }
#else
      mask = bvh4_aligned_node_test(kg, node, &st, 0.0f, hit->t, &near);
      order = bvh4_order_children(kg, bvh4_children(kg, node, false), mask, near, stack, &sp, &node,
                                  &dist);
#endif
      if (order == BVH_ORDER_POP) {
        node = stack[sp].node;
        dist = stack[sp].dist;
        sp--;
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        /* The stack is full: the walk stops and keeps the nearest hit so far. */
        break;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      if (dist > hit->t || !(leaf.visibility & visibility)) {
        node = stack[sp].node;
        dist = stack[sp].dist;
        sp--;
        continue;
      }
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        /* Checked before object is set, so the step after the loop does not leave an instance that
           was never entered. */
        if (sp + 1 >= BVH4_STACK_SIZE) {
          break;
        }
        /* A negative first is the complement of a primitive index: -6 gives 5. */
        object = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
#if BVH_WALK_MOTION
        enter_motion_instance_two_limits(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t, &dist,
                                         &entry_transform);
#else
        /* dist is converted too, as the object's root is tested against hit->t with it on the next
           turn. */
        enter_instance_two_limits(kg, object, ray, &st.P, &st.dir, &st.idir, &hit->t, &dist);
#endif
        traversal_ray_prepare(&st);
        sp++;
        stack[sp].node = TRAVERSAL_STACK_SENTINEL;
        stack[sp].dist = -KERNEL_FLT_MAX;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      /* dist is compared only on the next turn, after these primitives may have lowered hit->t. */
      node = stack[sp].node;
      dist = stack[sp].dist;
      sp--;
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
            /* One hit settles an opaque shadow query; other masks go on looking for a nearer one. */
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
  /* Still set only when the loop broke off inside an instance. */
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

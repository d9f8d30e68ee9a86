/* Body of one four-wide volume all-hits member, included once per member with
 * BVH_WALK_FUNCTION and BVH_WALK_INSTANCING (0 or 1) defined; no include
 * guard for that reason. */

#ifdef BVH_WALK_FUNCTION

#ifndef BVH_WALK_MOTION
#define BVH_WALK_MOTION 0
#define BVH_WALK_MOTION_DEFAULTED
#endif
#if BVH_WALK_MOTION
#define BVH_VOLUME_INSTANCE_FACTOR (1.0f / instance_direction_length(&entry_transform, ray))
#else
#define BVH_VOLUME_INSTANCE_FACTOR volume_instance_factor(kg, object, ray)
#endif

KDEVICE uint BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, HitRecord *hits,
                               uint max_hits, uint visibility)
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

  hits->t = ray->t;
  if (!traversal_is_finite(ray->P.x)) {
    return 0;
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
      bool oriented = bvh_node_is_oriented(kg, node);
      int mask, order;
      if (!((uint)float_as_bits(kernel_fetch(kg, __bvh_nodes, node).x) & visibility)) {
        node = stack[sp--].node;
        continue;
      }
      mask = oriented ? bvh4_oriented_node_test(kg, node, &st, 0.0f, isect_t, &near) :
                        bvh4_aligned_node_test(kg, node, &st, 0.0f, isect_t, &near);
      order = bvh4_order_children(kg, bvh4_children(kg, node, oriented), mask, near, stack, &sp, &node,
                                  &dist);
      if (order == BVH_ORDER_POP) {
        node = stack[sp--].node;
      }
      else if (order == BVH_ORDER_OVERFLOW) {
        break;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
      int prim;
      if (!(leaf.visibility & visibility)) {
        node = stack[sp--].node;
        continue;
      }
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        int o = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
        /* Objects without a volume are not entered. */
        if (!(kernel_fetch(kg, __object_flag, o) & OBJECT_FLAG_HAS_VOLUME)) {
          node = stack[sp--].node;
          continue;
        }
        if (sp + 1 >= BVH4_STACK_SIZE) {
          break;
        }
        object = o;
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
      if ((leaf.type & PRIM_KIND_MASK) & PRIM_ALL_TRIANGLE) {
        bool moving = (leaf.type & PRIM_KIND_MASK) == PRIM_MOTION_TRIANGLE;
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (!volume_prim_has_volume(kg, prim, object) ||
              !(moving ? motion_triangle_hit_test(kg, next, st.P, st.dir, ray->time, visibility,
                                                  object, prim) :
                         triangle_intersect(kg, next, &st.isect, st.P, visibility, prim, object))) {
            continue;
          }
#else
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE) {
        for (prim = leaf.first; prim < leaf.end; prim++) {
          if (!volume_prim_has_volume(kg, prim, object) ||
              !triangle_intersect(kg, next, &st.isect, st.P, visibility, prim, object)) {
            continue;
          }
#endif
          next++;
          count++;
#if BVH_WALK_INSTANCING
          instance_hits++;
#endif
          next->t = isect_t;
          if (count == max_hits) {
#if BVH_WALK_INSTANCING
            if (object != -1) {
              shadow_hits_rescale(next, instance_hits, BVH_VOLUME_INSTANCE_FACTOR);
            }
#endif
            return count;
          }
        }
      }
    }
  }
#if BVH_WALK_INSTANCING
  /* A walk cut short inside an instance still returns world units. */
  if (object != -1) {
    shadow_hits_rescale(next, instance_hits, BVH_VOLUME_INSTANCE_FACTOR);
  }
#endif
  return count;
}

#ifdef BVH_WALK_MOTION_DEFAULTED
#undef BVH_WALK_MOTION
#undef BVH_WALK_MOTION_DEFAULTED
#endif
#undef BVH_VOLUME_INSTANCE_FACTOR

#endif

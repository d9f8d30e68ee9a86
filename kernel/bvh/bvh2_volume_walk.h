/* Body of one binary volume all-hits member, included once per member with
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
  int stack[BVH2_STACK_SIZE];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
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
      int mask = bvh2_node_test(kg, node, &st, 0.0f, isect_t, visibility, &d0, &d1);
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
      int prim;
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        int o = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
        /* Objects without a volume are not entered. */
        if (!(kernel_fetch(kg, __object_flag, o) & OBJECT_FLAG_HAS_VOLUME)) {
          node = stack[sp--];
          continue;
        }
        if (sp + 1 >= BVH2_STACK_SIZE) {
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
        stack[++sp] = TRAVERSAL_STACK_SENTINEL;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      node = stack[sp--];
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

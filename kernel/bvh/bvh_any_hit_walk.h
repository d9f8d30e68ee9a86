/* Body of one any-hit member, included once per member with
 * BVH_WALK_FUNCTION, BVH_WALK_WIDE (1: the four-wide tree, 0: the binary
 * one) and BVH_WALK_INSTANCING (0 or 1) defined; no include guard for that
 * reason. */

#ifdef BVH_WALK_FUNCTION

#if BVH_WALK_WIDE
#define BVH_WALK_STACK_SIZE BVH4_STACK_SIZE
#else
#define BVH_WALK_STACK_SIZE BVH2_STACK_SIZE
#endif

KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, uint visibility)
{
  int stack[BVH_WALK_STACK_SIZE + BVH_ANY_HIT_STACK_SLACK];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  float limit = ray->t;
  TraversalRay st;

#if BVH_WALK_WIDE
  if (!traversal_is_finite(ray->P.x)) {
    return false;
  }
#endif
  traversal_ray_start(&st, ray);
  stack[0] = TRAVERSAL_STACK_SENTINEL;

  for (;;) {
    if (node == TRAVERSAL_STACK_SENTINEL) {
#if BVH_WALK_INSTANCING
      /* An instance's sentinel: back to world space and the ray's own
       * length. */
      if (sp >= 0) {
        instance_ray_restore(ray, &st.P, &st.dir, &st.idir);
        traversal_ray_prepare(&st);
        limit = ray->t;
        node = stack[sp--];
        continue;
      }
#endif
      break;
    }
    if (node >= 0) {
#if BVH_WALK_WIDE
      lanes4 near;
      float4 children;
      float n[4];
      int c[4];
      int mask;
      if (!((uint)float_as_bits(kernel_fetch(kg, __bvh_nodes, node).x) & visibility)) {
        node = stack[sp--];
        continue;
      }
      /* A child entered beyond the limit is dropped now rather than when
       * popped: the limit does not move. */
      mask = bvh4_aligned_node_test(kg, node, &st, 0.0f, limit, &near) &
             lanes4_le_mask(near, lanes4_splat(limit));
      children = bvh4_children(kg, node, false);
      lanes4_store(near, n);
      c[0] = float_as_bits(children.x);
      c[1] = float_as_bits(children.y);
      c[2] = float_as_bits(children.z);
      c[3] = float_as_bits(children.w);
      node = bvh4_next_entry(stack, &sp, mask, n, c);
#else
      float d0, d1;
      int mask = bvh2_aligned_node_test(kg, node, &st, 0.0f, limit, visibility, &d0, &d1);
      float4 head = kernel_fetch(kg, __bvh_nodes, node);
      node = bvh2_next_entry(stack, &sp, mask, d0, d1, float_as_bits(head.z),
                             float_as_bits(head.w));
#endif
      if (node == BVH_ANY_HIT_OVERFLOW) {
        break;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
#if BVH_WALK_WIDE
      if (!(leaf.visibility & visibility)) {
        node = stack[sp--];
        continue;
      }
#endif
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        int object;
        if (sp + 1 >= BVH_WALK_STACK_SIZE) {
          break;
        }
        object = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
        enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &limit);
        traversal_ray_prepare(&st);
        stack[++sp] = TRAVERSAL_STACK_SENTINEL;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      node = stack[sp--];
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE &&
          triangle_leaf_blocks(kg, &st, limit, visibility, leaf.first, leaf.end)) {
        return true;
      }
    }
  }
  return false;
}

#undef BVH_WALK_STACK_SIZE

#endif

/* Body of one binary any-hit member, included once per member with
 * BVH_WALK_FUNCTION and BVH_WALK_INSTANCING (0 or 1) defined; no include
 * guard for that reason. */

#ifdef BVH_WALK_FUNCTION

KDEVICE bool BVH_WALK_FUNCTION(const KernelContext *kg, const KernelRay *ray, uint visibility)
{
  int stack[BVH2_STACK_SIZE + BVH_ANY_HIT_STACK_SLACK];
  int sp = 0;
  int node = kernel_data(kg).bvh.root;
  float limit = ray->t;
  TraversalRay st;

  traversal_ray_start(&st, ray);
  /* Popping this bottom sentinel takes sp to -1, which ends the walk; popping an instance's
     sentinel leaves sp at 0 or more. */
  stack[0] = TRAVERSAL_STACK_SENTINEL;

  for (;;) {
    /* Must come before the sign test below, which would take the sentinel for a node or a leaf. */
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
      float d0, d1;
      int mask = bvh2_aligned_node_test(kg, node, &st, 0.0f, limit, visibility, &d0, &d1);
      float4 head = kernel_fetch(kg, __bvh_nodes, node);
      node = bvh2_next_entry(stack, &sp, mask, d0, d1, float_as_bits(head.z),
                             float_as_bits(head.w));
      if (node == BVH_ANY_HIT_OVERFLOW) {
        /* Running out of stack ends the walk with false, the same answer as finding no blocker. */
        break;
      }
      continue;
    }
    {
      BvhLeaf leaf = bvh_leaf(kg, node);
#if BVH_WALK_INSTANCING
      if (leaf.first < 0) {
        int object;
        if (sp + 1 >= BVH2_STACK_SIZE) {
          break;
        }
        /* Instance leaves store the complement of their primitive index: first = -1 means index 0. */
        object = (int)kernel_fetch(kg, __prim_object, ~leaf.first);
        enter_instance(kg, object, ray, &st.P, &st.dir, &st.idir, &limit);
        traversal_ray_prepare(&st);
        stack[++sp] = TRAVERSAL_STACK_SENTINEL;
        node = (int)kernel_fetch(kg, __object_node, object);
        continue;
      }
#endif
      /* The next entry is popped before the test, since a leaf that does not block needs nothing
         more. The limit is not shortened, because the first blocker returns at once. */
      node = stack[sp--];
      if ((leaf.type & PRIM_KIND_MASK) == PRIM_TRIANGLE &&
          triangle_leaf_blocks(kg, &st, limit, visibility, leaf.first, leaf.end)) {
        return true;
      }
    }
  }
  return false;
}

#endif

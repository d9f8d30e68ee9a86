#ifndef KERNEL_BVH_BVH_ANY_HIT_H
#define KERNEL_BVH_BVH_ANY_HIT_H

/* Whether anything on a ray blocks it: some primitive within the ray's
 * length whose visibility shares a bit with the mask. The first such hit
 * ends the walk, so nothing that only serves the nearest hit is kept: the
 * stacks hold no distances, the limit never moves and no hit is recorded.
 * Plain and instanced members in both tree flavours.
 *
 * Children are visited farthest first. A shadow ray starts on a surface,
 * and the boxes around its origin hold that surface's own triangles, which
 * it never hits (it leaves them); nearest first, every ray would test them
 * before anything that can block it. */

#include "bvh_nodes.h"
#include "bvh_triangle.h"

/* Room for the stores of a push beyond the entries it keeps (below). */
#define BVH_ANY_HIT_STACK_SLACK 1
/* What a push returns when the stack is full: like the sentinel, never a
 * node reference. */
#define BVH_ANY_HIT_OVERFLOW (TRAVERSAL_STACK_SENTINEL + 1)

/* a when pick is 1, b when it is 0, by masks: a compiler turns a plain
 * choice into a branch where it likes, and which child comes next is what
 * a branch predictor cannot learn. */
KDEVICE_INLINE int bvh_pick_int(int pick, int a, int b)
{
  return b ^ ((a ^ b) & -pick);
}

/* Swaps a and b when a is the greater. */
KDEVICE_INLINE void bvh_sort_pair(int *a, int *b)
{
  int lo = *a < *b ? *a : *b;
  int hi = *a < *b ? *b : *a;
  *a = lo;
  *b = hi;
}

/* The next entry of a four-wide node whose hit lanes are mask (bit i: lane
 * i), with near distances n and children c: the farthest hit child, the
 * other hit children pushed so that they come off the stack farthest
 * first; with no lane hit, the top entry popped. Entry distances are never
 * negative, so their bits order as integers: with the lane in the lowest
 * two bits they sort as keys (near ties go to the higher lane), and a lane
 * not hit gets a negative key. Every lane is stored whether hit or not and
 * every choice is a select, so nothing here branches on the lanes; the
 * stack needs BVH_ANY_HIT_STACK_SLACK entries beyond its size for those
 * stores. Returns the next entry, or BVH_ANY_HIT_OVERFLOW when the pushes
 * would leave fewer entries free than the ordered walk keeps. */
KDEVICE_INLINE int bvh4_next_entry(int *stack, int *sp, int mask, const float *n, const int *c)
{
  int s = *sp;
  int below = stack[s];
  int k0 = bvh_pick_int(mask & 1, (float_as_bits(n[0]) & ~3) | 0, -4);
  int k1 = bvh_pick_int((mask >> 1) & 1, (float_as_bits(n[1]) & ~3) | 1, -3);
  int k2 = bvh_pick_int((mask >> 2) & 1, (float_as_bits(n[2]) & ~3) | 2, -2);
  int k3 = bvh_pick_int((mask >> 3) & 1, (float_as_bits(n[3]) & ~3) | 3, -1);
  if (s + 3 >= BVH4_STACK_SIZE &&
      s + (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1) - 1 >=
          BVH4_STACK_SIZE) {
    return BVH_ANY_HIT_OVERFLOW;
  }
  bvh_sort_pair(&k0, &k1);
  bvh_sort_pair(&k2, &k3);
  bvh_sort_pair(&k0, &k2);
  bvh_sort_pair(&k1, &k3);
  bvh_sort_pair(&k1, &k2);
  stack[s + 1] = c[k0 & 3];
  s += k0 >= 0;
  stack[s + 1] = c[k1 & 3];
  s += k1 >= 0;
  stack[s + 1] = c[k2 & 3];
  s += k2 >= 0;
  *sp = s - (mask == 0);
  return bvh_pick_int(mask == 0, below, c[k3 & 3]);
}

/* The binary form, with the distances d0 and d1 of children c0 and c1. */
KDEVICE_INLINE int bvh2_next_entry(int *stack, int *sp, int mask, float d0, float d1, int c0,
                                   int c1)
{
  int s = *sp;
  int below = stack[s];
  int both = mask == 3;
  /* Child 0 first: the only one hit, or the farther. */
  int first0 = bvh_pick_int(both, d0 > d1, mask & 1);
  if (s + 1 >= BVH2_STACK_SIZE && both) {
    return BVH_ANY_HIT_OVERFLOW;
  }
  stack[s + 1] = bvh_pick_int(first0, c1, c0);
  *sp = s + both - (mask == 0);
  return bvh_pick_int(mask == 0, below, bvh_pick_int(first0, c0, c1));
}

#define BVH_WALK_FUNCTION bvh2_any_hit
#define BVH_WALK_WIDE 0
#define BVH_WALK_INSTANCING 0
#include "bvh_any_hit_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_WIDE
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh2_any_hit_instanced
#define BVH_WALK_WIDE 0
#define BVH_WALK_INSTANCING 1
#include "bvh_any_hit_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_WIDE
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh4_any_hit
#define BVH_WALK_WIDE 1
#define BVH_WALK_INSTANCING 0
#include "bvh_any_hit_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_WIDE
#undef BVH_WALK_INSTANCING

#define BVH_WALK_FUNCTION bvh4_any_hit_instanced
#define BVH_WALK_WIDE 1
#define BVH_WALK_INSTANCING 1
#include "bvh_any_hit_walk.h"
#undef BVH_WALK_FUNCTION
#undef BVH_WALK_WIDE
#undef BVH_WALK_INSTANCING

#endif /* KERNEL_BVH_BVH_ANY_HIT_H */

#ifndef KERNEL_BVH_BVH_NODES_H
#define KERNEL_BVH_BVH_NODES_H

/* Node tests of both tree flavours, the order in which children are
 * visited, and the stacks' sort networks. min(a, b) is a < b ? a : b and
 * max(a, b) is a > b ? a : b throughout: with a NaN the second operand
 * wins, and the operand orders below are part of the results. */

#include "bvh_types.h"

/* The far end of an aligned box span is stretched by 2^-21 before it is
 * compared: a ray through a mesh vertex on a box corner would otherwise
 * miss the box by the rounding of its slab distances, and escape a closed
 * mesh the triangle test keeps watertight. */
#define BVH_FAR_SCALE 1.000000476837158f

KDEVICE float traversal_min(float a, float b)
{
  return a < b ? a : b;
}

KDEVICE float traversal_max(float a, float b)
{
  return a > b ? a : b;
}

KDEVICE_INLINE lanes4 bvh_node_row(const KernelContext *kg, int row)
{
  return lanes4_from_float4(kernel_fetch(kg, __bvh_nodes, row));
}

KDEVICE int float4_word(float4 r, int word)
{
  return float_as_bits(word == 0 ? r.x : (word == 1 ? r.y : (word == 2 ? r.z : r.w)));
}

KDEVICE int bvh_node_word(const KernelContext *kg, int row, int word)
{
  return float4_word(kernel_fetch(kg, __bvh_nodes, row), word);
}

KDEVICE bool bvh_node_is_oriented(const KernelContext *kg, int node)
{
  return (bvh_node_word(kg, node, 0) & VISIBILITY_ORIENTED_NODE_BIT) != 0;
}

KDEVICE_INLINE BvhLeaf bvh_leaf(const KernelContext *kg, int node)
{
  float4 r = kernel_fetch(kg, __bvh_leaf_nodes, ~node);
  BvhLeaf leaf;
  leaf.first = float_as_bits(r.x);
  leaf.end = float_as_bits(r.y);
  leaf.visibility = (uint)float_as_bits(r.z);
  leaf.type = float_as_bits(r.w);
  return leaf;
}

/* ---- Four-wide nodes --------------------------------------------------- */

/* Slab distances of the four children on each axis, near and far plane.
 * Both rows of a pair are read at fixed offsets from the node and the near
 * one picked by the sign of the ray's axis, which keeps the row addresses
 * off the per-ray state. */
KDEVICE_INLINE void bvh4_aligned_slabs(const KernelContext *kg, int node, const TraversalRay *st,
                                       lanes4 *nx, lanes4 *ny, lanes4 *nz, lanes4 *fx,
                                       lanes4 *fy, lanes4 *fz)
{
  lanes4 x0 = bvh_node_row(kg, node + BVH4_ROW_MIN_X);
  lanes4 x1 = bvh_node_row(kg, node + BVH4_ROW_MIN_X + 1);
  lanes4 y0 = bvh_node_row(kg, node + BVH4_ROW_MIN_Y);
  lanes4 y1 = bvh_node_row(kg, node + BVH4_ROW_MIN_Y + 1);
  lanes4 z0 = bvh_node_row(kg, node + BVH4_ROW_MIN_Z);
  lanes4 z1 = bvh_node_row(kg, node + BVH4_ROW_MIN_Z + 1);
  *nx = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_x, x1, x0), st->org_x), st->idir_x);
  *ny = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_y, y1, y0), st->org_y), st->idir_y);
  *nz = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_z, z1, z0), st->org_z), st->idir_z);
  *fx = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_x, x0, x1), st->org_x), st->idir_x);
  *fy = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_y, y0, y1), st->org_y), st->idir_y);
  *fz = lanes4_mul(lanes4_sub(lanes4_select_by_sign(st->swap_z, z0, z1), st->org_z), st->idir_z);
}

KDEVICE_INLINE int bvh4_aligned_node_test(const KernelContext *kg, int node, const TraversalRay *st,
                                   float t_min, float t_max, lanes4 *dist)
{
  lanes4 nx, ny, nz, fx, fy, fz;
  lanes4 tnear, tfar;
  bvh4_aligned_slabs(kg, node, st, &nx, &ny, &nz, &fx, &fy, &fz);
  tnear = lanes4_max(lanes4_max(nx, ny), lanes4_max(nz, lanes4_splat(t_min)));
  tfar = lanes4_min(lanes4_min(fx, fy), lanes4_min(fz, lanes4_splat(t_max)));
  *dist = tnear;
  return lanes4_le_mask(tnear, lanes4_mul(tfar, lanes4_splat(BVH_FAR_SCALE)));
}

/* Near and far of each lane's node space, whose rows 1-12 hold x.x, x.y,
 * x.z, y.x, y.y, y.z, z.x, z.y, z.z, x.w, y.w, z.w per lane. */
KDEVICE void bvh4_oriented_node_span(const KernelContext *kg, int node, const TraversalRay *st,
                                     float t_min, float t_max, lanes4 *tnear, lanes4 *tfar)
{
  lanes4 Dx = lanes4_splat(st->dir.x), Dy = lanes4_splat(st->dir.y), Dz = lanes4_splat(st->dir.z);
  lanes4 t0[3], t1[3];
  int a;
  for (a = 0; a < 3; a++) {
    lanes4 rx = bvh_node_row(kg, node + 1 + 3 * a);
    lanes4 ry = bvh_node_row(kg, node + 2 + 3 * a);
    lanes4 rz = bvh_node_row(kg, node + 3 + 3 * a);
    lanes4 rw = bvh_node_row(kg, node + 10 + a);
    lanes4 d = lanes4_add(lanes4_add(lanes4_mul(rx, Dx), lanes4_mul(ry, Dy)), lanes4_mul(rz, Dz));
    lanes4 p = lanes4_add(lanes4_add(lanes4_add(lanes4_mul(rx, st->org_x), lanes4_mul(ry, st->org_y)),
                                     lanes4_mul(rz, st->org_z)),
                          rw);
    lanes4 s = lanes4_div(lanes4_splat(-1.0f), d);
    t0[a] = lanes4_mul(p, s);
    t1[a] = lanes4_sub(t0[a], s);
  }
  *tnear = lanes4_max(lanes4_max(lanes4_splat(t_min), lanes4_min(t0[0], t1[0])),
                      lanes4_max(lanes4_min(t0[1], t1[1]), lanes4_min(t0[2], t1[2])));
  *tfar = lanes4_min(lanes4_min(lanes4_splat(t_max), lanes4_max(t0[0], t1[0])),
                     lanes4_min(lanes4_max(t0[1], t1[1]), lanes4_max(t0[2], t1[2])));
}

KDEVICE int bvh4_oriented_node_test(const KernelContext *kg, int node, const TraversalRay *st,
                                    float t_min, float t_max, lanes4 *dist)
{
  lanes4 tfar;
  bvh4_oriented_node_span(kg, node, st, t_min, t_max, dist, &tfar);
  return lanes4_le_mask(*dist, tfar);
}

/* Curve members: a lane counts when (1 - w) near <= (1 + w) far; the
 * distance stays the unwidened near. */
KDEVICE int bvh4_aligned_node_test_widened(const KernelContext *kg, int node,
                                           const TraversalRay *st, float t_min, float t_max,
                                           float w, lanes4 *dist)
{
  lanes4 nx, ny, nz, fx, fy, fz;
  lanes4 tnear, tfar;
  bvh4_aligned_slabs(kg, node, st, &nx, &ny, &nz, &fx, &fy, &fz);
  tnear = lanes4_max(lanes4_max(nx, ny), lanes4_max(nz, lanes4_splat(t_min)));
  tfar = lanes4_mul(lanes4_min(lanes4_min(fx, fy), lanes4_min(fz, lanes4_splat(t_max))),
                    lanes4_splat(BVH_FAR_SCALE));
  *dist = tnear;
  return lanes4_le_mask(lanes4_mul(lanes4_splat(1.0f - w), tnear),
                        lanes4_mul(lanes4_splat(1.0f + w), tfar));
}

KDEVICE int bvh4_oriented_node_test_widened(const KernelContext *kg, int node,
                                            const TraversalRay *st, float t_min, float t_max,
                                            float w, lanes4 *dist)
{
  lanes4 tfar;
  bvh4_oriented_node_span(kg, node, st, t_min, t_max, dist, &tfar);
  return lanes4_le_mask(lanes4_mul(lanes4_splat(1.0f - w), *dist),
                        lanes4_mul(lanes4_splat(1.0f + w), tfar));
}

KDEVICE int bvh4_node_test(const KernelContext *kg, int node, const TraversalRay *st, float t_min,
                           float t_max, lanes4 *dist)
{
  if (bvh_node_is_oriented(kg, node)) {
    return bvh4_oriented_node_test(kg, node, st, t_min, t_max, dist);
  }
  return bvh4_aligned_node_test(kg, node, st, t_min, t_max, dist);
}

KDEVICE int bvh4_node_test_widened(const KernelContext *kg, int node, const TraversalRay *st,
                                   float t_min, float t_max, float w, lanes4 *dist)
{
  if (bvh_node_is_oriented(kg, node)) {
    return bvh4_oriented_node_test_widened(kg, node, st, t_min, t_max, w, dist);
  }
  return bvh4_aligned_node_test_widened(kg, node, st, t_min, t_max, w, dist);
}

/* Child references of a four-wide node: row 7 aligned, row 13 oriented. */
KDEVICE float4 bvh4_children(const KernelContext *kg, int node, bool oriented)
{
  return kernel_fetch(kg, __bvh_nodes,
                      node + (oriented ? BVH_UNALIGNED_WIDE_NODE_CHILD_ROW : BVH_WIDE_NODE_CHILD_ROW));
}

KDEVICE void swap_stack_entries(Bvh4StackEntry *a, Bvh4StackEntry *b)
{
  Bvh4StackEntry t = *a;
  *a = *b;
  *b = t;
}

/* Swaps when the upper entry is farther; unordered pairs stay. */
KDEVICE_INLINE void stack_compare_swap(Bvh4StackEntry *upper, Bvh4StackEntry *lower)
{
  if (upper->dist > lower->dist) {
    swap_stack_entries(upper, lower);
  }
}

/* top points at the top entry; afterwards distances do not decrease from
 * the top down. */
KDEVICE_INLINE void sort_stack_entries_3(Bvh4StackEntry *top)
{
  stack_compare_swap(top, top - 1);
  stack_compare_swap(top - 1, top - 2);
  stack_compare_swap(top, top - 1);
}

KDEVICE_INLINE void sort_stack_entries_4(Bvh4StackEntry *top)
{
  stack_compare_swap(top, top - 1);
  stack_compare_swap(top - 2, top - 3);
  stack_compare_swap(top, top - 2);
  stack_compare_swap(top - 1, top - 3);
  stack_compare_swap(top - 1, top - 2);
}

/* Lane-wise maximum and minimum of four four-lane values. */
KDEVICE lanes4 max4(lanes4 a, lanes4 b, lanes4 c, lanes4 d)
{
  return lanes4_max(lanes4_max(a, b), lanes4_max(c, d));
}

KDEVICE lanes4 min4(lanes4 a, lanes4 b, lanes4 c, lanes4 d)
{
  return lanes4_min(lanes4_min(a, b), lanes4_min(c, d));
}

/* Outcomes of ordering a node's children. */
#define BVH_ORDER_POP 0
#define BVH_ORDER_CONTINUE 1
#define BVH_ORDER_OVERFLOW 2

KDEVICE_INLINE void bvh4_push(Bvh4StackEntry *stack, int *sp, int node, float dist)
{
  (*sp)++;
  stack[*sp].node = node;
  stack[*sp].dist = dist;
}

/* Asks for a child's first row while its siblings are ordered: a child
 * visited later is then in cache. */
KDEVICE_INLINE void bvh_prefetch_child(const KernelContext *kg, int child)
{
  if (child >= 0) {
    kernel_prefetch(kg, __bvh_nodes, child);
  }
  else {
    kernel_prefetch(kg, __bvh_leaf_nodes, ~child);
  }
}

/* A four-wide node spans two cache lines. */
KDEVICE_INLINE void bvh4_prefetch_child(const KernelContext *kg, int child)
{
  bvh_prefetch_child(kg, child);
  if (child >= 0) {
    kernel_prefetch(kg, __bvh_nodes, child + 4);
  }
}

/* Picks the child to visit next (*node, *dist) from the hit lanes and
 * pushes the others, nearest on top. Returns BVH_ORDER_POP when no lane
 * was hit, BVH_ORDER_OVERFLOW when the pushes would not fit. */
KDEVICE_INLINE int bvh4_order_children(const KernelContext *kg, float4 children, int mask, lanes4 near, Bvh4StackEntry *stack,
                                int *sp, int *node, float *dist)
{
  float n[4];
  int c[4];
  int a, b, rest;
  if (mask == 0) {
    return BVH_ORDER_POP;
  }
  lanes4_store(near, n);
  c[0] = float_as_bits(children.x);
  c[1] = float_as_bits(children.y);
  c[2] = float_as_bits(children.z);
  c[3] = float_as_bits(children.w);
  a = bvh4_lowest_lane(mask);
  rest = mask & (mask - 1);
  if (rest == 0) {
    *node = c[a];
    *dist = n[a];
    return BVH_ORDER_CONTINUE;
  }
  b = bvh4_lowest_lane(rest);
  bvh4_prefetch_child(kg, c[a]);
  bvh4_prefetch_child(kg, c[b]);
  rest &= rest - 1;
  if (rest == 0) {
    /* Two lanes push one entry; equal distances visit the lower lane first. */
    if (*sp + 1 >= BVH4_STACK_SIZE) {
      return BVH_ORDER_OVERFLOW;
    }
    if (n[b] >= n[a]) {
      bvh4_push(stack, sp, c[b], n[b]);
      *node = c[a];
      *dist = n[a];
    }
    else {
      bvh4_push(stack, sp, c[a], n[a]);
      *node = c[b];
      *dist = n[b];
    }
    return BVH_ORDER_CONTINUE;
  }
  /* Three and four lanes push all, then pop one; the push order b, a, d, c
   * (b, a, c for three) gives the order of equal distances. */
  {
    int lc = bvh4_lowest_lane(rest);
    int four = (rest & (rest - 1)) != 0;
    bvh4_prefetch_child(kg, c[lc]);
    if (four) {
      bvh4_prefetch_child(kg, c[3]);
    }
    if (*sp + (four ? 4 : 3) >= BVH4_STACK_SIZE) {
      return BVH_ORDER_OVERFLOW;
    }
    bvh4_push(stack, sp, c[b], n[b]);
    bvh4_push(stack, sp, c[a], n[a]);
    if (four) {
      bvh4_push(stack, sp, c[3], n[3]);
      bvh4_push(stack, sp, c[lc], n[lc]);
      sort_stack_entries_4(&stack[*sp]);
    }
    else {
      bvh4_push(stack, sp, c[lc], n[lc]);
      sort_stack_entries_3(&stack[*sp]);
    }
  }
  *node = stack[*sp].node;
  *dist = stack[*sp].dist;
  (*sp)--;
  return BVH_ORDER_CONTINUE;
}

/* ---- Binary nodes ------------------------------------------------------ */

/* Result bits: 1 child 0, 2 child 1; a child counts only when its
 * visibility shares a bit with the mask. */
KDEVICE_INLINE int bvh2_aligned_node_test(const KernelContext *kg, int node, const TraversalRay *st,
                                   float t_min, float t_max, uint visibility, float *dist0,
                                   float *dist1)
{
  float4 head = kernel_fetch(kg, __bvh_nodes, node);
  lanes4 bx = bvh_node_row(kg, node + 1);
  lanes4 by = bvh_node_row(kg, node + 2);
  lanes4 bz = bvh_node_row(kg, node + 3);
  lanes4 limits = lanes4_set(t_min, t_min, -t_max, -t_max);
  lanes4 m, far;
  int result;
  bx = lanes4_select_by_sign(st->swap_x, lanes4_swap_halves(bx), bx);
  by = lanes4_select_by_sign(st->swap_y, lanes4_swap_halves(by), by);
  bz = lanes4_select_by_sign(st->swap_z, lanes4_swap_halves(bz), bz);
  /* Far lanes run negated, so one lane-wise max gives both near values
   * and the negated far values. */
  m = lanes4_max(lanes4_max(lanes4_mul(lanes4_sub(bx, st->org_x), st->idir_near_far_x),
                            lanes4_mul(lanes4_sub(by, st->org_y), st->idir_near_far_y)),
                 lanes4_max(lanes4_mul(lanes4_sub(bz, st->org_z), st->idir_near_far_z), limits));
  /* Both children's near <= far at once: the far lanes, back to their
   * sign and stretched, beside the near lanes. */
  far = lanes4_mul(lanes4_xor_sign(lanes4_swap_halves(m), lanes4_splat(-1.0f)),
                   lanes4_splat(BVH_FAR_SCALE));
  result = lanes4_le_mask(m, far) & ((((uint)float_as_bits(head.x) & visibility) != 0u ? 1 : 0) |
                                     (((uint)float_as_bits(head.y) & visibility) != 0u ? 2 : 0));
  *dist0 = lanes4_lane(m, 0);
  *dist1 = lanes4_lane(m, 1);
  return result;
}

/* Curve members: with w set, children holding curves get their span
 * widened by w, by at most e. */
KDEVICE int bvh2_aligned_node_test_widened(const KernelContext *kg, int node,
                                           const TraversalRay *st, float t_min, float t_max,
                                           float w, float e, uint visibility, float *dist0,
                                           float *dist1)
{
  float4 head = kernel_fetch(kg, __bvh_nodes, node);
  lanes4 bx = bvh_node_row(kg, node + 1);
  lanes4 by = bvh_node_row(kg, node + 2);
  lanes4 bz = bvh_node_row(kg, node + 3);
  lanes4 limits = lanes4_set(t_min, t_min, -t_max, -t_max);
  lanes4 m;
  uint vis[2];
  float near[2], far[2];
  int result = 0, c;
  bx = lanes4_select_by_sign(st->swap_x, lanes4_swap_halves(bx), bx);
  by = lanes4_select_by_sign(st->swap_y, lanes4_swap_halves(by), by);
  bz = lanes4_select_by_sign(st->swap_z, lanes4_swap_halves(bz), bz);
  m = lanes4_max(lanes4_max(lanes4_mul(lanes4_sub(bx, st->org_x), st->idir_near_far_x),
                            lanes4_mul(lanes4_sub(by, st->org_y), st->idir_near_far_y)),
                 lanes4_max(lanes4_mul(lanes4_sub(bz, st->org_z), st->idir_near_far_z), limits));
  vis[0] = (uint)float_as_bits(head.x);
  vis[1] = (uint)float_as_bits(head.y);
  near[0] = lanes4_lane(m, 0);
  near[1] = lanes4_lane(m, 1);
  far[0] = -lanes4_lane(m, 2) * BVH_FAR_SCALE;
  far[1] = -lanes4_lane(m, 3) * BVH_FAR_SCALE;
  for (c = 0; c < 2; c++) {
    float n = near[c], f = far[c];
    if (w != 0.0f && w == w && (vis[c] & VISIBILITY_CURVE_BIT)) {
      n = (n * (1.0f - w) > n - e) ? n * (1.0f - w) : n - e;
      f = (f * (1.0f + w) < f + e) ? f * (1.0f + w) : f + e;
    }
    if (n <= f && (vis[c] & visibility)) {
      result |= 1 << c;
    }
    near[c] = n;
  }
  *dist0 = near[0];
  *dist1 = near[1];
  return result;
}

KDEVICE Transform bvh2_oriented_child_space(const KernelContext *kg, int node, int child)
{
  Transform t;
  t.x = kernel_fetch(kg, __bvh_nodes, node + 3 * child + 1);
  t.y = kernel_fetch(kg, __bvh_nodes, node + 3 * child + 2);
  t.z = kernel_fetch(kg, __bvh_nodes, node + 3 * child + 3);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

KDEVICE void bvh2_oriented_child_span(const KernelContext *kg, int node, int child,
                                      const TraversalRay *st, float t_min, float t_max,
                                      float *near, float *far)
{
  Transform space = bvh2_oriented_child_space(kg, node, child);
  float4 rows[3];
  float t0[3], t1[3];
  int a;
  rows[0] = space.x;
  rows[1] = space.y;
  rows[2] = space.z;
  for (a = 0; a < 3; a++) {
    float4 r = rows[a];
    float d = r.x * st->dir.x + r.y * st->dir.y + r.z * st->dir.z;
    float p = r.x * st->P.x + r.y * st->P.y + r.z * st->P.z + r.w;
    float s = -1.0f / d;
    t0[a] = p * s;
    t1[a] = t0[a] - s;
  }
  *near = traversal_max(traversal_max(t_min, traversal_min(t0[0], t1[0])),
                        traversal_max(traversal_min(t0[1], t1[1]), traversal_min(t0[2], t1[2])));
  *far = traversal_min(traversal_min(t_max, traversal_max(t0[0], t1[0])),
                       traversal_min(traversal_max(t0[1], t1[1]), traversal_max(t0[2], t1[2])));
}

KDEVICE int bvh2_oriented_node_test(const KernelContext *kg, int node, const TraversalRay *st,
                                    float t_min, float t_max, uint visibility, float *dist0,
                                    float *dist1)
{
  float4 head = kernel_fetch(kg, __bvh_nodes, node);
  float f0, f1;
  int result = 0;
  bvh2_oriented_child_span(kg, node, 0, st, t_min, t_max, dist0, &f0);
  bvh2_oriented_child_span(kg, node, 1, st, t_min, t_max, dist1, &f1);
  if (*dist0 <= f0 && ((uint)float_as_bits(head.x) & visibility)) {
    result |= 1;
  }
  if (*dist1 <= f1 && ((uint)float_as_bits(head.y) & visibility)) {
    result |= 2;
  }
  return result;
}

KDEVICE int bvh2_oriented_node_test_widened(const KernelContext *kg, int node,
                                            const TraversalRay *st, float t_min, float t_max,
                                            float w, uint visibility, float *dist0, float *dist1)
{
  float4 head = kernel_fetch(kg, __bvh_nodes, node);
  float f0, f1;
  bool h0, h1;
  int result = 0;
  bvh2_oriented_child_span(kg, node, 0, st, t_min, t_max, dist0, &f0);
  bvh2_oriented_child_span(kg, node, 1, st, t_min, t_max, dist1, &f1);
  if (w != 0.0f && w == w) {
    h0 = (1.0f - w) * *dist0 <= (1.0f + w) * f0;
    h1 = (1.0f - w) * *dist1 <= (1.0f + w) * f1;
  }
  else {
    h0 = *dist0 <= f0;
    h1 = *dist1 <= f1;
  }
  if (h0 && ((uint)float_as_bits(head.x) & visibility)) {
    result |= 1;
  }
  if (h1 && ((uint)float_as_bits(head.y) & visibility)) {
    result |= 2;
  }
  return result;
}

KDEVICE int bvh2_node_test(const KernelContext *kg, int node, const TraversalRay *st, float t_min,
                           float t_max, uint visibility, float *dist0, float *dist1)
{
  if (bvh_node_is_oriented(kg, node)) {
    return bvh2_oriented_node_test(kg, node, st, t_min, t_max, visibility, dist0, dist1);
  }
  return bvh2_aligned_node_test(kg, node, st, t_min, t_max, visibility, dist0, dist1);
}

KDEVICE int bvh2_node_test_widened(const KernelContext *kg, int node, const TraversalRay *st,
                                   float t_min, float t_max, float w, float e, uint visibility,
                                   float *dist0, float *dist1)
{
  if (bvh_node_is_oriented(kg, node)) {
    return bvh2_oriented_node_test_widened(kg, node, st, t_min, t_max, w, visibility, dist0,
                                           dist1);
  }
  return bvh2_aligned_node_test_widened(kg, node, st, t_min, t_max, w, e, visibility, dist0,
                                        dist1);
}

/* Continues with the child the test selected (child 0 first on equal
 * distances) and pushes the other. Returns BVH_ORDER_POP for no child and
 * BVH_ORDER_OVERFLOW when the push would not fit. */
KDEVICE_INLINE int bvh2_order_children(const KernelContext *kg, int node, int mask, float dist0,
                                float dist1, int *stack, int *sp, int *next)
{
  float4 head;
  int c0, c1;
  if (mask == 0) {
    return BVH_ORDER_POP;
  }
  head = kernel_fetch(kg, __bvh_nodes, node);
  c0 = float_as_bits(head.z);
  c1 = float_as_bits(head.w);
  /* The choices are selects rather than branches: which child is nearer
   * is what a branch predictor cannot learn. */
  if (mask != 3) {
    *next = mask == 1 ? c0 : c1;
    return BVH_ORDER_CONTINUE;
  }
  if (*sp + 1 >= BVH2_STACK_SIZE) {
    return BVH_ORDER_OVERFLOW;
  }
  {
    bool child1_first = !(dist1 >= dist0);
    (*sp)++;
    stack[*sp] = child1_first ? c0 : c1;
    bvh_prefetch_child(kg, stack[*sp]);
    *next = child1_first ? c1 : c0;
  }
  return BVH_ORDER_CONTINUE;
}

#endif /* KERNEL_BVH_BVH_NODES_H */

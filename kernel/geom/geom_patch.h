/*
 * Reads the record of the patch a triangle was diced from and evaluates attributes on the patch's
 * limit surface. For a smooth value, patch_control_points walks the quadtree to a leaf, turns the
 * coordinate into 16 weights with their derivatives and lists the 16 control points; the
 * evaluators then sum attribute elements with those weights. A coordinate in a hole yields no
 * control points, so value and derivatives stay zero. Defining __NO_PATCH_EVAL__ leaves only the
 * record readers.
 */
#ifndef KERNEL_GEOM_GEOM_PATCH_H
#define KERNEL_GEOM_GEOM_PATCH_H

/* Subdivision patches: the patch record each diced triangle points to, and
 * the limit-surface evaluation of a packed bicubic B-spline patch table
 * found through its quadtree patch map. Every word of "__patches" is a
 * uint32. */

#include "../kernel_shading_point.h"
#include "geom_attribute.h"
#include "geom_object.h"

/* array_index and patch_index are word positions in __patches; vert_index is an offset added to
   the base that is read through array_index. */
typedef struct PatchLeaf {
  /* -1: no patch at the coordinate (a hole or no leaf within the depth). */
  int array_index;
  int patch_index;
  int vert_index;
} PatchLeaf;

KDEVICE uint patch_of_triangle(const KernelContext *kg, const ShadingPoint *sd)
{
  return sd->primitive == -1 ? 0xffffffffu : kernel_fetch(kg, __tri_patch, sd->primitive);
}

KDEVICE void triangle_patch_uvs(const KernelContext *kg, const ShadingPoint *sd, float2 uv[3])
{
  uint4 tri = kernel_fetch(kg, __tri_vindex, sd->primitive);
  uv[0] = kernel_fetch(kg, __tri_patch_uv, tri.x);
  uv[1] = kernel_fetch(kg, __tri_patch_uv, tri.y);
  uv[2] = kernel_fetch(kg, __tri_patch_uv, tri.z);
}

KDEVICE uint4 patch_vertex_indices(const KernelContext *kg, uint p)
{
  return make_uint4(kernel_fetch(kg, __patches, p), kernel_fetch(kg, __patches, p + 1),
                    kernel_fetch(kg, __patches, p + 2), kernel_fetch(kg, __patches, p + 3));
}

KDEVICE uint patch_face_index(const KernelContext *kg, uint p)
{
  return kernel_fetch(kg, __patches, p + 4);
}

KDEVICE uint patch_corner_count(const KernelContext *kg, uint p)
{
  return kernel_fetch(kg, __patches, p + 5) & 0xffffu;
}

/* The patch's corners in per-corner data; a polygon's patch takes the
 * face's centre entry for its corner 2. */
KDEVICE void patch_corner_indices(const KernelContext *kg, uint p, int corners[4])
{
  /* The low half of word 5 is the face's corner count; the high half, used when that count is not
     4, says which of the face's corners this patch belongs to. */
  uint shape = kernel_fetch(kg, __patches, p + 5);
  int c = (int)(shape & 0xffffu);
  int f = (int)kernel_fetch(kg, __patches, p + 6);
  if (c == 4) {
    corners[0] = f;
    corners[1] = f + 1;
    corners[2] = f + 2;
    corners[3] = f + 3;
  }
  else {
    int k = (int)(shape >> 16);
    corners[0] = f + k;
    /* The next corner around the face, and below it the previous one, both wrapping. Adding c
       keeps the latter from going negative: with c = 5 and k = 0, (k - 1) % c is -1, and (5 - 1) %
       5 gives corner 4. */
    corners[1] = f + (c + ((k + 1) % c)) % c;
    corners[2] = (int)kernel_fetch(kg, __patches, p + 7);
    corners[3] = f + (c + ((k - 1) % c)) % c;
  }
}

#ifndef __NO_PATCH_EVAL__

/* Quadrant of (u, v) around median, moving the coordinates into it; a
 * coordinate on the median goes to the upper half. */
KDEVICE int patch_map_quadrant(float median, float *u, float *v)
{
  if (*u < median) {
    if (*v < median) {
      return 0;
    }
    *v -= median;
    return 1;
  }
  *u -= median;
  if (*v < median) {
    return 3;
  }
  *v -= median;
  return 2;
}

KDEVICE PatchLeaf patch_map_find(const KernelContext *kg, int object, uint p, float u, float v)
{
  PatchLeaf leaf;
  /* A patch record takes eight words and a quadtree node four, so halving the position turns a
     step of one record into a step of one root node. */
  uint node = ((uint)read_object_patch_map_offset(kg, object) + p) / 2u;
  float median = 0.5f;
  int depth;
  leaf.array_index = -1;
  leaf.patch_index = -1;
  leaf.vert_index = -1;
  for (depth = 0; depth < 255; depth++) {
    int quadrant = patch_map_quadrant(median, &u, &v);
    uint child = kernel_fetch(kg, __patches, node + (uint)quadrant);
    uint index;
    /* Bit 30 marks a child that exists and bit 31 a leaf. The low 30 bits are a word index, either
       of the leaf's three words or of the next node. */
    if (!(child & 0x40000000u)) {
      return leaf;
    }
    index = child & 0x3fffffffu;
    if (child & 0x80000000u) {
      leaf.array_index = (int)kernel_fetch(kg, __patches, index);
      leaf.patch_index = (int)kernel_fetch(kg, __patches, index + 1);
      leaf.vert_index = (int)kernel_fetch(kg, __patches, index + 2);
      return leaf;
    }
    node = index;
    /* The coordinates are now relative to the quadrant, so the next split lies at half the
       distance. u = 0.7 first goes to the upper half as 0.2, then to the lower half against 0.25. */
    median *= 0.5f;
  }
  return leaf;
}

KDEVICE int patch_param_depth(uint bits)
{
  return (int)(bits & 0xfu);
}

KDEVICE float patch_param_fraction(uint bits)
{
  /* Bit 4 takes one level off, so depth 3 gives a fraction of 1/4 instead of 1/8. */
  int level = patch_param_depth(bits) - (int)((bits >> 4) & 1u);
  /* A depth-0 patch under a polygon would be malformed; keep the shift
   * defined. */
  return 1.0f / (float)(1 << (level > 0 ? level : 0));
}

KDEVICE void patch_param_normalize(uint bits, float *u, float *v)
{
  float frac = patch_param_fraction(bits);
  float iu = (float)((bits >> 22) & 0x3ffu);
  float iv = (float)((bits >> 12) & 0x3ffu);
  /* With a fraction of 0.25 and iu = 2, u = 0.6 becomes (0.6 - 0.5) * 4 = 0.4, its place within
     the leaf's own patch. */
  float inv = 1.0f / frac;
  *u = (*u - iu * frac) * inv;
  *v = (*v - iv * frac) * inv;
}

/* Uniform cubic B-spline weights and their derivatives at t. */
KDEVICE void bspline_weights(float t, float w[4], float d[4])
{
  /* For any t the weights sum to 1 and the derivatives to 0. At t = 0 they are 1/6, 4/6, 1/6, 0
     and -1/2, 0, 1/2, 0. */
  const float sixth = 1.0f / 6.0f;
  float t2 = t * t, t3 = t2 * t;
  w[0] = (1.0f - 3.0f * (t - t2) - t3) * sixth;
  w[1] = (4.0f - 6.0f * t2 + 3.0f * t3) * sixth;
  w[2] = (3.0f * (t2 + t - t3) + 1.0f) * sixth;
  w[3] = t3 * sixth;
  d[0] = t - 0.5f * t2 - 0.5f;
  d[1] = 1.5f * t2 - 2.0f * t;
  d[2] = t - 1.5f * t2 + 0.5f;
  d[3] = 0.5f * t2;
}

/* A control point missing beyond a boundary is 2 x the boundary point
 * minus the next inner one. */
KDEVICE void patch_boundary_adjust(uint bits, float s[4], float t[4])
{
  /* The missing point's weight moves to its two neighbours as +2 and -1, which keeps the sum. At v
     = 0 the weights 1/6, 4/6, 1/6, 0 become 0, 1, 0, 0, so the surface passes through the boundary
     point. */
  if (bits & 0x100u) {
    t[1] += 2.0f * t[0];
    t[2] -= t[0];
    t[0] = 0.0f;
  }
  if (bits & 0x200u) {
    s[2] += 2.0f * s[3];
    s[1] -= s[3];
    s[3] = 0.0f;
  }
  if (bits & 0x400u) {
    t[2] += 2.0f * t[3];
    t[1] -= t[3];
    t[3] = 0.0f;
  }
  if (bits & 0x800u) {
    s[1] += 2.0f * s[0];
    s[2] -= s[0];
    s[0] = 0.0f;
  }
}

KDEVICE int patch_control_indices(const KernelContext *kg, PatchLeaf leaf, int indices[16])
{
  uint base = kernel_fetch(kg, __patches, (uint)leaf.array_index + 2u);
  int i;
  for (i = 0; i < 16; i++) {
    indices[i] = (int)kernel_fetch(kg, __patches, base + (uint)leaf.vert_index + (uint)i);
  }
  return 16;
}

KDEVICE void patch_basis_weights(const KernelContext *kg, PatchLeaf leaf, float u, float v,
                                 float weights[16], float du_weights[16], float dv_weights[16])
{
  uint bits = kernel_fetch(kg, __patches, (uint)leaf.patch_index + 1u);
  float scale = (float)(1 << patch_param_depth(bits));
  float s[4], ds[4], t[4], dt[4];
  int i, j;
  /* The derivatives are wanted per unit of the whole patch coordinate, so they grow by the inverse
     of the leaf's fraction: depth 3 with bit 4 set gives 8 * 0.5 = 4. */
  if (bits & 0x10u) {
    scale *= 0.5f;
  }
  patch_param_normalize(bits, &u, &v);
  bspline_weights(u, s, ds);
  bspline_weights(v, t, dt);
  patch_boundary_adjust(bits, s, t);
  /* The boundary rule is linear in the weights, so it holds for their derivatives unchanged. */
  patch_boundary_adjust(bits, ds, dt);
  for (j = 0; j < 4; j++) {
    for (i = 0; i < 4; i++) {
      weights[4 * j + i] = s[i] * t[j];
      du_weights[4 * j + i] = ds[i] * t[j] * scale;
      dv_weights[4 * j + i] = s[i] * dt[j] * scale;
    }
  }
}

/* 0 when the coordinate falls into a hole: no control point is read. */
KDEVICE int patch_control_points(const KernelContext *kg, int object, uint p, float u, float v,
                                 int indices[16], float weights[16], float du_weights[16],
                                 float dv_weights[16])
{
  PatchLeaf leaf = patch_map_find(kg, object, p, u, v);
  if (leaf.array_index == -1) {
    return 0;
  }
  /* Takes the full u and v, since patch_map_find reduced only its own copies. The arrays are
     filled only from here on, so a caller may read no more entries than the returned count. */
  patch_basis_weights(kg, leaf, u, v, weights, du_weights, dv_weights);
  return patch_control_indices(kg, leaf, indices);
}

KDEVICE float evaluate_patch_float(const KernelContext *kg, const ShadingPoint *sd, int offset,
                                   uint p, float u, float v, float *du, float *dv)
{
  int indices[16];
  float w[16], wu[16], wv[16];
  float value = 0.0f, vu = 0.0f, vv = 0.0f;
  int k, n = patch_control_points(kg, sd->object, p, u, v, indices, w, wu, wv);
  for (k = 0; k < n; k++) {
    float a = kernel_fetch(kg, __attributes_float, offset + indices[k]);
    value += w[k] * a;
    vu += wu[k] * a;
    vv += wv[k] * a;
  }
  if (du) {
    *du = vu;
  }
  if (dv) {
    *dv = vv;
  }
  return value;
}

/* Element values as float3: float3 rows, or colour bytes over 255. */
KDEVICE float3 patch_element_float3(const KernelContext *kg, int index, bool bytes)
{
  if (bytes) {
    uchar4 c = kernel_fetch(kg, __attributes_uchar4, index);
    const float inv = 1.0f / 255.0f;
    return make_float3((float)c.x * inv, (float)c.y * inv, (float)c.z * inv);
  }
  return float4_xyz(kernel_fetch(kg, __attributes_float3, index));
}

/* The wrappers below fix only how an element is stored. Bytes are scaled before they are weighted,
   so the derivatives come out in the same units as the value. */
KDEVICE float3 evaluate_patch_float3_of(const KernelContext *kg, const ShadingPoint *sd,
                                        int offset, uint p, float u, float v, float3 *du,
                                        float3 *dv, bool bytes)
{
  int indices[16];
  float w[16], wu[16], wv[16];
  float3 value = make_float3(0.0f, 0.0f, 0.0f), vu = value, vv = value;
  int k, n = patch_control_points(kg, sd->object, p, u, v, indices, w, wu, wv);
  for (k = 0; k < n; k++) {
    float3 a = patch_element_float3(kg, offset + indices[k], bytes);
    value = add_float3(value, scale_float3(a, w[k]));
    vu = add_float3(vu, scale_float3(a, wu[k]));
    vv = add_float3(vv, scale_float3(a, wv[k]));
  }
  if (du) {
    *du = vu;
  }
  if (dv) {
    *dv = vv;
  }
  return value;
}

KDEVICE float3 evaluate_patch_float3(const KernelContext *kg, const ShadingPoint *sd, int offset,
                                     uint p, float u, float v, float3 *du, float3 *dv)
{
  return evaluate_patch_float3_of(kg, sd, offset, p, u, v, du, dv, false);
}

KDEVICE float3 evaluate_patch_byte_colour(const KernelContext *kg, const ShadingPoint *sd,
                                          int offset, uint p, float u, float v, float3 *du,
                                          float3 *dv)
{
  return evaluate_patch_float3_of(kg, sd, offset, p, u, v, du, dv, true);
}

#endif /* __NO_PATCH_EVAL__ */

#endif /* KERNEL_GEOM_GEOM_PATCH_H */

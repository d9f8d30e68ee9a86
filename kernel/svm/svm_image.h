/*
 * Turns a coordinate on the evaluation stack into a texture position, samples an image slot there
 * and writes colour and alpha back. A node entry carries the slot in y and packed offsets in z,
 * while w holds the projection or, for the box node, the blend width as float bits. The image and
 * environment nodes take one sample; the box node sums up to three, weighted by the normal.
 */
#ifndef KERNEL_SVM_SVM_IMAGE_H
#define KERNEL_SVM_SVM_IMAGE_H

/* Image, box-projected image and environment texture nodes, all through one
 * sampler: the slot's lookup, un-premultiplied alpha on request, sRGB
 * texels to linear. */

#include "../image/image_lookup.h"
#include "../kernel_montecarlo.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* The alpha division must precede the sRGB curve, which is not linear: a stored 0.25 at alpha 0.5
   becomes 0.5 and then about 0.214, whereas converting first would give about 0.10. */
KDEVICE float4 image_texture_sample(const KernelContext *kg, int id, float u, float v, int srgb,
                                    int use_alpha)
{
  float4 r = image_lookup_2d(kg, id, u, v);
  float a = r.w;
  /* A NaN alpha counts as one of 0 and 1: nothing is divided. */
  if (use_alpha && a != 1.0f && a != 0.0f && a == a) {
    r.x = r.x / a;
    r.y = r.y / a;
    r.z = r.z / a;
    /* Low-precision kinds store premultiplied colour that cannot exceed
     * one. */
    if (id >= IMAGE_ID_BYTE4_FIRST) {
      r.x = min_float(r.x, 1.0f);
      r.y = min_float(r.y, 1.0f);
      r.z = min_float(r.z, 1.0f);
    }
  }
  if (srgb) {
    r.x = srgb_to_linear(r.x);
    r.y = srgb_to_linear(r.y);
    r.z = srgb_to_linear(r.z);
  }
  return r;
}

/* Moves the centre of the unit cube to the origin, so that 0.5 becomes 0 and 0.75 becomes 0.5; the
   sphere and tube projections wrap around that centre. */
KDEVICE float3 texco_remap_square(float3 p)
{
  return make_float3((p.x - 0.5f) * 2.0f, (p.y - 0.5f) * 2.0f, (p.z - 0.5f) * 2.0f);
}

#define NODE_IMAGE_PROJ_FLAT 0
#define NODE_IMAGE_PROJ_BOX 1
#define NODE_IMAGE_PROJ_SPHERE 2
#define NODE_IMAGE_PROJ_TUBE 3
#define NODE_ENVIRONMENT_EQUIRECTANGULAR 0

KDEVICE float2 svm_image_projection_uv(float3 p, uint projection)
{
  if (projection == NODE_IMAGE_PROJ_SPHERE) {
    return sphere_projection_uv(texco_remap_square(p));
  }
  if (projection == NODE_IMAGE_PROJ_TUBE) {
    return tube_projection_uv(texco_remap_square(p));
  }
  /* Any other projection value lands here as flat, which ignores z. */
  return make_float2(p.x, p.y);
}

KDEVICE float2 svm_environment_uv(float3 d, uint projection)
{
  /* The mirror ball formula below holds for unit vectors only. */
  d = scale_float3(d, 1.0f / length_float3(d));
  if (projection == NODE_ENVIRONMENT_EQUIRECTANGULAR) {
    return direction_to_latlong_uv_full(d);
  }
  {
    /* Mirror ball; straight along +y the direction stays undivided. */
    float t = (d.y - 1.0f) * -0.5f;
    float div;
    /* Rounding can leave d.y just above 1, and the root of a negative t would be NaN. */
    if (!(t > 0.0f)) {
      t = 0.0f;
    }
    /* This is the length of d - (0, 1, 0), so the division yields the ball's unit normal. For d =
       (1, 0, 0), t is 0.5, div about 1.414 and u about 0.854. */
    div = 2.0f * sqrtf(t);
    if (div > 0.0f) {
      d = make_float3(d.x / div, (d.y - 1.0f) / div, d.z / div);
    }
    return make_float2((d.x + 1.0f) * 0.5f, (d.z + 1.0f) * 0.5f);
  }
}

/* Ramps with a's share of the pair, from 0 at (1 - blend) / 2 to 1 at (1 + blend) / 2. With blend
   0.2 a share of 0.45 gives 0.25. Requires blend above 0. */
KDEVICE float svm_box_blend_weight(float a, float b, float blend)
{
  return saturate_float((a / (a + b) - (1.0f - blend) * 0.5f) / blend);
}

/* Face weights of the box projection from the object-space normal. */
KDEVICE float3 svm_box_weights(float3 N, float blend)
{
  float3 a = fabs_float3(N);
  float sum = (a.y + a.x) + a.z;
  float X = a.x / sum, Y = a.y / sum, Z = a.z / sum;
  /* The share of a pair a face must exceed against both others to stand alone: 0.6 for blend 0.2,
     which makes limit 0.4. */
  float r = (blend + 1.0f) * 0.5f;
  float limit = 1.0f - r;
  float w;
  if (X > (X + Y) * r && X > (X + Z) * r) {
    return make_float3(1.0f, 0.0f, 0.0f);
  }
  if (Y > (X + Y) * r && Y > (Y + Z) * r) {
    return make_float3(0.0f, 1.0f, 0.0f);
  }
  if (Z > (X + Z) * r && Z > (Y + Z) * r) {
    return make_float3(0.0f, 0.0f, 1.0f);
  }
  /* With no blend, an exact tie fails the strict tests above; returning here keeps the divisions
     by blend below from dividing by zero. */
  if (!(blend > 0.0f)) {
    return make_float3(1.0f, 0.0f, 0.0f);
  }
  /* Z is too small to count, so only X and Y blend: shares 0.4, 0.4, 0.2 at blend 0.2 give 0.2 <
     0.32 and weights of one half. */
  if (Z < limit * (X + Y)) {
    w = svm_box_blend_weight(X, Y, blend);
    return make_float3(w, 1.0f - w, 0.0f);
  }
  if (X < limit * (Y + Z)) {
    w = svm_box_blend_weight(Y, Z, blend);
    return make_float3(0.0f, w, 1.0f - w);
  }
  /* All three faces count. The weights sum to 1 because X + Y + Z does, and each reaches 0 where
     its face drops out, which joins the two-face cases without a seam. Equal shares give a third
     each. */
  if (Y >= limit * (X + Z)) {
    float d = 2.0f * r - 1.0f;
    return make_float3(((2.0f - r) * X + (r - 1.0f)) / d,
                       ((2.0f - r) * Y + (r - 1.0f)) / d,
                       ((2.0f - r) * Z + (r - 1.0f)) / d);
  }
  w = svm_box_blend_weight(X, Z, blend);
  return make_float3(w, 0.0f, 1.0f - w);
}

/* Entry z: coordinate, colour and alpha offsets, sRGB flag. An unlinked
 * alpha leaves the colour premultiplied as stored. */
KDEVICE void svm_image_write(float *stack, uint colour_offset, uint alpha_offset, float4 c)
{
  if (svm_operand_used(colour_offset)) {
    svm_stack_write_float3(stack, colour_offset, make_float3(c.x, c.y, c.z));
  }
  if (svm_operand_used(alpha_offset)) {
    svm_stack_write_float(stack, alpha_offset, c.w);
  }
}

KDEVICE void svm_node_tex_image(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node)
{
  uint co_offset, colour_offset, alpha_offset, srgb;
  float3 co;
  float2 uv;
  (void)sd;
  svm_unpack_offsets(node.z, &co_offset, &colour_offset, &alpha_offset, &srgb);
  co = svm_stack_read_float3(stack, co_offset);
  uv = svm_image_projection_uv(co, node.w);
  svm_image_write(stack, colour_offset, alpha_offset,
                  image_texture_sample(kg, (int)node.y, uv.x, uv.y, (int)srgb,
                                       svm_operand_used(alpha_offset)));
}

KDEVICE void svm_node_tex_image_box(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                    uint4 node)
{
  uint co_offset, colour_offset, alpha_offset, srgb;
  int use_alpha;
  int id = (int)node.y;
  float3 N = sd->N;
  float3 w;
  float3 co;
  float4 sum = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (sd->object != -1) {
    /* Normals go from world to object space by the transpose of the object-to-world matrix, which
       keeps them perpendicular under uneven scaling. */
    N = transform_direction_by_transpose(&sd->object_to_world, N);
    N = scale_float3(N, 1.0f / sqrtf(len_squared_float3(N)));
  }
  w = svm_box_weights(N, uint_as_float(node.w));
  svm_unpack_offsets(node.z, &co_offset, &colour_offset, &alpha_offset, &srgb);
  use_alpha = svm_operand_used(alpha_offset);
  co = svm_stack_read_float3(stack, co_offset);
  /* Only faces that count are looked up: one in the common case. */
  if (w.x > 0.0f) {
    /* Each face drops its own axis from the lookup. Alpha division and sRGB conversion happen per
       face, before the weighting. */
    sum = image_madd(sum, image_texture_sample(kg, id, co.y, co.z, (int)srgb, use_alpha), w.x);
  }
  if (w.y > 0.0f) {
    sum = image_madd(sum, image_texture_sample(kg, id, co.x, co.z, (int)srgb, use_alpha), w.y);
  }
  if (w.z > 0.0f) {
    sum = image_madd(sum, image_texture_sample(kg, id, co.y, co.x, (int)srgb, use_alpha), w.z);
  }
  svm_image_write(stack, colour_offset, alpha_offset, sum);
}

KDEVICE void svm_node_tex_environment(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                      uint4 node)
{
  uint co_offset, colour_offset, alpha_offset, srgb;
  float2 uv;
  (void)sd;
  svm_unpack_offsets(node.z, &co_offset, &colour_offset, &alpha_offset, &srgb);
  uv = svm_environment_uv(svm_stack_read_float3(stack, co_offset), node.w);
  svm_image_write(stack, colour_offset, alpha_offset,
                  image_texture_sample(kg, (int)node.y, uv.x, uv.y, (int)srgb,
                                       svm_operand_used(alpha_offset)));
}

#endif /* KERNEL_SVM_SVM_IMAGE_H */

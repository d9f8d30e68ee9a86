/*
 * Finds an attribute's value at a shading point, as a float or a float3, with its change per
 * screen step in x and y. The two at_point functions choose a path by primitive type: patch or
 * plain triangle, curve, or else a voxel grid. Triangle and patch paths blend corner values by the
 * point's u and v, except that a flagged patch attribute is evaluated on the limit surface. An
 * element kind that the chosen path has no case for yields zero with zero derivatives. The last
 * two functions build UV coordinates and a tangent on top of these lookups.
 */
#ifndef KERNEL_GEOM_GEOM_PRIMITIVE_H
#define KERNEL_GEOM_GEOM_PRIMITIVE_H

/* Attribute values at a shading point, with their screen-space derivatives,
 * and the quantities derived from them. Every derivative output may be
 * null and is written on every path that has it. Patch values have no
 * reader yet and read as zero, as element kinds without a reader do. */

#include "geom_attribute.h"
#include "geom_curve.h"
#include "geom_patch.h"
#include "geom_triangle.h"
#include "../image/image_lookup.h"

/* The float nearest 1/255, as the byte colours are scaled. */
#define ATTRIBUTE_BYTE_SCALE 0.003921569f

KDEVICE void attribute_set_derivatives_float(float *dx, float *dy, float x, float y)
{
  if (dx) {
    *dx = x;
  }
  if (dy) {
    *dy = y;
  }
}

KDEVICE void attribute_set_derivatives_float3(float3 *dx, float3 *dy, float3 x, float3 y)
{
  if (dx) {
    *dx = x;
  }
  if (dy) {
    *dy = y;
  }
}

/* Takes four consecutive rows from the offset. Unlike an object record, the attribute stores the
   fourth row too, and it is used as it stands. */
KDEVICE Transform read_attribute_matrix(const KernelContext *kg, const ShadingPoint *sd,
                                        const AttributeLookup *lookup)
{
  Transform m;
  (void)sd;
  m.x = kernel_fetch(kg, __attributes_float3, lookup->offset);
  m.y = kernel_fetch(kg, __attributes_float3, lookup->offset + 1);
  m.z = kernel_fetch(kg, __attributes_float3, lookup->offset + 2);
  m.w = kernel_fetch(kg, __attributes_float3, lookup->offset + 3);
  return m;
}

/* The barycentric rule of the triangle's corners 0, 1, 2 applied to values
 * and to the point's u and v differentials. */
KDEVICE float attribute_blend_float(const ShadingPoint *sd, float f0, float f1, float f2, float *dx,
                                    float *dy)
{
  /* u belongs to corner 0, v to corner 1 and the rest to corner 2. Values 10, 20 and 30 at u =
     0.2, v = 0.3 give 2 + 6 + 15 = 23; with du.dx = 0.01 and dv.dx = 0, dx is 0.1 - 0.3 = -0.2. */
  attribute_set_derivatives_float(
      dx, dy, sd->du.dx * f0 + sd->dv.dx * f1 - (sd->du.dx + sd->dv.dx) * f2,
      sd->du.dy * f0 + sd->dv.dy * f1 - (sd->du.dy + sd->dv.dy) * f2);
  return sd->u * f0 + sd->v * f1 + (1.0f - sd->u - sd->v) * f2;
}

KDEVICE float3 attribute_blend_float3(const ShadingPoint *sd, float3 f0, float3 f1, float3 f2,
                                      float3 *dx, float3 *dy)
{
  float ux = sd->du.dx, vx = sd->dv.dx, uy = sd->du.dy, vy = sd->dv.dy;
  /* The third weight is 1 - u - v, so it changes by minus the sum of the other two, which is why
     the f2 terms are subtracted. Three equal values thus give zero derivatives. */
  float wx = ux + vx, wy = uy + vy;
  float u = sd->u, v = sd->v, w = 1.0f - sd->u - sd->v;
  attribute_set_derivatives_float3(
      dx, dy,
      make_float3(ux * f0.x + vx * f1.x - wx * f2.x, ux * f0.y + vx * f1.y - wx * f2.y,
                  ux * f0.z + vx * f1.z - wx * f2.z),
      make_float3(uy * f0.x + vy * f1.x - wy * f2.x, uy * f0.y + vy * f1.y - wy * f2.y,
                  uy * f0.z + vy * f1.z - wy * f2.z));
  return make_float3(u * f0.x + v * f1.x + w * f2.x, u * f0.y + v * f1.y + w * f2.y,
                     u * f0.z + v * f1.z + w * f2.z);
}

KDEVICE float attribute_on_triangle_float(const KernelContext *kg, const ShadingPoint *sd,
                                          const AttributeLookup *lookup, float *dx, float *dy)
{
  int offset = lookup->offset;
  int prim = sd->primitive;
  /* One value for the whole triangle, hence no change across it. The offset is added to the same
     primitive number that indexes __tri_vindex, so it has to suit that numbering and not count
     from a mesh's own first triangle. */
  if (lookup->element == ELEMENT_FACE) {
    attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
    return kernel_fetch(kg, __attributes_float, offset + prim);
  }
  if (lookup->element == ELEMENT_VERTEX || lookup->element == ELEMENT_VERTEX_MOTION) {
    uint4 tri = kernel_fetch(kg, __tri_vindex, prim);
    return attribute_blend_float(sd,
                                 kernel_fetch(kg, __attributes_float, offset + (int)tri.x),
                                 kernel_fetch(kg, __attributes_float, offset + (int)tri.y),
                                 kernel_fetch(kg, __attributes_float, offset + (int)tri.z),
                                 dx,
                                 dy);
  }
  if (lookup->element == ELEMENT_CORNER) {
    /* Corner values are stored three to a triangle and not shared, so triangle 7 reads offset + 21
       to offset + 23, and two triangles can differ along a common edge. */
    int corner = offset + 3 * prim;
    return attribute_blend_float(sd,
                                 kernel_fetch(kg, __attributes_float, corner),
                                 kernel_fetch(kg, __attributes_float, corner + 1),
                                 kernel_fetch(kg, __attributes_float, corner + 2),
                                 dx,
                                 dy);
  }
  attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
  return 0.0f;
}

/* Colour bytes without any decoding; the fourth byte is not read. */
KDEVICE float3 attribute_byte_colour(uchar4 c)
{
  /* The bytes are packed with x lowest, so 1, 2, 3 become 0x030201 before the conversion. */
  return bytes_to_float3((uint)c.x | ((uint)c.y << 8) | ((uint)c.z << 16));
}

KDEVICE float3 attribute_on_triangle_float3(const KernelContext *kg, const ShadingPoint *sd,
                                            const AttributeLookup *lookup, float3 *dx,
                                            float3 *dy)
{
  int offset = lookup->offset;
  int prim = sd->primitive;
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if (lookup->element == ELEMENT_FACE) {
    attribute_set_derivatives_float3(dx, dy, zero, zero);
    return float4_xyz(kernel_fetch(kg, __attributes_float3, offset + prim));
  }
  if (lookup->element == ELEMENT_VERTEX || lookup->element == ELEMENT_VERTEX_MOTION) {
    uint4 tri = kernel_fetch(kg, __tri_vindex, prim);
    return attribute_blend_float3(
        sd,
        float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)tri.x)),
        float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)tri.y)),
        float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)tri.z)),
        dx,
        dy);
  }
  if (lookup->element == ELEMENT_CORNER) {
    int corner = offset + 3 * prim;
    return attribute_blend_float3(sd,
                                  float4_xyz(kernel_fetch(kg, __attributes_float3, corner)),
                                  float4_xyz(kernel_fetch(kg, __attributes_float3, corner + 1)),
                                  float4_xyz(kernel_fetch(kg, __attributes_float3, corner + 2)),
                                  dx,
                                  dy);
  }
  /* The corner numbering is that of ELEMENT_CORNER, but in the byte table, so here the offset
     counts uchar4 elements. The bytes become floats first, and the blend and its derivatives then
     work as for float3 rows. */
  if (lookup->element == ELEMENT_CORNER_BYTE) {
    int corner = offset + 3 * prim;
    return attribute_blend_float3(
        sd,
        attribute_byte_colour(kernel_fetch(kg, __attributes_uchar4, corner)),
        attribute_byte_colour(kernel_fetch(kg, __attributes_uchar4, corner + 1)),
        attribute_byte_colour(kernel_fetch(kg, __attributes_uchar4, corner + 2)),
        dx,
        dy);
  }
  attribute_set_derivatives_float3(dx, dy, zero, zero);
  return zero;
}

#ifndef __NO_HAIR__
/* Per curve, or per key blended along the segment by u; a key value
 * changes only along the strand, so its dy is 0. */
KDEVICE float attribute_on_curve_float(const KernelContext *kg, const ShadingPoint *sd,
                                       const AttributeLookup *lookup, float *dx, float *dy)
{
  if (lookup->element == ELEMENT_CURVE) {
    attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
    return kernel_fetch(kg, __attributes_float, lookup->offset + sd->primitive);
  }
  if (lookup->element == ELEMENT_CURVE_KEY || lookup->element == ELEMENT_CURVE_KEY_MOTION) {
    /* k0 and k1 are the keys at the two ends of the segment, reached at u = 0 and u = 1. Key
       values 2 and 6 at u = 0.25 give 1.5 + 1.5 = 3, and dx is du.dx times 4. */
    CurveSegment seg = curve_segment_of(kg, sd->primitive, sd->primitive_type);
    float f0 = kernel_fetch(kg, __attributes_float, lookup->offset + seg.k0);
    float f1 = kernel_fetch(kg, __attributes_float, lookup->offset + seg.k1);
    attribute_set_derivatives_float(dx, dy, sd->du.dx * (f1 - f0), 0.0f);
    return (1.0f - sd->u) * f0 + sd->u * f1;
  }
  attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
  return 0.0f;
}

KDEVICE float3 attribute_on_curve_float3(const KernelContext *kg, const ShadingPoint *sd,
                                         const AttributeLookup *lookup, float3 *dx, float3 *dy)
{
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if (lookup->element == ELEMENT_CURVE) {
    attribute_set_derivatives_float3(dx, dy, zero, zero);
    return float4_xyz(kernel_fetch(kg, __attributes_float3, lookup->offset + sd->primitive));
  }
  if (lookup->element == ELEMENT_CURVE_KEY || lookup->element == ELEMENT_CURVE_KEY_MOTION) {
    CurveSegment seg = curve_segment_of(kg, sd->primitive, sd->primitive_type);
    float3 f0 = float4_xyz(kernel_fetch(kg, __attributes_float3, lookup->offset + seg.k0));
    float3 f1 = float4_xyz(kernel_fetch(kg, __attributes_float3, lookup->offset + seg.k1));
    attribute_set_derivatives_float3(dx, dy, scale_float3(sub_float3(f1, f0), sd->du.dx), zero);
    return add_float3(scale_float3(f0, 1.0f - sd->u), scale_float3(f1, sd->u));
  }
  attribute_set_derivatives_float3(dx, dy, zero, zero);
  return zero;
}
#endif

/* Object space, then the volume's generated-coordinate map when the object
 * has one. */
KDEVICE float3 volume_texture_position(const KernelContext *kg, const ShadingPoint *sd, float3 P)
{
  AttributeLookup lookup = lookup_attribute(kg, sd, ATTR_STD_GENERATED_TRANSFORM);
  P = transform_point(&sd->world_to_object, P);
  /* An offset of -1 means that the object has no such map, and P stays in object space. The map
     expects object-space input, so it has to come after the transform above. */
  if (lookup.offset != -1) {
    Transform m = read_attribute_matrix(kg, sd, &lookup);
    P = transform_point(&m, P);
  }
  return P;
}

/* A voxel grid is an image in the slot the offset names, read at the
 * volume texture position; the shader's cubic setting overrides the
 * slot's interpolation. Grids have no screen-space derivatives. */
KDEVICE_OUTLINE float4 attribute_in_volume(const KernelContext *kg, const ShadingPoint *sd,
                                           const AttributeLookup *lookup)
{
  float3 q = volume_texture_position(kg, sd, sd->P);
  if (sd->flags & SHADER_FLAG_VOLUME_CUBIC) {
    return image_lookup_3d_interp(kg, lookup->offset, q.x, q.y, q.z, IMAGE_INTERPOLATION_CUBIC);
  }
  return image_lookup_3d(kg, lookup->offset, q.x, q.y, q.z);
}

/* The mean of the grid's three channels. */
KDEVICE float attribute_in_volume_float(const KernelContext *kg, const ShadingPoint *sd,
                                        const AttributeLookup *lookup, float *dx, float *dy)
{
  float4 c = attribute_in_volume(kg, sd, lookup);
  attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
  /* Channels 0.3, 0.6 and 0.9 give 0.6; the fourth channel does not count. */
  return (c.x + c.y + c.z) * 0.33333334f;
}

KDEVICE float3 attribute_in_volume_float3(const KernelContext *kg, const ShadingPoint *sd,
                                          const AttributeLookup *lookup, float3 *dx, float3 *dy)
{
  float4 c = attribute_in_volume(kg, sd, lookup);
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  attribute_set_derivatives_float3(dx, dy, zero, zero);
  return make_float3(c.x, c.y, c.z);
}

KDEVICE bool shading_point_on_patch(const KernelContext *kg, const ShadingPoint *sd)
{
  return triangle_has_patch(kg, sd->primitive);
}

/* Patch coordinates of the point from the triangle's corner coordinates,
 * and the chain rule from patch derivatives to screen ones. */
KDEVICE float2 patch_point_coordinates(const ShadingPoint *sd, const float2 uv[3], float2 *a,
                                       float2 *b)
{
  *a = sub_float2(uv[0], uv[2]);
  *b = sub_float2(uv[1], uv[2]);
  /* The barycentric rule written from corner 2, which makes a and b the change of the patch
     coordinate per unit of u and of v. Corners (0, 0), (1, 0) and (1, 1) give a = (-1, -1) and b =
     (0, -1), so u = 0.5, v = 0.25 lands on (0.5, 0.25). */
  return make_float2(uv[2].x + a->x * sd->u + b->x * sd->v, uv[2].y + a->y * sd->u + b->y * sd->v);
}

/* The change of one patch coordinate, x for axis 0 and y for axis 1, over a screen step in which u
   and v change by du and dv. */
KDEVICE float patch_screen_weight(float2 a, float2 b, float du, float dv, int axis)
{
  return axis == 0 ? a.x * du + b.x * dv : a.y * du + b.y * dv;
}

/* Bilinear over the patch's four values at a triangle corner's patch
 * coordinates; a polygon's patch has edge midpoints at corners 1 and 3. */
KDEVICE float patch_bilinear_float(float g0, float g1, float g2, float g3, float2 uv)
{
  /* The four values run around the patch: g0 and g1 lie along y = 0, g3 and g2 along y = 1. Values
     0, 1, 3, 2 at (0.5, 0.5) give a = 0.5, b = 2.5 and a result of 1.5. */
  float a = g0 + (g1 - g0) * uv.x;
  float b = g3 + (g2 - g3) * uv.x;
  return a + (b - a) * uv.y;
}

KDEVICE float3 patch_bilinear_float3(float3 g0, float3 g1, float3 g2, float3 g3, float2 uv)
{
  return make_float3(patch_bilinear_float(g0.x, g1.x, g2.x, g3.x, uv),
                     patch_bilinear_float(g0.y, g1.y, g2.y, g3.y, uv),
                     patch_bilinear_float(g0.z, g1.z, g2.z, g3.z, uv));
}

/* The patch number is used as a word index without a test, so the caller must first make sure that
   the triangle has a patch, as attribute_float_at_point does. */
KDEVICE float attribute_on_patch_float(const KernelContext *kg, const ShadingPoint *sd,
                                       const AttributeLookup *lookup, float *dx, float *dy)
{
  uint p = patch_of_triangle(kg, sd);
  int offset = lookup->offset;
  float2 uv[3];
  float g[4];
  int i;
  triangle_patch_uvs(kg, sd, uv);
#ifndef __NO_PATCH_EVAL__
  /* This bit sends the lookup to the limit surface whatever the element kind, with the attribute's
     elements as control points. In a build without patch evaluation the same attribute goes on to
     the corner values below. */
  if (lookup->flags & 2) {
    float2 a, b;
    float2 q = patch_point_coordinates(sd, uv, &a, &b);
    float ds, dt;
    float value = evaluate_patch_float(kg, sd, offset, p, q.x, q.y, &ds, &dt);
    /* ds and dt are per unit of patch coordinate, so each is multiplied by that coordinate's
       change on screen. With ds = 2, dt = 3 and changes of 0.01 and 0.02, the derivative is 0.02 +
       0.06 = 0.08. */
    attribute_set_derivatives_float(
        dx, dy,
        ds * patch_screen_weight(a, b, sd->du.dx, sd->dv.dx, 0) +
            dt * patch_screen_weight(a, b, sd->du.dx, sd->dv.dx, 1),
        ds * patch_screen_weight(a, b, sd->du.dy, sd->dv.dy, 0) +
            dt * patch_screen_weight(a, b, sd->du.dy, sd->dv.dy, 1));
    return value;
  }
#endif
  /* The index is that of the face recorded in the patch and not the triangle's own number, so the
     triangles diced from one patch share one value. */
  if (lookup->element == ELEMENT_FACE) {
    attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
    return kernel_fetch(kg, __attributes_float, offset + (int)patch_face_index(kg, p));
  }
  if (lookup->element == ELEMENT_VERTEX || lookup->element == ELEMENT_VERTEX_MOTION) {
    uint4 v = patch_vertex_indices(kg, p);
    g[0] = kernel_fetch(kg, __attributes_float, offset + (int)v.x);
    g[1] = kernel_fetch(kg, __attributes_float, offset + (int)v.y);
    g[2] = kernel_fetch(kg, __attributes_float, offset + (int)v.z);
    g[3] = kernel_fetch(kg, __attributes_float, offset + (int)v.w);
  }
  else if (lookup->element == ELEMENT_CORNER) {
    int c[4];
    patch_corner_indices(kg, p, c);
    for (i = 0; i < 4; i++) {
      g[i] = kernel_fetch(kg, __attributes_float, offset + c[i]);
    }
  }
  else {
    attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
    return 0.0f;
  }
  /* The values fetched for corners 1 and 3 belong to the neighbouring corners of the polygon,
     while the patch reaches only halfway there. With g[0] = 2 and g[1] = 6, corner 1 gets 4. g[0]
     must stay unchanged, as both lines use it. */
  if (patch_corner_count(kg, p) != 4u) {
    g[1] = (g[1] + g[0]) * 0.5f;
    g[3] = (g[3] + g[0]) * 0.5f;
  }
  /* The bilinear rule is applied at the triangle's three corners, not at the point itself, and the
     results are blended. The value is therefore linear across each diced triangle, and the
     derivatives are those of the linear blend. */
  return attribute_blend_float(sd, patch_bilinear_float(g[0], g[1], g[2], g[3], uv[0]),
                               patch_bilinear_float(g[0], g[1], g[2], g[3], uv[1]),
                               patch_bilinear_float(g[0], g[1], g[2], g[3], uv[2]), dx, dy);
}

KDEVICE float3 attribute_on_patch_float3(const KernelContext *kg, const ShadingPoint *sd,
                                         const AttributeLookup *lookup, float3 *dx, float3 *dy)
{
  uint p = patch_of_triangle(kg, sd);
  int offset = lookup->offset;
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  float2 uv[3];
  float3 g[4];
  int i;
  triangle_patch_uvs(kg, sd, uv);
#ifndef __NO_PATCH_EVAL__
  if (lookup->flags & 2) {
    float2 a, b;
    float2 q = patch_point_coordinates(sd, uv, &a, &b);
    float3 ds, dt;
    /* Bytes and float3 rows lie in separate tables, so the element kind has to pick the evaluator.
       Any kind other than ELEMENT_CORNER_BYTE is read as float3 rows. */
    float3 value = lookup->element == ELEMENT_CORNER_BYTE ?
                       evaluate_patch_byte_colour(kg, sd, offset, p, q.x, q.y, &ds, &dt) :
                       evaluate_patch_float3(kg, sd, offset, p, q.x, q.y, &ds, &dt);
    attribute_set_derivatives_float3(
        dx, dy,
        add_float3(scale_float3(ds, patch_screen_weight(a, b, sd->du.dx, sd->dv.dx, 0)),
                   scale_float3(dt, patch_screen_weight(a, b, sd->du.dx, sd->dv.dx, 1))),
        add_float3(scale_float3(ds, patch_screen_weight(a, b, sd->du.dy, sd->dv.dy, 0)),
                   scale_float3(dt, patch_screen_weight(a, b, sd->du.dy, sd->dv.dy, 1))));
    return value;
  }
#endif
  if (lookup->element == ELEMENT_FACE) {
    attribute_set_derivatives_float3(dx, dy, zero, zero);
    return float4_xyz(
        kernel_fetch(kg, __attributes_float3, offset + (int)patch_face_index(kg, p)));
  }
  if (lookup->element == ELEMENT_VERTEX || lookup->element == ELEMENT_VERTEX_MOTION) {
    uint4 v = patch_vertex_indices(kg, p);
    g[0] = float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)v.x));
    g[1] = float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)v.y));
    g[2] = float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)v.z));
    g[3] = float4_xyz(kernel_fetch(kg, __attributes_float3, offset + (int)v.w));
  }
  else if (lookup->element == ELEMENT_CORNER || lookup->element == ELEMENT_CORNER_BYTE) {
    int c[4];
    patch_corner_indices(kg, p, c);
    for (i = 0; i < 4; i++) {
      g[i] = lookup->element == ELEMENT_CORNER ?
                 float4_xyz(kernel_fetch(kg, __attributes_float3, offset + c[i])) :
                 attribute_byte_colour(kernel_fetch(kg, __attributes_uchar4, offset + c[i]));
    }
  }
  else {
    attribute_set_derivatives_float3(dx, dy, zero, zero);
    return zero;
  }
  /* By now byte colours are floats, so the averages are not rounded to whole bytes. */
  if (patch_corner_count(kg, p) != 4u) {
    g[1] = scale_float3(add_float3(g[1], g[0]), 0.5f);
    g[3] = scale_float3(add_float3(g[3], g[0]), 0.5f);
  }
  return attribute_blend_float3(sd, patch_bilinear_float3(g[0], g[1], g[2], g[3], uv[0]),
                                patch_bilinear_float3(g[0], g[1], g[2], g[3], uv[1]),
                                patch_bilinear_float3(g[0], g[1], g[2], g[3], uv[2]), dx, dy);
}

KDEVICE float attribute_float_at_point(const KernelContext *kg, const ShadingPoint *sd,
                                       const AttributeLookup *lookup, float *dx, float *dy)
{
  /* The primitive type is tested before the element kind, so a voxel attribute looked up at a
     triangle hit goes to a surface reader and does not reach the grid. */
  if (sd->primitive_type & PRIM_ALL_TRIANGLE) {
    return shading_point_on_patch(kg, sd) ? attribute_on_patch_float(kg, sd, lookup, dx, dy) :
                                            attribute_on_triangle_float(kg, sd, lookup, dx, dy);
  }
#ifndef __NO_HAIR__
  if (sd->primitive_type & PRIM_ALL_CURVE) {
    return attribute_on_curve_float(kg, sd, lookup, dx, dy);
  }
#endif
  if (sd->object != -1 && lookup->element == ELEMENT_VOXEL) {
    return attribute_in_volume_float(kg, sd, lookup, dx, dy);
  }
  attribute_set_derivatives_float(dx, dy, 0.0f, 0.0f);
  return 0.0f;
}

KDEVICE_OUTLINE float3 attribute_float3_at_point(const KernelContext *kg, const ShadingPoint *sd,
                                                 const AttributeLookup *lookup, float3 *dx,
                                                 float3 *dy)
{
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  /* Makes the same choices in the same order as attribute_float_at_point. A new primitive or
     element kind has to be added to both, or float and float3 lookups of one attribute would
     disagree. */
  if (sd->primitive_type & PRIM_ALL_TRIANGLE) {
    return shading_point_on_patch(kg, sd) ? attribute_on_patch_float3(kg, sd, lookup, dx, dy) :
                                            attribute_on_triangle_float3(kg, sd, lookup, dx, dy);
  }
#ifndef __NO_HAIR__
  if (sd->primitive_type & PRIM_ALL_CURVE) {
    return attribute_on_curve_float3(kg, sd, lookup, dx, dy);
  }
#endif
  if (sd->object != -1 && lookup->element == ELEMENT_VOXEL) {
    return attribute_in_volume_float3(kg, sd, lookup, dx, dy);
  }
  attribute_set_derivatives_float3(dx, dy, zero, zero);
  return zero;
}

KDEVICE float3 primitive_uv_coordinates(const KernelContext *kg, const ShadingPoint *sd)
{
  AttributeLookup lookup = lookup_attribute(kg, sd, ATTR_STD_UV);
  float3 uv;
  if (lookup.offset == -1) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  uv = attribute_float3_at_point(kg, sd, &lookup, 0, 0);
  /* Found coordinates get z = 1, and missing ones return all zeros above, so z tells a caller
     which case it has. */
  uv.z = 1.0f;
  return uv;
}

/* A tangent around the generated coordinates' z axis, turned into world
 * space like a normal and made perpendicular to N. */
KDEVICE float3 tangent_from_generated(const KernelContext *kg, const ShadingPoint *sd)
{
  AttributeLookup lookup;
  float3 g;
  float3 d;
  float3 c;
  if (sd->primitive_type & PRIM_ALL_CURVE) {
    return normalized(sd->dPdu);
  }
  lookup = lookup_attribute(kg, sd, ATTR_STD_GENERATED);
  if (lookup.offset == -1) {
    return normalized(sd->dPdu);
  }
  g = attribute_float3_at_point(kg, sd, &lookup, 0, 0);
  /* The offset from the axis at (0.5, 0.5), turned by a quarter turn. g = (1, 0.5, z) lies 0.5
     along x from the axis and gives (0, 0.5, 0), a direction running around it. */
  d = make_float3(-(g.y - 0.5f), g.x - 0.5f, 0.0f);
  d = normalized(transform_direction_by_transpose(&sd->world_to_object, d));
  /* The two cross products remove the part of d along N. With N = (0, 0, 1) and d = (0.6, 0, 0.8),
     c is (0, -1, 0) and the result (1, 0, 0). Since c has unit length and is perpendicular to N,
     the tangent has unit length whenever N has. */
  c = normalized(cross_float3(d, sd->N));
  return cross_float3(sd->N, c);
}

#endif /* KERNEL_GEOM_GEOM_PRIMITIVE_H */

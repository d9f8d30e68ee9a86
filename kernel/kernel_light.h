#ifndef KERNEL_KERNEL_LIGHT_H
#define KERNEL_KERNEL_LIGHT_H

/* Picking a light from the light distribution and sampling a point or a
 * direction on it, and the reverse: whether a ray hits a lamp, with the
 * density sampling would have given the same point. Densities are per unit
 * solid angle at the shading position. */

#include "kernel_background_light.h"
#include "kernel_montecarlo.h"
#include "geom/geom_object.h"
#include "geom/geom_triangle.h"
#include "svm/svm_types.h"
#include "kernel_types.h"

/* One sampled (or hit) light point. pdf 0 marks a sample to ignore. */
typedef struct LightSampleRecord {
  /* For distant lights and the background: the negated direction. */
  float3 P;
  float3 Ng;
  /* Unit direction from the shading position toward the light. */
  float3 D;
  /* KERNEL_FLT_MAX for distant lights and the background. */
  float t;
  float u;
  float v;
  float pdf;
  float eval_factor;
  int object;
  int primitive;
  uint shader;
  int lamp;
  int kind;
} LightSampleRecord;

KDEVICE float4 light_data_row(const KernelContext *kg, int record, int row)
{
  return kernel_fetch(kg, __light_data, record * LIGHT_DATA_ROWS + row);
}

KDEVICE float3 light_row_xyz(float4 row)
{
  return make_float3(row.y, row.z, row.w);
}

/* Binary search over the entries with the terminator; an entry owns its
 * lower cdf boundary, so a zero-weight entry is never picked. -1 for an
 * empty distribution. */
KDEVICE int pick_distribution_entry(const KernelContext *kg, float r)
{
  int n = kernel_data(kg).integrator.distribution_size;
  int first = 0;
  int count = n + 1;
  int index;
  if (n <= 0) {
    return -1;
  }
  while (count > 0) {
    int step = count >> 1;
    int mid = first + step;
    if (r >= kernel_fetch(kg, __light_distribution, mid).x) {
      first = mid + 1;
      count -= step + 1;
    }
    else {
      count = step;
    }
  }
  index = first - 1;
  return clamp_int(index, 0, n - 1);
}

KDEVICE bool lamp_bounce_limit_exceeded(const KernelContext *kg, int lamp, int bounce)
{
  return float_as_bits(light_data_row(kg, lamp, 4).x) < bounce;
}

KDEVICE int lamp_sample_count(const KernelContext *kg, int lamp)
{
  return float_as_bits(light_data_row(kg, lamp, 3).x);
}

/* Area density to solid angle; 0 when the light faces away. */
KDEVICE float lamp_area_to_solid_angle(float3 Ng, float3 I, float t)
{
  float c = dot_float3(Ng, I);
  return c > 0.0f ? (t * t) / c : 0.0f;
}

KDEVICE float mesh_light_triangle_pdf(const KernelContext *kg, float3 Ng, float3 I, float t)
{
  float c = dot_float3(Ng, I);
  if (c == 0.0f) {
    return 0.0f;
  }
  return t * t * kernel_data(kg).integrator.pdf_triangles / fabsf(c);
}

/* Smoothstep over the soft edge; inside the cone the factor is the cosine
 * to the axis itself. */
KDEVICE float spot_cone_factor(float4 row1, float4 row2, const LightSampleRecord *ls)
{
  float a = dot_float3(light_row_xyz(row2), ls->Ng);
  float cos_half = row1.w;
  float w = row2.x;
  float x;
  float s;
  if (!(a > cos_half)) {
    return 0.0f;
  }
  x = a - cos_half;
  if (x >= w || w == 0.0f) {
    return a;
  }
  s = x / w;
  return a * (3.0f * s * s - 2.0f * s * s * s);
}

/* A point of the unit disk perpendicular to N, uniform by area. */
KDEVICE float3 perpendicular_disk_sample(float3 N, float u, float v)
{
  float3 T;
  float3 B;
  float rho = sqrtf(v);
  float phi = M_2PI_FLOAT * u;
  orthonormal_frame(N, &T, &B);
  return add_float3(scale_float3(T, rho * cosf(phi)), scale_float3(B, rho * sinf(phi)));
}

KDEVICE float3 sample_distant_direction(float3 dir, float r, float u, float v)
{
  return normalized(add_float3(dir, scale_float3(perpendicular_disk_sample(dir, u, v), r)));
}

/* The disk of radius r through the centre facing P stands in for the
 * sphere. */
KDEVICE float3 sample_sphere_lamp_offset(float3 P, float3 centre, float r, float u, float v)
{
  return scale_float3(perpendicular_disk_sample(normalized(sub_float3(P, centre)), u, v), r);
}

/* Distance and unit direction from P to the record's point. */
KDEVICE void light_sample_set_direction(LightSampleRecord *ls, float3 P)
{
  float3 d = sub_float3(ls->P, P);
  ls->t = length_float3(d);
  ls->D = div_float3_scalar(d, ls->t);
}

/* Every lamp kind but triangles; the pick probability of a lamp is divided
 * out through eval_factor, that of the background multiplied into pdf. */
KDEVICE_OUTLINE void sample_one_lamp(const KernelContext *kg, int lamp, float rand_u, float rand_v,
                                     float3 P, LightSampleRecord *ls)
{
  float4 row0 = light_data_row(kg, lamp, 0);
  float4 row1 = light_data_row(kg, lamp, 1);
  int kind = float_as_bits(row0.x);
  float pick_inverse = kernel_data(kg).integrator.pdf_lights_inverse;

  ls->kind = kind;
  ls->object = -1;
  ls->primitive = -1;
  ls->lamp = lamp;
  ls->u = rand_u;
  ls->v = rand_v;
  ls->shader = float_as_uint(row1.x);

  if (kind == LIGHT_KIND_DISTANT) {
    float3 dir = light_row_xyz(row0);
    float r = row1.y;
    float3 d = r > 0.0f ? sample_distant_direction(dir, r, rand_u, rand_v) : dir;
    float c = dot_float3(dir, d);
    ls->P = d;
    ls->Ng = d;
    ls->D = neg_float3(d);
    ls->t = KERNEL_FLT_MAX;
    ls->pdf = row1.w / (c * c * c);
    ls->eval_factor = ls->pdf * pick_inverse;
  }
  else if (kind == LIGHT_KIND_BACKGROUND) {
    float pdf;
    float3 d = sample_background_direction(kg, P, rand_u, rand_v, &pdf);
    ls->D = d;
    ls->P = neg_float3(d);
    ls->Ng = ls->P;
    ls->t = KERNEL_FLT_MAX;
    ls->eval_factor = 1.0f;
    ls->pdf = pdf * kernel_data(kg).integrator.pdf_lights;
  }
  else if (kind == LIGHT_KIND_POINT || kind == LIGHT_KIND_SPOT) {
    float3 centre = light_row_xyz(row0);
    float r = row1.y;
    float inverse_area = row1.z;
    ls->P = centre;
    if (r > 0.0f) {
      ls->P = add_float3(centre, sample_sphere_lamp_offset(P, centre, r, rand_u, rand_v));
    }
    light_sample_set_direction(ls, P);
    ls->Ng = neg_float3(ls->D);
    ls->pdf = inverse_area;
    ls->eval_factor = inverse_area * M_1_4PI_FLOAT;
    if (kind == LIGHT_KIND_SPOT) {
      ls->eval_factor *= spot_cone_factor(row1, light_data_row(kg, lamp, 2), ls);
    }
    ls->pdf *= lamp_area_to_solid_angle(ls->Ng, neg_float3(ls->D), ls->t);
    ls->eval_factor *= pick_inverse;
  }
  else {
    float4 row2 = light_data_row(kg, lamp, 2);
    float3 N = light_row_xyz(light_data_row(kg, lamp, 3));
    ls->P = light_row_xyz(row0);
    ls->pdf = rectangle_solid_angle_sample(
        P, &ls->P, light_row_xyz(row1), light_row_xyz(row2), rand_u, rand_v, true);
    ls->Ng = N;
    light_sample_set_direction(ls, P);
    ls->eval_factor = row2.x * 0.25f;
    /* The lamp emits along N only. */
    if (dot_float3(ls->D, N) > 0.0f) {
      ls->pdf = 0.0f;
    }
    ls->eval_factor *= pick_inverse;
  }
}

KDEVICE bool lamp_ray_hit(const KernelContext *kg, int lamp, float3 P, float3 D, float t,
                          LightSampleRecord *ls)
{
  float4 row0 = light_data_row(kg, lamp, 0);
  float4 row1 = light_data_row(kg, lamp, 1);
  int kind = float_as_bits(row0.x);

  ls->kind = kind;
  ls->object = -1;
  ls->primitive = -1;
  ls->lamp = lamp;
  ls->u = 0.0f;
  ls->v = 0.0f;
  ls->shader = float_as_uint(row1.x);
  if ((ls->shader & SHADER_USE_MIS) == 0u) {
    return false;
  }

  if (kind == LIGHT_KIND_DISTANT) {
    float c;
    /* Only unbounded rays reach a distant lamp. */
    if (row1.y == 0.0f || t != KERNEL_FLT_MAX) {
      return false;
    }
    c = dot_float3(D, neg_float3(light_row_xyz(row0)));
    if (c < row1.z) {
      return false;
    }
    ls->P = neg_float3(D);
    ls->Ng = ls->P;
    ls->t = KERNEL_FLT_MAX;
    ls->D = D;
    ls->pdf = row1.w / (c * c * c);
    ls->eval_factor = ls->pdf;
    return true;
  }
  if (kind == LIGHT_KIND_POINT || kind == LIGHT_KIND_SPOT) {
    float inverse_area = row1.z;
    if (row1.y == 0.0f) {
      return false;
    }
    if (!intersect_ray_disk_toward_origin(P, D, t, light_row_xyz(row0), row1.y, &ls->P, &ls->t)) {
      return false;
    }
    ls->Ng = neg_float3(D);
    ls->D = D;
    ls->pdf = inverse_area;
    ls->eval_factor = inverse_area * M_1_4PI_FLOAT;
    if (kind == LIGHT_KIND_SPOT) {
      ls->eval_factor *= spot_cone_factor(row1, light_data_row(kg, lamp, 2), ls);
      if (ls->eval_factor == 0.0f) {
        return false;
      }
    }
    if (ls->t != KERNEL_FLT_MAX) {
      ls->pdf *= lamp_area_to_solid_angle(ls->Ng, neg_float3(D), ls->t);
    }
    return true;
  }
  if (kind == LIGHT_KIND_AREA) {
    float4 row2 = light_data_row(kg, lamp, 2);
    float3 N = light_row_xyz(light_data_row(kg, lamp, 3));
    float3 centre = light_row_xyz(row0);
    float3 edge_u = light_row_xyz(row1);
    float3 edge_v = light_row_xyz(row2);
    if (row2.x == 0.0f || dot_float3(D, N) >= 0.0f) {
      return false;
    }
    if (!intersect_ray_rectangle(P, D, 0.0f, t, centre, edge_u, edge_v, N, &ls->P, &ls->t)) {
      return false;
    }
    ls->D = D;
    ls->Ng = N;
    ls->pdf = rectangle_solid_angle_sample(P, &centre, edge_u, edge_v, 0.0f, 0.0f, false);
    ls->eval_factor = row2.x * 0.25f;
    return true;
  }
  return false;
}

/* The object's own transform, not its inverse transpose, carries the
 * normal too, as the light distribution measured areas that way. */
KDEVICE void mesh_light_sample_to_world(const KernelContext *kg, LightSampleRecord *ls, int object,
                                        float time)
{
  uint flag = kernel_fetch(kg, __object_flag, object);
  Transform tfm;
  if ((flag & OBJECT_FLAG_TRANSFORM_APPLIED) != 0u) {
    return;
  }
  tfm = object_transform_at_time(kg, object, time, 0);
  ls->P = transform_point(&tfm, ls->P);
  ls->Ng = normalized(transform_direction(&tfm, ls->Ng));
}

/* A point uniform by area on the triangle, in world space; D and pdf are
 * left to the caller. */
KDEVICE void sample_mesh_light_triangle(const KernelContext *kg, int primitive, int object,
                                        float rand_u, float rand_v, float time,
                                        LightSampleRecord *ls)
{
  float3 V[3];
  float s = sqrtf(rand_u);
  float bu = 1.0f - s;
  float bv = s * rand_v;
  uint flag = kernel_fetch(kg, __object_flag, object);
  triangle_vertices(kg, primitive, V);
  ls->P = triangle_interpolate(V[0], V[1], V[2], bu, bv);
  ls->Ng = triangle_normal_of_corners(V, (flag & OBJECT_FLAG_NEGATIVE_SCALE_APPLIED) != 0u);
  ls->u = bu;
  ls->v = bv;
  ls->object = object;
  ls->primitive = primitive;
  ls->shader = kernel_fetch(kg, __tri_shader, primitive) | SHADER_USE_MIS;
  ls->lamp = -1;
  ls->t = 0.0f;
  ls->kind = LIGHT_KIND_TRIANGLE;
  ls->eval_factor = 1.0f;
  mesh_light_sample_to_world(kg, ls, object, time);
}

/* Picks one entry of the light distribution with rand_pick and samples it
 * with rand_u, rand_v. Lamps above their bounce limit and an empty
 * distribution give pdf 0. */
KDEVICE_OUTLINE void sample_light(const KernelContext *kg, float rand_pick, float rand_u,
                                  float rand_v, float time, float3 P, int bounce,
                                  LightSampleRecord *ls)
{
  int index = pick_distribution_entry(kg, rand_pick);
  float4 entry;
  int primitive;
  if (index < 0) {
    ls->pdf = 0.0f;
    return;
  }
  entry = kernel_fetch(kg, __light_distribution, index);
  primitive = float_as_bits(entry.y);
  if (primitive >= 0) {
    sample_mesh_light_triangle(kg, primitive, float_as_bits(entry.w), rand_u, rand_v, time, ls);
    light_sample_set_direction(ls, P);
    /* Triangles emit on both sides. */
    ls->pdf = mesh_light_triangle_pdf(kg, ls->Ng, neg_float3(ls->D), ls->t);
    ls->shader |= float_as_uint(entry.z);
    return;
  }
  if (lamp_bounce_limit_exceeded(kg, ~primitive, bounce)) {
    ls->pdf = 0.0f;
    return;
  }
  sample_one_lamp(kg, ~primitive, rand_u, rand_v, P, ls);
}

#endif /* KERNEL_KERNEL_LIGHT_H */

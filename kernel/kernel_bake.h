#ifndef KERNEL_KERNEL_BAKE_H
#define KERNEL_KERNEL_BAKE_H

/* One sample of one bake point (a lightmap texel on a triangle), folded
 * into the point's output: a sum for the normal and UV kinds, a running
 * mean and sum of squared deviations (Welford) for every other kind. */

#include "kernel_context.h"
#include "kernel_math.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_setup.h"
#include "kernel_setup_sample.h"
#include "kernel_shader.h"
#include "kernel_shading_point.h"
#include "closure/closure_point.h"
#include "geom/geom_object.h"
#include "geom/geom_primitive.h"
#include "geom/geom_triangle.h"
#include "kernel_bake_light.h"

/* The evaluation kinds of the bake (0 and 1 are displacement and
 * background). */
#define BAKE_KIND_NORMAL 3
#define BAKE_KIND_UV 4
#define BAKE_KIND_EMISSION 9
#define BAKE_KIND_AO 10
#define BAKE_KIND_COMBINED 11
#define BAKE_KIND_SHADOW 12
#define BAKE_KIND_DIFFUSE 13
#define BAKE_KIND_GLOSSY 14
#define BAKE_KIND_TRANSMISSION 15
#define BAKE_KIND_SUBSURFACE 16
#define BAKE_KIND_ENVIRONMENT 17
/* The share of fixed directions in which the point sees the back of a
 * surface nearer than the reach the input's dudx carries: a lightmap
 * texel whose point lies inside or behind closed geometry. */
#define BAKE_KIND_BACK_FACES 18

/* The normal, UV and back-face kinds take one sample and keep a plain
 * sum. */
KDEVICE bool is_antialiased_eval_type(int kind)
{
  return (uint)(kind - 3) > 1u && kind != BAKE_KIND_BACK_FACES;
}

/* Whether a ray meets the back of an opaque surface at its hit: the
 * world-space geometric normal as the shading point would have it (before
 * any flip towards the ray) against the ray. Surfaces that let shadows
 * through let light through and close nothing. */
KDEVICE bool bake_hit_is_opaque_back(const KernelContext *kg, const HitRecord *isect, float3 D)
{
  float3 P;
  float3 Ng;
  int shader;
  int object = isect->object != -1 ? isect->object :
                                     (int)kernel_fetch(kg, __prim_object, isect->prim);
  int prim = (int)kernel_fetch(kg, __prim_index, isect->prim);
  triangle_point_and_normal(kg, object, prim, isect->u, isect->v, &P, &Ng, &shader);
  if (shader_flag_word(kg, shader) & SHADER_FLAG_TRANSPARENT_SHADOW) {
    return false;
  }
  if ((kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_TRANSFORM_APPLIED) == 0u) {
    Transform world_to_object;
    object_transform_at_time(kg, object, 0.5f, &world_to_object);
    Ng = normalized(transform_direction_by_transpose(&world_to_object, Ng));
  }
  return dot_float3(Ng, D) > 0.0f;
}

/* Sixteen directions over the hemisphere about Ng, from a 4 x 4 grid of
 * tangent offsets (no sampler, no trigonometry: the same rays on every
 * build). Rays that hit the back of an opaque surface within reach count.
 * P and
 * Ng are in world space. */
KDEVICE float bake_back_face_share(const KernelContext *kg, float3 P, float3 Ng, float reach)
{
  float3 T;
  float3 B;
  int back = 0;
  int i;
  if (!(reach > 0.0f)) {
    return 0.0f;
  }
  orthonormal_frame(Ng, &T, &B);
  for (i = 0; i < 16; i++) {
    float x = 0.4f * (float)(i % 4) - 0.6f;
    float y = 0.4f * (float)(i / 4) - 0.6f;
    float z = sqrtf(1.0f - x * x - y * y);
    KernelRay ray;
    HitRecord isect;
    ray.P = offset_ray_origin(P, Ng);
    ray.D = make_float3(x * T.x + y * B.x + z * Ng.x, x * T.y + y * B.y + z * Ng.y,
                        x * T.z + y * B.z + z * Ng.z);
    ray.t = reach;
    ray.time = 0.5f;
    zero_differential3(&ray.dP);
    zero_differential3(&ray.dD);
    /* The nearest hit: the opaque-shadow mask alone asks for any hit,
     * which may lie behind a nearer front face. */
    if (intersect_closest_hit(kg, &ray, RAY_VIS_SHADOW, &isect, 0, 0.0f, 0.0f) &&
        bake_hit_is_opaque_back(kg, &isect, ray.D)) {
      back++;
    }
  }
  return (float)back * (1.0f / 16.0f);
}

/* a folded into [0, b], mirrored in every other period, so that jitter
 * near an edge stays inside instead of piling up on it. A quotient whose
 * integer conversion would fail (2^31 or more, infinite, not a number)
 * gives 0. */
KDEVICE float triangle_wave(float a, float b)
{
  float q = a / b;
  int f;
  float r;
  if (!(fabsf(q) < 2147483648.0f)) {
    return 0.0f;
  }
  f = (int)q;
  if (q < 0.0f && (float)f != q) {
    f -= 1;
  }
  r = q - (float)f;
  if (f & 1) {
    r = 1.0f - r;
  }
  return r * b;
}

/* The weight of the closure class a light kind divides by. */
KDEVICE float3 closure_class_weight(const KernelContext *kg, const ShadingPoint *sd, int kind)
{
  switch (kind) {
    case BAKE_KIND_DIFFUSE:
      return shading_point_diffuse_color(kg, sd);
    case BAKE_KIND_GLOSSY:
      return shading_point_glossy_color(kg, sd);
    case BAKE_KIND_TRANSMISSION:
      return shading_point_transmission_color(kg, sd);
    case BAKE_KIND_SUBSURFACE:
      return shading_point_subsurface_color(kg, sd);
    default:
      return make_float3(0.0f, 0.0f, 0.0f);
  }
}

/* A class's light divided by its colour, or the colour alone. */
KDEVICE float3 evaluate_bake_light_pass(const KernelContext *kg, ShadingPoint *sd,
                                        const SampleHash *hash, BounceState *state, float3 direct,
                                        float3 indirect, int kind, int filter)
{
  float3 c;
  float3 out = make_float3(0.0f, 0.0f, 0.0f);
  bool light = (filter & (BAKE_FILTER_DIRECT | BAKE_FILTER_INDIRECT)) != 0;
  if ((filter & BAKE_FILTER_COLOR) && light) {
    c = make_float3(1.0f, 1.0f, 1.0f);
  }
  else if (filter & BAKE_FILTER_COLOR) {
    evaluate_surface_shader(kg, sd, hash, state, 0.0f, 0);
    return closure_class_weight(kg, sd, kind);
  }
  else {
    shader_clear_closures(sd);
    sd->closure_pick = 0.0f;
    run_shader_nodes(kg, sd, state, PROGRAM_SURFACE, 0);
    if (sd->flags & SHADING_FLAG_NEEDS_LCG)
      sd->lcg_state = ((uint)state->dimension_base + *hash) * 1103515245u -
                      (uint)state->sample_index * 1228033449u + 12345u;
    c = closure_class_weight(kg, sd, kind);
  }
  if (filter & BAKE_FILTER_DIRECT)
    out = divide_color_even(direct, c);
  if (filter & BAKE_FILTER_INDIRECT)
    out = add_float3(out, divide_color_even(indirect, c));
  return out;
}

/* Kind 11 with a partial filter: the chosen classes and the emission,
 * unclamped. */
KDEVICE float3 bake_combined_components(const RadianceAccumulator *L, int filter)
{
  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  const int classes[4] = {LIGHT_DIFFUSE, LIGHT_GLOSSY, LIGHT_TRANSMISSION, LIGHT_SUBSURFACE};
  const int bits[4] = {0x8, 0x10, 0x20, 0x40};
  for (int i = 0; i < 4; i++) {
    if (!(filter & bits[i]))
      continue;
    if (filter & BAKE_FILTER_DIRECT)
      sum = add_float3(sum, L->class_direct[classes[i]]);
    if (filter & BAKE_FILTER_INDIRECT)
      sum = add_float3(sum, L->class_indirect[classes[i]]);
  }
  if (filter & BAKE_FILTER_EMISSION)
    sum = add_float3(sum, L->primary);
  return sum;
}

/* The path state of every shader run of the bake's kinds: all zero. */
KDEVICE void bake_zero_state(BounceState *state)
{
  uchar *bytes = (uchar *)state;
  uint n;
  for (n = 0u; n < (uint)sizeof(BounceState); n++) {
    bytes[n] = 0;
  }
}

/* The background seen along d from the origin. */
KDEVICE float3 bake_background(const KernelContext *kg, ShadingPoint *sd, const BounceState *state,
                               float3 d)
{
  /* A ray along d from the origin, without differentials. */
  KernelRay ray;
  ray.P = make_float3(0.0f, 0.0f, 0.0f);
  ray.D = d;
  ray.t = 0.0f;
  ray.time = 0.5f;
  zero_differential3(&ray.dP);
  zero_differential3(&ray.dD);
  setup_shading_point_for_background(kg, sd, &ray);
  return evaluate_background_shader(kg, sd, state, 0);
}

/* The direction from the origin to P; a point at the origin has none and
 * takes the z axis, so that no sample turns into a NaN. */
KDEVICE float3 bake_direction_of(float3 P)
{
  float len = length_float3(P);
  if (len == 0.0f) {
    return make_float3(0.0f, 0.0f, 1.0f);
  }
  return scale_float3(P, 1.0f / len);
}

/* Sample number sample of one point into its output: the normal and UV
 * kinds add (value, 1) to their one record; the others update the running
 * mean of (value, 1) and its sum of squared deviations (Welford), which
 * the device feeds in sample order. */
KDEVICE void bake_fold_sample(KGLOBAL float4 *output, int i, int kind, float3 value, int sample)
{
  if (!is_antialiased_eval_type(kind)) {
    float4 sum = output[i];
    sum.x += value.x;
    sum.y += value.y;
    sum.z += value.z;
    sum.w += 1.0f;
    output[i] = sum;
  }
  else {
    float4 x = make_float4(value.x, value.y, value.z, 1.0f);
    float r = 1.0f / (float)(sample + 1);
    float4 mean = output[2 * i];
    float4 m2 = output[2 * i + 1];
    float4 mean_new;
    mean_new.x = (x.x - mean.x) * r + mean.x;
    mean_new.y = (x.y - mean.y) * r + mean.y;
    mean_new.z = (x.z - mean.z) * r + mean.z;
    mean_new.w = (x.w - mean.w) * r + mean.w;
    m2.x = (x.x - mean.x) * (x.x - mean_new.x) + m2.x;
    m2.y = (x.y - mean.y) * (x.y - mean_new.y) + m2.y;
    m2.z = (x.z - mean.z) * (x.z - mean_new.z) + m2.z;
    m2.w = (x.w - mean.w) * (x.w - mean_new.w) + m2.w;
    output[2 * i] = mean_new;
    output[2 * i + 1] = m2;
  }
}

/* The noise of a texel's mean from its two halves: the even and the odd
 * samples. Their scatter shows the real error of a stratified mean, which
 * the sum of squared deviations (that of independent samples) overstates.
 * The fourth component of the deviation record (zero in Welford's sum,
 * whose fourth input is always 1) carries the even samples' sum of the
 * colour's mean minus the odd ones'; after the last sample it becomes the
 * variance of the mean from the two half means, times s (s - 1) like the
 * other components, which the bake manager divides by. */
KDEVICE void bake_fold_halves(KGLOBAL float4 *output, int i, float3 value, int sample, int count)
{
  float4 m2 = output[2 * i + 1];
  float v = (value.x + value.y + value.z) * (1.0f / 3.0f);
  float d = (sample & 1) ? m2.w - v : m2.w + v;
  if (sample == count - 1) {
    if (count >= 2) {
      float4 mean = output[2 * i];
      float total = (mean.x + mean.y + mean.z) * (1.0f / 3.0f) * (float)count;
      float n_even = (float)((count + 1) / 2);
      float n_odd = (float)(count / 2);
      float e = 0.5f * (total + d) / n_even - 0.5f * (total - d) / n_odd;
      float var = e * e / ((float)count * (1.0f / n_even + 1.0f / n_odd));
      d = var * (float)count * (float)(count - 1);
    }
    else {
      d = 0.0f;
    }
  }
  m2.w = d;
  output[2 * i + 1] = m2;
}

KDEVICE_OUTLINE void evaluate_bake_input(KernelContext *kg, KGLOBAL uint4 *input,
                                         KGLOBAL float4 *output, int kind, int filter, int i,
                                         int offset, int sample)
{
  uint4 in0 = input[2 * i];
  uint4 in1 = input[2 * i + 1];
  int object = (int)in0.x;
  int prim = (int)in0.y;
  float u = uint_as_float(in0.z);
  float v = uint_as_float(in0.w);
  float dudx = uint_as_float(in1.x);
  float dudy = uint_as_float(in1.y);
  float dvdx = uint_as_float(in1.z);
  float dvdy = uint_as_float(in1.w);
  SampleHash hash;
  float3 P, Ng, value;
  int shader;
  ShadingPoint sd;
  BounceState zero_state;
  RadianceAccumulator L;

  if (prim == -1) {
    return;
  }

  hash = multi_jitter_hash((uint)(offset + i), (uint)kernel_data(kg).integrator.seed);

  /* Sample 0 evaluates the exact point. */
  if (sample > 0) {
    float fx, fy, w;
    sample_2d(kg, &hash, sample, kernel_data(kg).integrator.aa_samples, 0, &fx, &fy);
    u = triangle_wave(u + dudx * (fx - 0.5f) + dudy * (fy - 0.5f), 1.0f);
    /* At u = 1 the range left for v is empty; the fold would divide by
     * zero and the NaN would stay in the texel's mean for good. */
    w = 1.0f - u;
    v = w > 0.0f ? triangle_wave(v + dvdx * (fx - 0.5f) + dvdy * (fy - 0.5f), w) : 0.0f;
  }

  triangle_point_and_normal(kg, object, prim, u, v, &P, &Ng, &shader);
  setup_shading_point_from_sample(
      kg, &sd, P, Ng, Ng, Ng, shader, object, prim, u, v, 1.0f, 0.5f,
      (kernel_fetch(kg, __object_flag, object) & OBJECT_FLAG_TRANSFORM_APPLIED) == 0u);
  sd.I = sd.N;
  if (kind == BAKE_KIND_BACK_FACES) {
    value = make_float3(bake_back_face_share(kg, sd.P, sd.Ng, dudx), 0.0f, 0.0f);
    bake_fold_sample(output, i, kind, value, sample);
    return;
  }
  sd.dP.dx = add_float3(scale_float3(sd.dPdu, dudx), scale_float3(sd.dPdv, dvdx));
  sd.dP.dy = add_float3(scale_float3(sd.dPdu, dudy), scale_float3(sd.dPdv, dvdy));
  sd.du.dx = dudx;
  sd.du.dy = dudy;
  sd.dv.dx = dvdx;
  sd.dv.dy = dvdy;
  /* Only the kinds that run a shader of their own read it. */
  if (kind != BAKE_KIND_COMBINED && kind != BAKE_KIND_AO && kind != BAKE_KIND_SHADOW) {
    bake_zero_state(&zero_state);
  }

  /* Every field starts at zero (the integration clears its own): the AO
   * and shadow kinds read theirs whatever the film keeps. */
  if (filter & ~BAKE_FILTER_COLOR) {
    /* Without AO in the scene the AO ray adds its colour, zero, to the
     * light, and the occlusion that only the AO kind reads: an unlimited
     * ray per sample for nothing. Its dimensions are its own, so skipping
     * it moves no other sample. */
    int point_filter = filter;
    if (kind != BAKE_KIND_AO && !kernel_data(kg).integrator.use_ambient_occlusion)
      point_filter |= BAKE_FILTER_AO_ONLY_IF_LIT;
    integrate_bake_point(kg, &sd, &L, &hash, point_filter, sample);
  }
  else {
    radiance_reset(&L, kernel_data(kg).film.use_light_pass);
  }

  switch (kind) {
    case BAKE_KIND_NORMAL:
      /* A bump program bends N. */
      if (sd.flags & SHADER_FLAG_HAS_BUMP) {
        evaluate_surface_shader(kg, &sd, &hash, &zero_state, 0.0f, 0);
      }
      value = add_float3(scale_float3(sd.N, 0.5f), make_float3(0.5f, 0.5f, 0.5f));
      break;
    case BAKE_KIND_UV:
      value = primitive_uv_coordinates(kg, &sd);
      break;
    case BAKE_KIND_EMISSION:
      evaluate_surface_shader(kg, &sd, &hash, &zero_state, 0.0f, 0);
      value = shading_point_emission(kg, &sd);
      break;
    case BAKE_KIND_ENVIRONMENT:
      value = bake_background(kg, &sd, &zero_state, bake_direction_of(P));
      break;
    case BAKE_KIND_AO:
      value = L.occlusion;
      break;
    case BAKE_KIND_COMBINED:
      /* The integration has split its late light already; L holds none. */
      value = (filter & 0x1FB) == 0x1FB ? radiance_clamp_split_total(kg, &L) :
                                          bake_combined_components(&L, filter);
      break;
    case BAKE_KIND_SHADOW:
      value = make_float3(L.shadow_sum.x, L.shadow_sum.y, L.shadow_sum.z);
      break;
    case BAKE_KIND_DIFFUSE:
    case BAKE_KIND_GLOSSY:
    case BAKE_KIND_TRANSMISSION:
    case BAKE_KIND_SUBSURFACE: {
      int c = kind == BAKE_KIND_DIFFUSE  ? LIGHT_DIFFUSE :
              kind == BAKE_KIND_GLOSSY   ? LIGHT_GLOSSY :
              kind == BAKE_KIND_TRANSMISSION ? LIGHT_TRANSMISSION :
                                           LIGHT_SUBSURFACE;
      value = evaluate_bake_light_pass(
          kg, &sd, &hash, &zero_state, L.class_direct[c], L.class_indirect[c], kind, filter);
      break;
    }
    default:
      value = bake_direction_of(P);
      break;
  }

  bake_fold_sample(output, i, kind, value, sample);
  if (is_antialiased_eval_type(kind)) {
    bake_fold_halves(output, i, value, sample, kernel_data(kg).integrator.aa_samples);
  }
}

#endif /* KERNEL_KERNEL_BAKE_H */

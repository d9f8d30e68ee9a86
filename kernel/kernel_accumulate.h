#ifndef KERNEL_KERNEL_ACCUMULATE_H
#define KERNEL_KERNEL_ACCUMULATE_H

/* The light of one sample. With light passes on it is kept apart by light
 * class and by bounce (camera hits, the first bounce, later bounces) so the
 * passes can be written at the end; otherwise everything is one sum in
 * primary. Bounce numbers are BounceState.bounces at the time of a call. */

#include "kernel_eval_sums.h"
#include "kernel_shading_point.h"

typedef enum LightClass {
  LIGHT_DIFFUSE = 0,
  LIGHT_GLOSSY = 1,
  LIGHT_TRANSMISSION = 2,
  LIGHT_SUBSURFACE = 3,
  LIGHT_VOLUME = 4,
  LIGHT_CLASS_COUNT = 5
} LightClass;

typedef struct RadianceAccumulator {
  int split_by_class;
  /* Without the split the whole sample; with it light seen before the
   * first bounce. */
  float3 primary;
  float3 environment;
  float3 occlusion;
  /* Bounce 2 and later; after the split its ratio to bounce_weight. */
  float3 late_light;
  float3 bounce_weight;
  /* Bounce 1; after the split its ratio to bounce_weight. */
  float3 first_bounce_light;
  float3 surface_color[LIGHT_CLASS_COUNT];
  float3 class_direct[LIGHT_CLASS_COUNT];
  float3 class_indirect[LIGHT_CLASS_COUNT];
  float3 class_weight[LIGHT_CLASS_COUNT];
  /* x, y, z: shadowed lamp light before the first bounce. */
  float4 shadow_sum;
  float mist_visibility;
} RadianceAccumulator;

/* The eval slot of each light class. */
KDEVICE int light_class_eval_slot(int c)
{
  return c == LIGHT_DIFFUSE        ? EVAL_DIFFUSE
         : c == LIGHT_GLOSSY       ? EVAL_GLOSSY
         : c == LIGHT_TRANSMISSION ? EVAL_TRANSMISSION
         : c == LIGHT_SUBSURFACE   ? EVAL_SUBSURFACE
                                   : EVAL_VOLUME;
}

/* Every field is cleared, with or without the split: the bake reads
 * occlusion and shadow_sum of any accumulator. */
KDEVICE void radiance_reset(RadianceAccumulator *L, int split)
{
  float3 z = make_float3(0.0f, 0.0f, 0.0f);
  L->split_by_class = split;
  L->primary = z;
  L->environment = z;
  L->occlusion = z;
  L->late_light = z;
  L->bounce_weight = z;
  L->first_bounce_light = z;
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
    L->surface_color[c] = z;
    L->class_direct[c] = z;
    L->class_indirect[c] = z;
    L->class_weight[c] = z;
  }
  L->shadow_sum = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  L->mist_visibility = 0.0f;
}

/* Throughput after a closure or phase sample of the given pdf (non-zero;
 * the caller ends the path on 0). The first non-transparent bounce with
 * the split records the class weights. */
KDEVICE void radiance_apply_bounce(RadianceAccumulator *L, float3 *throughput,
                                   const ClosureEvalSums *eval, float pdf, int bounce, int label)
{
  float k = 1.0f / pdf;
  if (!L->split_by_class) {
    *throughput = mul_float3(*throughput, scale_float3(eval->value[EVAL_DIFFUSE], k));
    return;
  }
  if (bounce != 0 || (label & LABEL_TRANSPARENT)) {
    float3 sum = add_float3(
        add_float3(add_float3(add_float3(add_float3(eval->value[EVAL_DIFFUSE],
                                                    eval->value[EVAL_GLOSSY]),
                                         eval->value[EVAL_TRANSMISSION]),
                              eval->value[EVAL_TRANSPARENT]),
                   eval->value[EVAL_SUBSURFACE]),
        eval->value[EVAL_VOLUME]);
    *throughput = mul_float3(*throughput, scale_float3(sum, k));
    return;
  }
  float3 t = scale_float3(*throughput, k);
  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
    L->class_weight[c] = mul_float3(eval->value[light_class_eval_slot(c)], t);
    sum = add_float3(sum, L->class_weight[c]);
  }
  *throughput = sum;
  L->bounce_weight = sum;
}

KDEVICE void radiance_add_emission(RadianceAccumulator *L, float3 throughput, float3 value,
                                   int bounce)
{
  float3 c = mul_float3(throughput, value);
  if (!L->split_by_class || bounce == 0)
    L->primary = add_float3(L->primary, c);
  else if (bounce == 1)
    L->first_bounce_light = add_float3(L->first_bounce_light, c);
  else
    L->late_light = add_float3(L->late_light, c);
}

KDEVICE void radiance_add_environment(RadianceAccumulator *L, float3 throughput, float3 value,
                                      int bounce)
{
  float3 c = mul_float3(throughput, value);
  if (!L->split_by_class)
    L->primary = add_float3(L->primary, c);
  else if (bounce == 0)
    L->environment = add_float3(L->environment, c);
  else if (bounce == 1)
    L->first_bounce_light = add_float3(L->first_bounce_light, c);
  else
    L->late_light = add_float3(L->late_light, c);
}

KDEVICE void radiance_add_occlusion(RadianceAccumulator *L, float3 throughput, float3 alpha,
                                    float3 ao_color, float3 visibility, int bounce)
{
  float3 c = mul_float3(mul_float3(throughput, ao_color), visibility);
  if (!L->split_by_class) {
    L->primary = add_float3(L->primary, c);
  }
  else if (bounce == 0) {
    L->class_direct[LIGHT_DIFFUSE] = add_float3(L->class_direct[LIGHT_DIFFUSE], c);
    L->occlusion =
        add_float3(L->occlusion, mul_float3(mul_float3(alpha, throughput), visibility));
  }
  else {
    L->late_light = add_float3(L->late_light, c);
  }
}

/* One shadowed light connection; the shadow pass sums only lamps. */
KDEVICE void radiance_add_light(RadianceAccumulator *L, float3 throughput,
                                const ClosureEvalSums *eval, float3 shadow, float shadow_factor,
                                int bounce, bool is_lamp)
{
  if (!L->split_by_class) {
    L->primary =
        add_float3(L->primary, mul_float3(shadow, mul_float3(throughput, eval->value[EVAL_DIFFUSE])));
    return;
  }
  if (bounce == 0) {
    for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
      L->class_direct[c] = add_float3(
          L->class_direct[c],
          mul_float3(shadow, mul_float3(throughput, eval->value[light_class_eval_slot(c)])));
    }
    if (is_lamp) {
      L->shadow_sum.x += shadow.x * shadow_factor;
      L->shadow_sum.y += shadow.y * shadow_factor;
      L->shadow_sum.z += shadow.z * shadow_factor;
    }
    return;
  }
  /* The transparent slot carries no light. */
  float3 sum = add_float3(add_float3(add_float3(add_float3(eval->value[EVAL_DIFFUSE],
                                                           eval->value[EVAL_GLOSSY]),
                                                eval->value[EVAL_TRANSMISSION]),
                                     eval->value[EVAL_SUBSURFACE]),
                          eval->value[EVAL_VOLUME]);
  L->late_light = add_float3(L->late_light, mul_float3(shadow, mul_float3(throughput, sum)));
}

/* Per channel a / b, 0 where b is 0. */
KDEVICE float3 radiance_ratio(float3 a, float3 b)
{
  return make_float3(b.x != 0.0f ? a.x / b.x : 0.0f,
                     b.y != 0.0f ? a.y / b.y : 0.0f,
                     b.z != 0.0f ? a.z / b.z : 0.0f);
}

/* Hands the first-bounce and later light to the classes of the first
 * bounce, in proportion to their weights. */
KDEVICE void radiance_split_late_light(RadianceAccumulator *L)
{
  if (!L->split_by_class)
    return;
  float3 r1 = radiance_ratio(L->first_bounce_light, L->bounce_weight);
  L->first_bounce_light = r1;
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    L->class_direct[c] = add_float3(L->class_direct[c], mul_float3(L->class_weight[c], r1));
  float3 r2 = radiance_ratio(L->late_light, L->bounce_weight);
  L->late_light = r2;
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    L->class_indirect[c] = add_float3(L->class_indirect[c], mul_float3(L->class_weight[c], r2));
}

KDEVICE void radiance_clear_late_light(RadianceAccumulator *L)
{
  if (!L->split_by_class)
    return;
  float3 z = make_float3(0.0f, 0.0f, 0.0f);
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    L->class_weight[c] = z;
  L->first_bounce_light = z;
  L->late_light = z;
}

KDEVICE void radiance_copy_late_light(RadianceAccumulator *dst, const RadianceAccumulator *src)
{
  if (!dst->split_by_class)
    return;
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    dst->class_weight[c] = src->class_weight[c];
  dst->first_bounce_light = src->first_bounce_light;
  dst->late_light = src->late_light;
}

/* Adds 1/count of a branch's finished sums. */
KDEVICE void radiance_add_scaled_sample(RadianceAccumulator *L, const RadianceAccumulator *sample,
                                        int count)
{
  float w = 1.0f / (float)count;
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
    L->class_direct[c] = add_float3(L->class_direct[c], scale_float3(sample->class_direct[c], w));
    L->class_indirect[c] =
        add_float3(L->class_indirect[c], scale_float3(sample->class_indirect[c], w));
  }
  L->primary = add_float3(L->primary, scale_float3(sample->primary, w));
  L->environment = add_float3(L->environment, scale_float3(sample->environment, w));
  L->occlusion = add_float3(L->occlusion, scale_float3(sample->occlusion, w));
  L->shadow_sum.x += sample->shadow_sum.x * w;
  L->shadow_sum.y += sample->shadow_sum.y * w;
  L->shadow_sum.z += sample->shadow_sum.z * w;
  L->shadow_sum.w += sample->shadow_sum.w * w;
  L->mist_visibility += sample->mist_visibility * w;
}

KDEVICE bool radiance_is_finite_sum(float s)
{
  /* NaN fails the first test, infinity the second. */
  return s == s && s - s == 0.0f;
}

KDEVICE float abs_sum_float3(float3 v)
{
  return fabsf(v.x) + fabsf(v.y) + fabsf(v.z);
}

/* The radiance of a sample whose late light the classes hold already,
 * clamped; a non-finite sample gives 0 and clears what the direct,
 * indirect and emission passes would read. */
KDEVICE float3 radiance_clamp_split_total(const KernelContext *kg, RadianceAccumulator *L)
{
  if (!L->split_by_class) {
    float3 s = L->primary;
    return radiance_is_finite_sum(abs_sum_float3(s)) ? s : make_float3(0.0f, 0.0f, 0.0f);
  }

  float3 D = make_float3(0.0f, 0.0f, 0.0f);
  float3 I = make_float3(0.0f, 0.0f, 0.0f);
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    D = add_float3(D, L->class_direct[c]);
  D = add_float3(D, L->primary);
  if (!kernel_data(kg).background.transparent)
    D = add_float3(D, L->environment);
  for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
    I = add_float3(I, L->class_indirect[c]);

  float S = abs_sum_float3(add_float3(D, I));
  if (!radiance_is_finite_sum(S)) {
    float3 z = make_float3(0.0f, 0.0f, 0.0f);
    for (int c = 0; c < LIGHT_CLASS_COUNT; c++) {
      L->class_direct[c] = z;
      L->class_indirect[c] = z;
    }
    L->primary = z;
    return z;
  }

  float cd = kernel_data(kg).integrator.sample_clamp_direct;
  float ci = kernel_data(kg).integrator.sample_clamp_indirect;
  /* Direct and indirect parts of opposite sign may each pass a limit while
   * their sum does not: then nothing is scaled. */
  if (S > cd || S > ci) {
    float sd = abs_sum_float3(D);
    if (sd > cd) {
      float f = cd / sd;
      for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
        L->class_direct[c] = scale_float3(L->class_direct[c], f);
      L->primary = scale_float3(L->primary, f);
      L->environment = scale_float3(L->environment, f);
      D = scale_float3(D, f);
    }
    float si = abs_sum_float3(I);
    if (si > ci) {
      float f = ci / si;
      for (int c = 0; c < LIGHT_CLASS_COUNT; c++)
        L->class_indirect[c] = scale_float3(L->class_indirect[c], f);
      I = scale_float3(I, f);
    }
  }
  return add_float3(D, I);
}

/* The radiance of the sample, split and clamped. */
KDEVICE float3 radiance_clamp_total(const KernelContext *kg, RadianceAccumulator *L)
{
  radiance_split_late_light(L);
  return radiance_clamp_split_total(kg, L);
}

#endif /* KERNEL_KERNEL_ACCUMULATE_H */

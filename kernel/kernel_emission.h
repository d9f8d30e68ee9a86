#ifndef KERNEL_KERNEL_EMISSION_H
#define KERNEL_KERNEL_EMISSION_H

/* Emission of lights, emissive surfaces and the background, found by light
 * sampling or by a bounce ray, each weighted against the other technique
 * by the power heuristic (Veach 1997). Shaders of a light run one bounce
 * deeper than the point they light. */

#include "geom/geom_triangle.h"
#include "kernel_light.h"
#include "kernel_shader.h"
#include "kernel_shadow.h"

/* Whether a light of this shader id is hidden from a path with these ray
 * kinds; the camera rule holds for the background only. */
KDEVICE bool light_hidden_from_path(uint shader, uint path_flag, bool background)
{
  if ((shader & SHADER_EXCLUDE_ANY) == 0u) {
    return false;
  }
  return ((shader & SHADER_EXCLUDE_DIFFUSE) && (path_flag & RKF_DIFFUSE)) ||
         ((shader & SHADER_EXCLUDE_GLOSSY) && (path_flag & RKF_GLOSSY) &&
          (path_flag & RKF_REFLECT)) ||
         ((shader & SHADER_EXCLUDE_TRANSMIT) && (path_flag & RKF_TRANSMIT)) ||
         ((shader & SHADER_EXCLUDE_SCATTER) && (path_flag & RKF_VOLUME_SCATTER)) ||
         (background && (shader & SHADER_EXCLUDE_CAMERA) && (path_flag & RKF_CAMERA));
}

/* Runs the emitting shader of the point, one bounce deeper. */
KDEVICE float3 emission_shader_eval(const KernelContext *kg, ShadingPoint *esd,
                                    BounceState *state)
{
  float3 L;
  bounce_state_shift_bounces(state, true);
  shader_clear_closures(esd);
  esd->closure_pick = 0.0f;
  run_shader_nodes(kg, esd, state, PROGRAM_SURFACE, 0);
  bounce_state_shift_bounces(state, false);
  L = (esd->flags & SHADING_FLAG_EMISSION) ? shading_point_emission(kg, esd) :
                                             make_float3(0.0f, 0.0f, 0.0f);
  return L;
}

/* The background point of direction D at a time, with the given
 * direction differentials. */
KDEVICE void emission_setup_background(const KernelContext *kg, ShadingPoint *esd, float3 D,
                                       const Differential3 *dD, float time)
{
  KernelRay ray;
  ray.D = D;
  ray.time = time;
  ray.dD = *dD;
  setup_shading_point_for_background(kg, esd, &ray);
}

/* The radiance the sampled light sends toward the receiver (I: unit
 * direction from the light to it), times the sample's eval_factor. A
 * triangle's normal is turned to face the receiver, in the sample too. */
KDEVICE float3 light_emission_eval(const KernelContext *kg, ShadingPoint *esd,
                                   LightSampleRecord *ls, BounceState *state, float3 I,
                                   const Differential3 *dP, float t, float time)
{
  float3 L;
  if (ls->kind == LIGHT_KIND_BACKGROUND) {
    emission_setup_background(kg, esd, ls->D, dP, time);
    bounce_state_shift_bounces(state, true);
    L = evaluate_background_shader(kg, esd, state, 0);
    bounce_state_shift_bounces(state, false);
    return scale_float3(L, ls->eval_factor);
  }

  esd->P = ls->P;
  esd->N = ls->Ng;
  esd->Ng = ls->Ng;
  esd->I = I;
  esd->shader = (int)ls->shader;
  esd->primitive = ls->primitive;
  esd->primitive_type = ls->primitive != -1 ? PRIM_TRIANGLE : PRIM_NONE;
  esd->object = ls->object;
  esd->u = ls->u;
  esd->v = ls->v;
  esd->ray_length = t;
  esd->time = time;
  esd->flags = shader_flag_word(kg, esd->shader);
  if (esd->object != -1) {
    esd->flags |= (int)kernel_fetch(kg, __object_flag, esd->object);
    esd->object_to_world = object_transform_at_time(kg, esd->object, time, &esd->world_to_object);
  }
  esd->dPdu = make_float3(0.0f, 0.0f, 0.0f);
  esd->dPdv = make_float3(0.0f, 0.0f, 0.0f);
  if (esd->primitive != -1) {
    bool applied = (esd->flags & OBJECT_FLAG_TRANSFORM_APPLIED) != 0;
    if (ls->shader & SHADER_SMOOTH_NORMAL) {
      esd->N = triangle_smooth_normal(kg, esd->primitive, esd->u, esd->v);
      if (!applied) {
        normal_to_world(esd, &esd->N);
      }
    }
    triangle_edge_derivatives(kg, esd->primitive, &esd->dPdu, &esd->dPdv);
    if (!applied) {
      direction_to_world(esd, &esd->dPdu);
      direction_to_world(esd, &esd->dPdv);
    }
    if (dot_float3(esd->Ng, I) < 0.0f) {
      esd->flags |= SHADING_FLAG_BACKFACING;
      esd->Ng = neg_float3(esd->Ng);
      esd->N = neg_float3(esd->N);
      esd->dPdu = neg_float3(esd->dPdu);
      esd->dPdv = neg_float3(esd->dPdv);
    }
  }
  zero_differential3(&esd->dP);
  zero_differential3(&esd->dI);
  esd->du = zero_differential();
  esd->dv = zero_differential();
  ls->Ng = esd->Ng;
  L = emission_shader_eval(kg, esd, state);
  return scale_float3(L, ls->eval_factor);
}

/* Zeroes the response of the closure classes the light does not reach.
 * Without the split everything is in the diffuse slot. */
KDEVICE void light_exclusion_apply(ClosureEvalSums *eval, uint shader)
{
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if ((shader & SHADER_EXCLUDE_ANY) == 0u) {
    return;
  }
  if (shader & SHADER_EXCLUDE_DIFFUSE) {
    eval->value[EVAL_DIFFUSE] = zero;
    eval->value[EVAL_SUBSURFACE] = zero;
  }
  if (shader & SHADER_EXCLUDE_GLOSSY) {
    eval->value[EVAL_GLOSSY] = zero;
  }
  if (shader & SHADER_EXCLUDE_TRANSMIT) {
    eval->value[EVAL_TRANSMISSION] = zero;
  }
  if (shader & SHADER_EXCLUDE_SCATTER) {
    eval->value[EVAL_VOLUME] = zero;
  }
}

/* The light side of a connection: closure response times emission over
 * the light pdf, MIS-weighted, and the shadow ray to trace (length 0 for a
 * light that casts no shadow). false: nothing to add. */
KDEVICE bool direct_light_emission(const KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                   LightSampleRecord *ls, BounceState *state, KernelRay *ray,
                                   ClosureEvalSums *eval, bool *is_lamp, bool per_closure)
{
  Differential3 no_differentials;
  float3 E;
  float phase_pdf = 0.0f;
  if (ls->pdf == 0.0f) {
    return false;
  }
  /* The point's response first: a light it does not respond to (behind a
   * surface, say) needs no shader run. A point without a primitive is a
   * scatter point inside media, lit through its phase functions. */
  if (sd->primitive == -1) {
    volume_phase_eval_all(kg, sd, ls->D, eval, &phase_pdf);
  }
  else {
    bsdf_eval_all(
        kg, sd, ls->D, eval, ls->pdf, (ls->shader & SHADER_USE_MIS) != 0u, per_closure);
  }
  if (bsdf_eval_is_empty(eval)) {
    return false;
  }
  zero_differential3(&no_differentials);
  E = light_emission_eval(kg, esd, ls, state, neg_float3(ls->D), &no_differentials, ls->t,
                          sd->time);
  if (is_zero_float3(E)) {
    return false;
  }
  if (sd->primitive == -1 && (ls->shader & SHADER_USE_MIS)) {
    E = scale_float3(E, power_heuristic(ls->pdf, phase_pdf));
  }
  bsdf_eval_scale(eval, scale_float3(E, 1.0f / ls->pdf));
  light_exclusion_apply(eval, ls->shader);
  if (bsdf_eval_is_empty(eval)) {
    return false;
  }

  if (ls->shader & SHADER_CAST_SHADOW) {
    float3 n = dot_float3(sd->Ng, ls->D) < 0.0f ? neg_float3(sd->Ng) : sd->Ng;
    ray->P = offset_ray_origin(sd->P, n);
    if (ls->t != KERNEL_FLT_MAX) {
      float3 end = offset_ray_origin(ls->P, ls->Ng);
      ray->D = normalized_with_length(sub_float3(end, ray->P), &ray->t);
    }
    else {
      ray->D = ls->D;
      ray->t = ls->t;
    }
    ray->dP = sd->dP;
    zero_differential3(&ray->dD);
  }
  else {
    ray->t = 0.0f;
  }
  *is_lamp = ls->primitive == -1 && ls->kind != LIGHT_KIND_BACKGROUND;
  return true;
}

/* Emission of a surface a bounce ray found at distance t, weighted against
 * sampling its triangle unless the path asks for the full value. */
KDEVICE float3 indirect_surface_emission(const KernelContext *kg, ShadingPoint *sd, float t,
                                         uint path_flag, float bsdf_pdf)
{
  float3 L = shading_point_emission(kg, sd);
  if (!(path_flag & RKF_NO_EMISSION_MIS) && (sd->flags & SHADER_FLAG_USE_MIS) &&
      (sd->primitive_type & PRIM_ALL_TRIANGLE)) {
    float q = mesh_light_triangle_pdf(kg, sd->Ng, sd->I, t);
    L = scale_float3(L, power_heuristic(bsdf_pdf, q));
  }
  return L;
}

/* The lamps a bounce ray crosses before its hit (or to infinity); true when
 * any was hit. */
KDEVICE bool emission_of_hit_lamps(const KernelContext *kg, ShadingPoint *esd,
                                   BounceState *state, const KernelRay *ray, float3 *emission)
{
  bool hit = false;
  int lamps = kernel_data(kg).integrator.lamp_count;
  *emission = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < lamps; i++) {
    LightSampleRecord ls;
    float3 E;
    if (!lamp_ray_hit(kg, i, ray->P, ray->D, ray->t, &ls)) {
      continue;
    }
    if (light_hidden_from_path(ls.shader, state->flags, false)) {
      continue;
    }
    E = light_emission_eval(kg, esd, &ls, state, neg_float3(ray->D), &ray->dD, ls.t, ray->time);
    if (!volume_stack_empty(state)) {
      KernelRay segment = *ray;
      segment.t = ls.t;
      volume_shadow_transmittance(kg, esd, state, &segment, &E);
    }
    if (!(state->flags & RKF_NO_EMISSION_MIS)) {
      E = scale_float3(E, power_heuristic(state->last_bsdf_pdf, ls.pdf));
    }
    *emission = add_float3(*emission, E);
    hit = true;
  }
  return hit;
}

/* The background along a ray that left the scene, weighted against
 * sampling the background when it has an importance map. */
KDEVICE float3 background_seen_by_ray(const KernelContext *kg, ShadingPoint *esd,
                                      BounceState *state, const KernelRay *ray)
{
  float3 L;
  if (light_hidden_from_path((uint)kernel_data(kg).background.surface_shader, state->flags,
                             true)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  emission_setup_background(kg, esd, ray->D, &ray->dD, ray->time);
  bounce_state_shift_bounces(state, true);
  L = evaluate_background_shader(kg, esd, state, (int)state->flags);
  bounce_state_shift_bounces(state, false);
  if (!(state->flags & RKF_NO_EMISSION_MIS) &&
      kernel_data(kg).integrator.background_map_resolution != 0) {
    float q = background_hit_pdf(kg, ray->P, ray->D);
    L = scale_float3(L, power_heuristic(state->last_bsdf_pdf, q));
  }
  return L;
}

#endif /* KERNEL_KERNEL_EMISSION_H */

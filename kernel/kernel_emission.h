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

/* Runs the emitting shader of the point, one bounce deeper, for its
 * emission alone. */
KDEVICE float3 emission_shader_eval(const KernelContext *kg, ShadingPoint *esd,
                                    BounceState *state)
{
  float3 L;
  bounce_state_shift_bounces(state, true);
  shader_clear_closures(esd);
  esd->closure_pick = 0.0f;
  run_shader_nodes(kg, esd, state, PROGRAM_SURFACE, SVM_EMISSION_ONLY);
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

/* Whether the sampled light is a triangle whose normal points away from
 * the receiver (I: unit direction from the light to it); its shading
 * turns it round. */
KDEVICE bool light_faces_away(const LightSampleRecord *ls, float3 I)
{
  return ls->kind != LIGHT_KIND_BACKGROUND && ls->primitive != -1 &&
         dot_float3(ls->Ng, I) < 0.0f;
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
    if (light_faces_away(ls, I)) {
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

/* The receiver's side of a connection: the closures' response toward the
 * light, MIS-weighted, not yet scaled by its emission. A point without a
 * primitive is a scatter point inside media, lit through its phase
 * functions. false: nothing to add. */
KDEVICE bool direct_light_response(const KernelContext *kg, ShadingPoint *sd,
                                   const LightSampleRecord *ls, ClosureEvalSums *eval,
                                   float *phase_pdf, bool per_closure)
{
  *phase_pdf = 0.0f;
  if (ls->pdf == 0.0f) {
    return false;
  }
  if (sd->primitive == -1) {
    volume_phase_eval_all(kg, sd, ls->D, eval, phase_pdf);
  }
  else {
    bsdf_eval_all(
        kg, sd, ls->D, eval, ls->pdf, (ls->shader & SHADER_USE_MIS) != 0u, per_closure);
  }
  return !bsdf_eval_is_empty(eval);
}

/* The shadow ray of a connection (length 0 for a light that casts no
 * shadow). It ends off the light's surface on the side the receiver sees,
 * as the light's shading turns the normal. */
KDEVICE void direct_light_shadow_ray(const ShadingPoint *sd, const LightSampleRecord *ls,
                                     KernelRay *ray, bool *is_lamp)
{
  if (ls->shader & SHADER_CAST_SHADOW) {
    float3 n = dot_float3(sd->Ng, ls->D) < 0.0f ? neg_float3(sd->Ng) : sd->Ng;
    ray->P = offset_ray_origin(sd->P, n);
    if (ls->t != KERNEL_FLT_MAX) {
      float3 light_n = light_faces_away(ls, neg_float3(ls->D)) ? neg_float3(ls->Ng) : ls->Ng;
      float3 end = offset_ray_origin(ls->P, light_n);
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
}

/* The light's side: the response times its emission over the light pdf,
 * with the light's exclusions. false: nothing to add. */
KDEVICE bool direct_light_weigh(const KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                LightSampleRecord *ls, BounceState *state,
                                ClosureEvalSums *eval, float phase_pdf)
{
  Differential3 no_differentials;
  float3 E;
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
  return !bsdf_eval_is_empty(eval);
}

/* A whole connection: closure response times emission over the light pdf,
 * MIS-weighted, and the shadow ray to trace. false: nothing to add. */
KDEVICE bool direct_light_emission(const KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                   LightSampleRecord *ls, BounceState *state, KernelRay *ray,
                                   ClosureEvalSums *eval, bool *is_lamp, bool per_closure)
{
  float phase_pdf;
  if (!direct_light_response(kg, sd, ls, eval, &phase_pdf, per_closure) ||
      !direct_light_weigh(kg, sd, esd, ls, state, eval, phase_pdf)) {
    return false;
  }
  direct_light_shadow_ray(sd, ls, ray, is_lamp);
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

#ifndef KERNEL_KERNEL_SUBSURFACE_PROBE_H
#define KERNEL_KERNEL_SUBSURFACE_PROBE_H

/* Exit points of light that entered through a subsurface closure: one disk
 * point sampled around the entry from a profile, one short probe ray
 * through the object along one of three axes, up to four crossings kept,
 * each weighed by the profiles over what sampled it. An exit becomes an
 * ordinary shading point with one diffuse closure. */

#include "bvh/bvh.h"
#include "closure/bssrdf.h"
#include "closure/closure_point.h"
#include "geom/geom_triangle.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_setup.h"
#include "kernel_shader.h"

#define SUBSURFACE_CLOSURE_BITS 0x5FE
#define SUBSURFACE_EXIT_MIN_WEIGHT 1e-5f

typedef struct SubsurfaceProbe {
  KernelRay ray;
  float3 weight[SUBSURFACE_MAX_HITS];
  SubsurfaceHitSet hits;
  /* The frame and the sampled disk radius the weights were taken with. */
  float3 axis[3];
  float disk_radius;
} SubsurfaceProbe;

KDEVICE bool closure_kind_is_subsurface(int type)
{
  return type >= CLOSURE_SUBSURFACE_CUBIC && type <= CLOSURE_SUBSURFACE_BURLEY;
}

/* The probe's reservoir seed, the same in every caller. */
KDEVICE uint subsurface_lcg_seed(const SampleHash *hash, const BounceState *state)
{
  return 1103515245u * (*hash + (uint)state->dimension_base) -
         785249521u * (uint)state->sample_index + 12345u;
}

/* The subsurface closure to probe with, or -1 for the BSDF closures; either
 * way factor is the throughput factor of the choice. The pick number is
 * rescaled to [0, 1) within the chosen side's share. */
KDEVICE int select_subsurface_closure(ShadingPoint *sd, float *factor)
{
  float bsdf_sum = 0.0f;
  float sss_sum = 0.0f;
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (sc->type <= 31)
      bsdf_sum += sc->sample_weight;
    else if (closure_kind_is_subsurface(sc->type))
      sss_sum += sc->sample_weight;
  }
  float total = bsdf_sum + sss_sum;
  float r = total * sd->closure_pick;
  if (r < bsdf_sum) {
    sd->closure_pick = r / bsdf_sum;
    *factor = (bsdf_sum > 0.0f) ? total / bsdf_sum : 1.0f;
    return -1;
  }
  r -= bsdf_sum;
  float s = 0.0f;
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (!closure_kind_is_subsurface(sc->type))
      continue;
    float w = sc->sample_weight;
    s += w;
    if (r <= s) {
      sd->closure_pick = (r - (s - w)) / w;
      *factor = (sss_sum > 0.0f) ? total / sss_sum : 1.0f;
      return i;
    }
  }
  sd->closure_pick = 0.0f;
  *factor = 1.0f;
  return -1;
}

/* T, B with Ng: the tangent of a normal with three equal components takes
 * another form, which would otherwise be zero. */
KDEVICE void subsurface_probe_frame(float3 Ng, float3 *T, float3 *B)
{
  float3 a;
  if (Ng.x == Ng.y && Ng.y == Ng.z)
    a = make_float3(Ng.z - Ng.y, Ng.z + Ng.x, -Ng.y - Ng.x);
  else
    a = make_float3(Ng.z - Ng.y, Ng.x - Ng.z, Ng.y - Ng.x);
  *T = normalized(a);
  *B = cross_float3(Ng, *T);
}

/* Picks the axis from the frame by x, or by u0 when all: out[0] the probe
 * axis, out[1] and out[2] the disk's span; prob the probability of each.
 * Returns the disk angle's number, u0 stretched back to [0, 1) within its
 * band when the axis came from it. */
KDEVICE float subsurface_probe_axis(float3 Ng, float x, bool all, float u0, float3 out[3],
                                    float prob[3])
{
  float3 T, B;
  if (all)
    x = u0;
  subsurface_probe_frame(Ng, &T, &B);
  float u = u0;
  if (x < 0.5f) {
    out[0] = Ng;
    out[1] = T;
    out[2] = B;
    prob[0] = 0.5f;
    prob[1] = 0.25f;
    prob[2] = 0.25f;
    if (all)
      u = 2.0f * u0;
  }
  else if (x < 0.75f) {
    out[0] = T;
    out[1] = Ng;
    out[2] = B;
    prob[0] = 0.25f;
    prob[1] = 0.5f;
    prob[2] = 0.25f;
    if (all)
      u = 4.0f * (u0 - 0.5f);
  }
  else {
    out[0] = B;
    out[1] = T;
    out[2] = Ng;
    prob[0] = 0.25f;
    prob[1] = 0.25f;
    prob[2] = 0.5f;
    if (all)
      u = 4.0f * (u0 - 0.75f);
  }
  return u;
}

/* The probabilities of the frame vectors as the probe axis, in the order
 * of subsurface_probe_axis. */
KDEVICE void subsurface_axis_weights(const float3 axis[3], const float prob[3], float3 N,
                                     float *pA, float *sum)
{
  float p0 = fabsf(dot_float3(N, axis[0])) * prob[0];
  float p1 = fabsf(dot_float3(N, axis[1])) * prob[1];
  float p2 = fabsf(dot_float3(N, axis[2])) * prob[2];
  *pA = p0;
  *sum = p0 * p0 + p1 * p1 + p2 * p2;
}

/* One-sample MIS over the three axes: p_A^2 / sum / p_A, written as
 * p_A / sum so that a hit seen edge-on along the axis weighs 0, not NaN. */
KDEVICE float subsurface_axis_mis(const float3 axis[3], const float prob[3], float3 N)
{
  float pA, sum;
  subsurface_axis_weights(axis, prob, N, &pA, &sum);
  return (sum > 0.0f) ? pA / sum : 0.0f;
}

/* The profiles at the exit over the density that sampled the disk radius
 * r: every subsurface closure adds its value, each weighed by the chance
 * it was the one probed (or 1 when all of them are probed in turn). A
 * closure's probe spans only points within its own largest radius, so one
 * that reaches less than dist could not have found this exit: on a curved
 * surface dist exceeds r, and counting it would darken the wider
 * profiles. */
KDEVICE float3 subsurface_profile_ratio(const ShadingPoint *sd, float dist, float r, bool all)
{
  float sss_sum = 0.0f;
  for (int k = 0; k < sd->closure_count; k++) {
    if (closure_kind_is_subsurface(sd->closures[k].type))
      sss_sum += sd->closures[k].sample_weight;
  }
  float3 num = make_float3(0.0f, 0.0f, 0.0f);
  float den = 0.0f;
  for (int k = 0; k < sd->closure_count; k++) {
    const ClosureRecord *sc = &sd->closures[k];
    if (!closure_kind_is_subsurface(sc->type))
      continue;
    float q = all ? 1.0f : (sss_sum > 0.0f ? sc->sample_weight / sss_sum : 0.0f);
    num = add_float3(num, scale_float3(sc->weight, bssrdf_pdf(sc, dist)));
    if (dist <= bssrdf_max_radius(sc))
      den += q * bssrdf_pdf(sc, r);
  }
  if (!(den > 0.0f))
    return make_float3(0.0f, 0.0f, 0.0f);
  return scale_float3(num, 1.0f / den);
}

/* Steps the probe ray off the disk point; returns the disk radius. */
KDEVICE float subsurface_probe_ray(const ShadingPoint *sd, const ClosureRecord *sc, float x,
                                   bool all, float u0, float u1, KernelRay *ray, float3 axis[3],
                                   float prob[3])
{
  float u = subsurface_probe_axis(sd->Ng, x, all, u0, axis, prob);
  float r, h;
  bssrdf_sample(sc, u1, &r, &h);
  float phi = M_2PI_FLOAT * u;
  float3 disk = add_float3(scale_float3(axis[1], r * cosf(phi)),
                           scale_float3(axis[2], r * sinf(phi)));
  ray->P = add_float3(add_float3(sd->P, scale_float3(axis[0], h)), disk);
  ray->D = neg_float3(axis[0]);
  ray->t = 2.0f * h;
  ray->time = sd->time;
  ray->dP = sd->dP;
  ray->dD.dx = make_float3(0.0f, 0.0f, 0.0f);
  ray->dD.dy = make_float3(0.0f, 0.0f, 0.0f);
  return r;
}

/* The hit moved onto its triangle's plane, by the kind of the entry's
 * primitive; false for a kind the probe does not handle. */
KDEVICE bool subsurface_hit_position(const KernelContext *kg, const ShadingPoint *sd,
                                     const HitRecord *hit, const KernelRay *ray, float3 *P)
{
  float3 C[3];
  if (sd->primitive_type & PRIM_TRIANGLE) {
    triangle_vertices_from_row(kg, kernel_fetch(kg, __prim_tri_index, hit->prim), C);
  }
  else if (sd->primitive_type & PRIM_MOTION_TRIANGLE) {
    motion_triangle_vertices_at(kg, sd->object, hit->prim, sd->time, C);
  }
  else {
    return false;
  }
  *P = refine_hit_on_corners_subsurface(sd, hit, ray, C);
  return true;
}

/* Fires the probe of closure c and weighs every kept hit; returns their
 * count. */
KDEVICE_OUTLINE int subsurface_probe_hits(const KernelContext *kg, SubsurfaceProbe *probe,
                                          const ShadingPoint *sd, int c, uint *lcg_state, float u0,
                                          float u1, bool all)
{
  float prob[3];
  float r = subsurface_probe_ray(sd, &sd->closures[c], sd->closure_pick, all, u0, u1, &probe->ray,
                                 probe->axis, prob);
  probe->disk_radius = r;
  intersect_subsurface_hits(kg, &probe->ray, &probe->hits, sd->object, lcg_state,
                            SUBSURFACE_MAX_HITS);
  int count = probe->hits.hit_count < SUBSURFACE_MAX_HITS ? probe->hits.hit_count :
                                                             SUBSURFACE_MAX_HITS;
  for (int i = 0; i < count; i++) {
    const HitRecord *hit = &probe->hits.hits[i];
    float3 P;
    probe->weight[i] = make_float3(0.0f, 0.0f, 0.0f);
    if (!subsurface_hit_position(kg, sd, hit, &probe->ray, &P))
      continue;
    float3 N = probe->hits.normals[i];
    if (hit->object != -1)
      N = normalized(transform_direction_by_transpose(&sd->world_to_object, N));
    float w = subsurface_axis_mis(probe->axis, prob, N);
    if (probe->hits.hit_count > SUBSURFACE_MAX_HITS)
      w *= (float)probe->hits.hit_count * 0.25f;
    float3 ratio = subsurface_profile_ratio(sd, length_float3(sub_float3(P, sd->P)), r, all);
    probe->weight[i] = scale_float3(ratio, w);
  }
  return count;
}

KDEVICE float clamped_color_power_channel(float c, float e)
{
  if (!(c > 0.0f))
    return 0.0f;
  if (e == 1.0f)
    return c;
  if (e == 0.5f)
    return sqrtf(c);
  return powf(c, e);
}

KDEVICE float3 clamped_color_power(float3 c, float e)
{
  return make_float3(clamped_color_power_channel(c.x, e), clamped_color_power_channel(c.y, e),
                     clamped_color_power_channel(c.z, e));
}

KDEVICE float subsurface_blur_ratio(float n, float d)
{
  return (d != 0.0f) ? n / d : 0.0f;
}

/* With a bump-mapped subsurface normal or texture blur the exit runs the
 * surface program again: its colour blends with the entry's by the blur,
 * and its normal replaces the geometric one. */
KDEVICE void subsurface_exit_reshade(const KernelContext *kg, ShadingPoint *sd,
                                     const BounceState *state, uint path_flags, float3 *weight,
                                     float3 *normal)
{
  float blur;
  float3 old_color = shading_point_subsurface_summary(sd, 0, &blur);
  bool bump = (sd->flags & SHADER_FLAG_BSSRDF_BUMP) != 0;
  if (!bump && !(blur > 0.0f))
    return;
  shader_clear_closures(sd);
  sd->closure_pick = 0.0f;
  run_shader_nodes(kg, sd, state, PROGRAM_SURFACE, (int)path_flags);
  float3 new_color = shading_point_subsurface_summary(sd, bump ? normal : 0, 0);
  if (blur > 0.0f) {
    float3 n = clamped_color_power(new_color, blur);
    float3 d = clamped_color_power(old_color, blur);
    *weight = make_float3(weight->x * subsurface_blur_ratio(n.x, d.x),
                          weight->y * subsurface_blur_ratio(n.y, d.y),
                          weight->z * subsurface_blur_ratio(n.z, d.z));
  }
}

/* The exit's only closure; too little weight leaves it null, so the exit
 * is neither lit nor bounced. */
KDEVICE void setup_exit_diffuse_closure(ShadingPoint *sd, float3 weight, float3 normal)
{
  sd->flags &= ~SUBSURFACE_CLOSURE_BITS;
  sd->closure_count = 0;
  sd->extra_slots = 0;
  sd->closure_pick = 0.0f;
  ClosureRecord *sc = &sd->closures[0];
  sc->weight = weight;
  sc->type = 0;
  sc->sample_weight = fabsf((weight.x + weight.y + weight.z) / 3.0f);
  sd->closure_count = 1;
  if (sc->sample_weight >= SUBSURFACE_EXIT_MIN_WEIGHT) {
    sc->type = CLOSURE_SUBSURFACE_DIFFUSE;
    closure_set_param_float3(sc, CLOSURE_N_AT, normal);
    sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
  }
}

/* Moves sd, which still holds the entry's closures, to kept hit i. */
KDEVICE_OUTLINE void subsurface_setup_exit(const KernelContext *kg, const SubsurfaceProbe *probe,
                                           int i, ShadingPoint *sd, const BounceState *state,
                                           uint path_flags)
{
  setup_shading_point_from_subsurface_hit(kg, sd, &probe->hits.hits[i], &probe->ray);
  float3 weight = probe->weight[i];
  float3 normal = sd->N;
  subsurface_exit_reshade(kg, sd, state, path_flags, &weight, &normal);
  setup_exit_diffuse_closure(sd, weight, normal);
}

/* One probe, one kept hit, the point moved there in place. Without a hit
 * the point keeps its place but loses every closure. */
KDEVICE void subsurface_probe_one(const KernelContext *kg, ShadingPoint *sd,
                                  const BounceState *state, uint path_flags, int c,
                                  uint *lcg_state, float u0, float u1)
{
#ifdef __NO_SUBSURFACE__
  (void)kg;
  (void)state;
  (void)path_flags;
  (void)c;
  (void)lcg_state;
  (void)u0;
  (void)u1;
  sd->flags &= ~SUBSURFACE_CLOSURE_BITS;
  sd->closure_count = 0;
  sd->extra_slots = 0;
#else
  KernelRay ray;
  SubsurfaceHitSet hits;
  float3 axis[3];
  float prob[3];
  float r = subsurface_probe_ray(sd, &sd->closures[c], sd->closure_pick, false, u0, u1, &ray,
                                 axis, prob);
  intersect_subsurface_hits(kg, &ray, &hits, sd->object, lcg_state, 1);
  if (hits.hit_count == 0) {
    sd->flags &= ~SUBSURFACE_CLOSURE_BITS;
    sd->closure_count = 0;
    sd->extra_slots = 0;
    sd->closure_pick = 0.0f;
    return;
  }
  float3 entry = sd->P;
  setup_shading_point_from_subsurface_hit(kg, sd, &hits.hits[0], &ray);
  float w = subsurface_axis_mis(axis, prob, sd->Ng) * (float)hits.hit_count;
  float3 weight =
      scale_float3(subsurface_profile_ratio(sd, length_float3(sub_float3(sd->P, entry)), r, false),
                   w);
  float3 normal = sd->N;
  subsurface_exit_reshade(kg, sd, state, path_flags, &weight, &normal);
  setup_exit_diffuse_closure(sd, weight, normal);
#endif
}

/* The parts of a shading point an exit set-up reads: everything but the
 * closure slots nobody uses (a point is about 6 KB, most of it empty
 * slots). */
KDEVICE void shading_point_copy_live(ShadingPoint *dst, const ShadingPoint *src)
{
  dst->P = src->P;
  dst->N = src->N;
  dst->Ng = src->Ng;
  dst->I = src->I;
  dst->shader = src->shader;
  dst->flags = src->flags;
  dst->primitive = src->primitive;
  dst->primitive_type = src->primitive_type;
  dst->u = src->u;
  dst->v = src->v;
  dst->object = src->object;
  dst->time = src->time;
  dst->ray_length = src->ray_length;
  dst->dP = src->dP;
  dst->dI = src->dI;
  dst->du = src->du;
  dst->dv = src->dv;
  dst->dPdu = src->dPdu;
  dst->dPdv = src->dPdv;
  dst->object_to_world = src->object_to_world;
  dst->world_to_object = src->world_to_object;
  for (int i = 0; i < src->closure_count; i++)
    dst->closures[i] = src->closures[i];
  for (int i = __MAX_CLOSURE__ - src->extra_slots; i < __MAX_CLOSURE__; i++)
    dst->closures[i] = src->closures[i];
  dst->closure_count = src->closure_count;
  dst->extra_slots = src->extra_slots;
  dst->closure_pick = src->closure_pick;
  dst->closure_weight = src->closure_weight;
  dst->lcg_state = src->lcg_state;
  dst->ray_origin = src->ray_origin;
  dst->ray_origin_dx = src->ray_origin_dx;
  dst->ray_origin_dy = src->ray_origin_dy;
}

#endif /* KERNEL_KERNEL_SUBSURFACE_PROBE_H */

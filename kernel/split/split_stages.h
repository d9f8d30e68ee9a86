#ifndef KERNEL_SPLIT_SPLIT_STAGES_H
#define KERNEL_SPLIT_SPLIT_STAGES_H

/* The stages of the split path, in the host's order: "data_init" once,
 * then iterations of the nine from "scene_intersect" to
 * "next_iteration_setup" until every ray is out of work, then
 * "sum_all_radiance". Each is the path loop's own step (kernel_path.h) on
 * one ray, r for the stages over every ray and i for those over a queue. */

#include "split_data.h"

/* Clears the piece's output records and starts every ray on its first
 * work. */
KDEVICE void split_data_init(KernelContext *kg, const SplitBuffers *b, const SplitPiece *p, int r)
{
  if (r >= b->queue_size)
    return;
  if (r % SPLIT_GROUP_SIZE == 0)
    b->work_pool[r / SPLIT_GROUP_SIZE] = SPLIT_GROUP_SIZE;
  KGLOBAL float *out = b->outputs + (long)r * kernel_data(kg).film.pass_stride;
  for (int i = 0; i < kernel_data(kg).film.pass_stride; i++)
    out[i] = 0.0f;
  split_start_sample(kg, b, p, r, split_first_work(r, p->w), SPLIT_RAY_ACTIVE);
}

/* The closest hit of every ray with a segment to trace. */
KDEVICE void split_scene_intersect(KernelContext *kg, const SplitBuffers *b, int r)
{
  if (r >= b->queue_size)
    return;
  /* "queue_enqueue" counts from zero; nothing reads the counters before
   * it. */
  if (r == 0) {
    for (int q = 0; q < SPLIT_QUEUE_COUNTERS; q++)
      b->queue_counters[q] = 0u;
  }
  uchar st = b->ray_state[r];
  if (st == SPLIT_RAY_REGENERATED) {
    st = SPLIT_RAY_ACTIVE;
    b->ray_state[r] = st;
  }
  if (st != SPLIT_RAY_ACTIVE)
    return;
  SampleHash hash = b->rng[r];
  BounceState state = b->state[r];
  KernelRay ray = b->ray[r];
  HitRecord isect;
  bool hit = path_intersect_segment(kg, &hash, &state, &ray, &isect);
  b->hit[r] = isect;
  if (!hit)
    b->ray_state[r] = SPLIT_RAY_HIT_BACKGROUND;
}

/* Lamps crossed by the segment just traced. */
KDEVICE void split_lamp_emission(KernelContext *kg, const SplitBuffers *b, int r)
{
  if (r >= b->queue_size || !kernel_data(kg).integrator.lamp_mis_enabled)
    return;
  uchar st = b->ray_state[r];
  if (st != SPLIT_RAY_ACTIVE && st != SPLIT_RAY_HIT_BACKGROUND)
    return;
  BounceState state = b->state[r];
  if (state.flags & RKF_CAMERA)
    return;
  ShadingPoint scratch = b->scratch[2 * r];
  KernelRay ray = b->ray[r];
  RadianceAccumulator L = b->L[r];
  path_lamps_along_segment(kg, &scratch, &state, &ray, b->hit[r].t, b->throughput[r], &L);
  b->scratch[2 * r] = scratch;
  b->state[r] = state;
  b->L[r] = L;
}

/* Rays with a hit to shade, and rays whose sample is to be written. */
KDEVICE void split_queue_enqueue(const SplitBuffers *b, int r)
{
  if (r >= b->queue_size)
    return;
  uchar st = b->ray_state[r];
  int queue;
  if (st == SPLIT_RAY_ACTIVE)
    queue = SPLIT_QUEUE_SHADE;
  else if (st == SPLIT_RAY_HIT_BACKGROUND || st == SPLIT_RAY_UPDATE_BUFFER ||
           st == SPLIT_RAY_EMPTY_SAMPLE)
    queue = SPLIT_QUEUE_FINISH;
  else
    return;
  uint slot = kernel_atomic_inc_uint(&b->queue_counters[queue]);
  b->queue_slots[queue * b->queue_size + (int)slot] = (uint)r;
}

/* Finished samples: the background of rays that left the scene, the
 * sample's writes, and the ray's next work. */
KDEVICE void split_background_buffer_update(KernelContext *kg, const SplitBuffers *b,
                                            const SplitPiece *p, int i)
{
  int r = split_queued_ray(b, SPLIT_QUEUE_FINISH, i);
  if (r < 0)
    return;
  uchar st = b->ray_state[r];
  uint k = b->work_index[r];
  int px, py, sample;
  if (!split_work_item(r, k, p->w, p->start_sample, p->num_samples, &px, &py, &sample))
    return;
  KGLOBAL float *pixel = split_pixel_output(kg, b, p->w, px, py);
  float4 result = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (st != SPLIT_RAY_EMPTY_SAMPLE) {
    RadianceAccumulator L = b->L[r];
    float transparency = b->transparency[r];
    if (st == SPLIT_RAY_HIT_BACKGROUND) {
      ShadingPoint scratch = b->scratch[2 * r];
      BounceState state = b->state[r];
      KernelRay ray = b->ray[r];
      path_background_miss(kg, &scratch, &state, &ray, b->throughput[r], &L, &transparency);
      b->scratch[2 * r] = scratch;
    }
    result = path_sample_result(kg, &L, transparency, pixel, sample);
  }
  add_pass_float4(pixel, sample, result);
  split_start_sample(kg, b, p, r, split_next_work(b, r, k, p->w), SPLIT_RAY_REGENERATED);
}

/* The hit's shading point and closures. */
KDEVICE void split_shader_eval(KernelContext *kg, const SplitBuffers *b, int i)
{
  int r = split_queued_ray(b, SPLIT_QUEUE_SHADE, i);
  if (r < 0)
    return;
  SampleHash hash = b->rng[r];
  BounceState state = b->state[r];
  HitRecord isect = b->hit[r];
  KernelRay ray = b->ray[r];
  ShadingPoint sd;
  path_shade_hit(kg, &sd, &hash, &state, &isect, &ray);
  b->sd[r] = sd;
}

/* Holdouts, data passes, the glossy filter, emission, the roulette, and
 * the AO ray. */
KDEVICE void split_holdout_emission_blurring_pathtermination_ao(KernelContext *kg,
                                                               const SplitBuffers *b,
                                                               const SplitPiece *p, int i)
{
  int r = split_queued_ray(b, SPLIT_QUEUE_SHADE, i);
  if (r < 0)
    return;
  ShadingPoint sd = b->sd[r];
  BounceState state = b->state[r];
  float3 throughput = b->throughput[r];
  float transparency = b->transparency[r];
  if (path_camera_holdout(kg, &sd, &state, throughput, &transparency)) {
    b->transparency[r] = transparency;
    b->ray_state[r] = SPLIT_RAY_UPDATE_BUFFER;
    return;
  }
  int px, py, sample;
  split_work_pixel(r, b->work_index[r], p->w, p->start_sample, &px, &py, &sample);
  SampleHash hash = b->rng[r];
  RadianceAccumulator L = b->L[r];
  bool survives = path_surface_emission(kg, &sd, &hash, &state, &L, &throughput, b->hit[r].t,
                                        split_pixel_output(kg, b, p->w, px, py), sample);
  KernelRay ao_ray;
  ao_ray.t = SPLIT_NO_RAY;
  if (survives &&
      (kernel_data(kg).integrator.use_ambient_occlusion || (sd.flags & SHADING_FLAG_AO))) {
    float3 ao_color, alpha;
    if (path_ambient_occlusion_ray(kg, &sd, &state, &hash, &ao_color, &alpha, &ao_ray)) {
      b->ao_color[r] = ao_color;
      b->ao_alpha[r] = alpha;
    }
    else {
      ao_ray.t = SPLIT_NO_RAY;
    }
  }
  b->ao_ray[r] = ao_ray;
  b->sd[r] = sd;
  b->state[r] = state;
  b->throughput[r] = throughput;
  b->transparency[r] = transparency;
  b->L[r] = L;
  if (!survives)
    b->ray_state[r] = SPLIT_RAY_UPDATE_BUFFER;
}

/* One light picked from the whole distribution: its response and shadow
 * ray. */
KDEVICE void split_direct_lighting(KernelContext *kg, const SplitBuffers *b, int i)
{
  int r = split_queued_ray(b, SPLIT_QUEUE_SHADE, i);
  if (r < 0 || b->ray_state[r] != SPLIT_RAY_ACTIVE)
    return;
  KernelRay ray;
  ray.t = SPLIT_NO_RAY;
  ShadingPoint sd = b->sd[r];
  if (kernel_data(kg).integrator.direct_light_enabled && (sd.flags & SHADING_FLAG_BSDF_EVAL)) {
    ShadingPoint esd = b->scratch[2 * r + 1];
    BounceState state = b->state[r];
    SampleHash hash = b->rng[r];
    ClosureEvalSums eval;
    bool is_lamp;
    if (connect_one_light_ray(kg, &hash, &sd, &esd, &state, &ray, &eval, &is_lamp)) {
      b->light_eval[r] = eval;
      b->light_flags[r] = is_lamp ? SPLIT_LIGHT_IS_LAMP : 0u;
    }
    else {
      ray.t = SPLIT_NO_RAY;
    }
    b->sd[r] = sd;
    b->scratch[2 * r + 1] = esd;
    b->state[r] = state;
  }
  b->light_ray[r] = ray;
}

/* Two work items per queued ray: 2 i tests its AO ray, 2 i + 1 its light
 * ray. */
KDEVICE void split_shadow_blocked(KernelContext *kg, const SplitBuffers *b, int item)
{
  int which = item % 2;
  int r = split_queued_ray(b, SPLIT_QUEUE_SHADE, item / 2);
  if (r < 0 || b->ray_state[r] != SPLIT_RAY_ACTIVE)
    return;
  KernelRay ray = which ? b->light_ray[r] : b->ao_ray[r];
  if (ray.t == SPLIT_NO_RAY)
    return;
  /* The test shades occluders on its own copy: the other test of the ray
   * runs beside it. */
  BounceState state = b->state[r];
  ShadingPoint esd = b->scratch[2 * r + which];
  float3 T = make_float3(1.0f, 1.0f, 1.0f);
  /* A zero distance is never tested and counts as open. */
  bool blocked = ray.t != 0.0f && shadow_blocked(kg, &esd, &state, &ray, &T);
  b->scratch[2 * r + which] = esd;
  b->shadow[r].transmittance[which] = T;
  b->shadow[r].blocked[which] = blocked ? 1 : 0;
}

/* The unblocked AO and light, then the bounce to the next segment. */
KDEVICE void split_next_iteration_setup(KernelContext *kg, const SplitBuffers *b, int i)
{
  int r = split_queued_ray(b, SPLIT_QUEUE_SHADE, i);
  if (r < 0 || b->ray_state[r] != SPLIT_RAY_ACTIVE)
    return;
  SplitShadow shadow = b->shadow[r];
  RadianceAccumulator L = b->L[r];
  float3 throughput = b->throughput[r];
  BounceState state = b->state[r];
  if (b->ao_ray[r].t != SPLIT_NO_RAY && !shadow.blocked[0])
    radiance_add_occlusion(&L, throughput, b->ao_alpha[r], b->ao_color[r],
                           shadow.transmittance[0], state.bounces);
  if (b->light_ray[r].t != SPLIT_NO_RAY && !shadow.blocked[1]) {
    ClosureEvalSums eval = b->light_eval[r];
    radiance_add_light(&L, scale_float3(throughput, 1.0f), &eval, shadow.transmittance[1], 1.0f,
                       state.bounces, (b->light_flags[r] & SPLIT_LIGHT_IS_LAMP) != 0u);
  }
  ShadingPoint sd = b->sd[r];
  SampleHash hash = b->rng[r];
  KernelRay ray = b->ray[r];
  if (!surface_bounce(kg, &hash, &sd, &throughput, &state, &L, &ray))
    b->ray_state[r] = SPLIT_RAY_UPDATE_BUFFER;
  b->L[r] = L;
  b->throughput[r] = throughput;
  b->state[r] = state;
  b->ray[r] = ray;
}

/* Pixel (x, y) of the piece into the tile's buffer: stored at the tile's
 * first sample, added after. */
KDEVICE void split_sum_all_radiance(const KernelContext *kg, KGLOBAL float *buffer,
                                    KGLOBAL const float *outputs, int x, int y, int w, int h,
                                    int origin_x, int origin_y, int parent_stride,
                                    int start_sample)
{
  if (x >= w || y >= h)
    return;
  int n = kernel_data(kg).film.pass_stride;
  KGLOBAL float *out = buffer + ((long)(origin_y + y) * parent_stride + origin_x + x) * n;
  KGLOBAL const float *in = outputs + (long)(y * w + x) * n;
  for (int j = 0; j < n; j++)
    out[j] = start_sample == 0 ? in[j] : out[j] + in[j];
}

#endif /* KERNEL_SPLIT_SPLIT_STAGES_H */

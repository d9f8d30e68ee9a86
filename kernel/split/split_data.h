#ifndef KERNEL_SPLIT_SPLIT_DATA_H
#define KERNEL_SPLIT_SPLIT_DATA_H

/* The split path: a pool of rays, one per work item, each carrying one
 * sample of one pixel through the stages, with everything a ray needs
 * between stages in buffers of one record per ray. Stages copy records into
 * private ones (OpenCL 1.2 has no generic address space) and back. */

#include "../kernel_path.h"

/* A ray's state byte. The host reads only 1: no more work. */
#define SPLIT_RAY_ACTIVE 0
#define SPLIT_RAY_INACTIVE 1
#define SPLIT_RAY_HIT_BACKGROUND 2
/* The path ended: its sample is written by the next buffer update. */
#define SPLIT_RAY_UPDATE_BUFFER 3
/* A new camera sample, traced from the next iteration on. */
#define SPLIT_RAY_REGENERATED 4
/* A camera sample without a ray (outside a panorama's image). */
#define SPLIT_RAY_EMPTY_SAMPLE 5

/* The AO and light rays of a bounce that has none; the stages that test
 * and add them see only the rays. */
#define SPLIT_NO_RAY (-1.0f)

/* direct_light_flags: the light sample came from a lamp. */
#define SPLIT_LIGHT_IS_LAMP 1u

/* Queues of ray indices, queue_size entries each, and their counters. */
#define SPLIT_QUEUE_SHADE 0
#define SPLIT_QUEUE_FINISH 1
#define SPLIT_QUEUE_COUNTERS 4

/* Rays work in groups of 64 along a row of the piece: a group's work is its
 * pixels times the samples, one sample of every pixel after another. */
#define SPLIT_GROUP_SIZE 64

/* The two shadow tests of a bounce, AO first, then the light. */
typedef struct SplitShadow {
  float3 transmittance[2];
  int blocked[2];
  int unused[2];
} SplitShadow;

/* The per-ray buffers a stage works on (those it is not given are null)
 * and the length of its queues. */
typedef struct SplitBuffers {
  KGLOBAL uint *rng;
  KGLOBAL float3 *throughput;
  KGLOBAL float *transparency;
  KGLOBAL RadianceAccumulator *L;
  KGLOBAL KernelRay *ray;
  KGLOBAL BounceState *state;
  KGLOBAL HitRecord *hit;
  KGLOBAL ShadingPoint *sd;
  /* Two per ray: the path's own, and the light connection's. */
  KGLOBAL ShadingPoint *scratch;
  KGLOBAL float3 *ao_alpha;
  KGLOBAL float3 *ao_color;
  KGLOBAL KernelRay *ao_ray;
  KGLOBAL ClosureEvalSums *light_eval;
  KGLOBAL uint *light_flags;
  KGLOBAL KernelRay *light_ray;
  KGLOBAL SplitShadow *shadow;
  KGLOBAL uchar *ray_state;
  KGLOBAL uint *queue_slots;
  KGLOBAL uint *queue_counters;
  KGLOBAL uint *work_index;
  KGLOBAL uint *work_pool;
  /* One render-buffer record per pixel of the piece, in rows of w. */
  KGLOBAL float *outputs;
  int queue_size;
} SplitBuffers;

/* The piece of a tile being traced: its place in the image, its samples,
 * and where its pixels' random states start in the tile's buffer. */
typedef struct SplitPiece {
  int x, y, w, h;
  int start_sample, num_samples;
  int rng_origin_x, rng_origin_y, parent_stride;
  KGLOBAL uint *rng_state;
} SplitPiece;

#ifdef __KERNEL_OPENCL__
/* What "data_init" leaves for the other stages, which do not receive the
 * scene's arrays: the context and the buffers only it is given. */
typedef struct SplitGlobals {
  KernelContext kg;
  KGLOBAL ShadingPoint *scratch;
  KGLOBAL SplitShadow *shadow;
} SplitGlobals;

/* A stage's context: the arrays as "data_init" left them, the constant
 * block of this launch. */
KDEVICE KernelContext split_context(KGLOBAL const SplitGlobals *globals,
                                    KCONSTANT KernelConstants *data)
{
  KernelContext kg = globals->kg;
  kg.data = data;
  return kg;
}

/* The work item's index over the whole launch, row after row. */
KDEVICE int split_launch_index(void)
{
  return (int)(get_global_id(1) * get_global_size(0) + get_global_id(0));
}

/* A stage's buffers with its ray states and queues; the others stay null
 * until the stage sets those it is given. */
KDEVICE SplitBuffers split_queue_buffers(KGLOBAL uchar *ray_state, KGLOBAL uint *queue_slots,
                                         KGLOBAL uint *queue_counters, int queue_size)
{
  SplitBuffers b = {0};
  b.ray_state = ray_state;
  b.queue_slots = queue_slots;
  b.queue_counters = queue_counters;
  b.queue_size = queue_size;
  return b;
}
#endif

/* The host sizes the per-ray buffers by these (the plain C form of the
 * syntax check has other vector sizes). */
#if defined(__cplusplus)
#define SPLIT_RECORD_SIZE(name, cond) static_assert(cond, #name)
#elif defined(__KERNEL_OPENCL__)
#define SPLIT_RECORD_SIZE(name, cond) typedef char name[(cond) ? 1 : -1]
#endif
#ifdef SPLIT_RECORD_SIZE
SPLIT_RECORD_SIZE(split_shading_point_size, sizeof(ShadingPoint) == 448 + 80 * __MAX_CLOSURE__);
SPLIT_RECORD_SIZE(split_bounce_state_size, sizeof(BounceState) == 184);
SPLIT_RECORD_SIZE(split_radiance_size, sizeof(RadianceAccumulator) == 464);
SPLIT_RECORD_SIZE(split_ray_size, sizeof(KernelRay) == 112);
SPLIT_RECORD_SIZE(split_hit_size, sizeof(HitRecord) == 24);
SPLIT_RECORD_SIZE(split_eval_size, sizeof(ClosureEvalSums) == 112);
SPLIT_RECORD_SIZE(split_shadow_size, sizeof(SplitShadow) == 48);
#endif

KDEVICE int split_row_width(int w)
{
  return ((w - 1) / SPLIT_GROUP_SIZE + 1) * SPLIT_GROUP_SIZE;
}

/* The pixels of ray r's group. */
KDEVICE int split_group_pixels(int r, int w)
{
  int column = r % split_row_width(w);
  int first = column - column % SPLIT_GROUP_SIZE;
  return min_int(SPLIT_GROUP_SIZE, w - first);
}

/* The pixel (in the piece) and sample of work index k of ray r's group. */
KDEVICE void split_work_pixel(int r, uint k, int w, int start_sample, int *px, int *py,
                              int *sample)
{
  int gx = split_row_width(w);
  int column = r % gx;
  uint pixels = (uint)split_group_pixels(r, w);
  *px = column - column % SPLIT_GROUP_SIZE + (int)(k % pixels);
  *py = r / gx;
  *sample = start_sample + (int)(k / pixels);
}

/* The same, false past the group's work. */
KDEVICE bool split_work_item(int r, uint k, int w, int start_sample, int num_samples, int *px,
                             int *py, int *sample)
{
  uint pixels = (uint)split_group_pixels(r, w);
  if (num_samples <= 0 || k >= pixels * (uint)num_samples)
    return false;
  split_work_pixel(r, k, w, start_sample, px, py, sample);
  return true;
}

/* A ray's first work. Stealing rays each take one item of their group's
 * first 64; otherwise ray l of a group owns pixel l and rays past the
 * group's pixels have none. */
KDEVICE uint split_first_work(int r, int w)
{
  uint l = (uint)(r % SPLIT_GROUP_SIZE);
#ifndef __WORK_STEALING__
  if (l >= (uint)split_group_pixels(r, w))
    return 0xffffffffu;
#else
  (void)w;
#endif
  return l;
}

/* The work after index k: the next free item of the group, or without
 * stealing the next sample of the same pixel. */
KDEVICE uint split_next_work(const SplitBuffers *b, int r, uint k, int w)
{
#ifdef __WORK_STEALING__
  (void)k;
  (void)w;
  return kernel_atomic_inc_uint(&b->work_pool[r / SPLIT_GROUP_SIZE]);
#else
  (void)b;
  return k + (uint)split_group_pixels(r, w);
#endif
}

/* The output record of a pixel of the piece. */
KDEVICE KGLOBAL float *split_pixel_output(const KernelContext *kg, const SplitBuffers *b, int w,
                                          int px, int py)
{
  return b->outputs + (long)(py * w + px) * kernel_data(kg).film.pass_stride;
}

/* Ray i of a queue, or -1 past its end. */
KDEVICE int split_queued_ray(const SplitBuffers *b, int queue, int i)
{
  if (i < 0 || i >= (int)b->queue_counters[queue])
    return -1;
  return (int)b->queue_slots[queue * b->queue_size + i];
}

/* Ray r takes work index k: a fresh path from its pixel's camera ray, a
 * sample without a ray, or no more work. */
KDEVICE void split_start_sample(KernelContext *kg, const SplitBuffers *b, const SplitPiece *p,
                                int r, uint k, uchar started)
{
  int px, py, sample;
  b->work_index[r] = k;
  if (!split_work_item(r, k, p->w, p->start_sample, p->num_samples, &px, &py, &sample)) {
    b->ray_state[r] = SPLIT_RAY_INACTIVE;
    return;
  }
  uint rng = p->rng_state[(p->rng_origin_y + py) * p->parent_stride + p->rng_origin_x + px];
  SampleHash hash;
  KernelRay ray;
  if (!path_pixel_sample(kg, rng, sample, p->x + px, p->y + py, &hash, &ray)) {
    b->ray_state[r] = SPLIT_RAY_EMPTY_SAMPLE;
    return;
  }
  ShadingPoint scratch = b->scratch[2 * r];
  BounceState state;
  RadianceAccumulator L;
  radiance_reset(&L, kernel_data(kg).film.use_light_pass);
  bounce_state_init(kg, &scratch, &state, &hash, sample, &ray);
  b->scratch[2 * r] = scratch;
  b->rng[r] = hash;
  b->ray[r] = ray;
  b->state[r] = state;
  b->L[r] = L;
  b->throughput[r] = make_float3(1.0f, 1.0f, 1.0f);
  b->transparency[r] = 0.0f;
  b->ray_state[r] = started;
}

#endif /* KERNEL_SPLIT_SPLIT_DATA_H */

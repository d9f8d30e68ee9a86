#ifndef KERNEL_KERNEL_VOLUME_STACK_H
#define KERNEL_KERNEL_VOLUME_STACK_H

/* The volumes around a path: entries {object, shader} in the order they
 * were entered, ended by shader -1, at most 15 of them. An object appears
 * at most once. */

#include "kernel_path_state.h"
#include "bvh/bvh.h"
#include "kernel_random.h"
#include "kernel_setup.h"

/* Hits asked of the volume query; it may write one record more. */
#define STACK_QUERY_MAX_HITS 32
#define STACK_QUERY_HIT_RECORDS (STACK_QUERY_MAX_HITS + 1)

typedef enum SegmentSamplingMode {
  SEGMENT_SAMPLING_NONE = -1,
  SEGMENT_SAMPLING_DISTANCE = 0,
  SEGMENT_SAMPLING_EQUIANGULAR = 0x40000,
  SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE = 0x80000
} SegmentSamplingMode;

KDEVICE int volume_stack_size(const VolumeStackEntry *stack)
{
  int n = 0;
  while (n < VOLUME_STACK_SLOTS - 1 && stack[n].shader != -1)
    n++;
  return n;
}

KDEVICE bool volume_stack_holds(const VolumeStackEntry *stack, int object)
{
  for (int i = 0; i < VOLUME_STACK_SLOTS - 1 && stack[i].shader != -1; i++) {
    if (stack[i].object == object)
      return true;
  }
  return false;
}

/* The world volume alone, or nothing. */
KDEVICE void volume_stack_set_world(const KernelContext *kg, VolumeStackEntry *stack)
{
  int world = kernel_data(kg).background.volume_shader;
  if (world != -1) {
    stack[0].object = -1;
    stack[0].shader = world;
    stack[1].shader = -1;
  }
  else {
    stack[0].shader = -1;
  }
}

/* Appends {object, shader} unless the stack is full. */
KDEVICE bool volume_stack_push(VolumeStackEntry *stack, int object, int shader)
{
  int n = volume_stack_size(stack);
  if (n >= VOLUME_STACK_SLOTS - 1)
    return false;
  stack[n].object = object;
  stack[n].shader = shader;
  stack[n + 1].shader = -1;
  return true;
}

/* One crossing of a surface: leaving when back-facing, entering when
 * front-facing. Surfaces without a volume program change nothing. */
KDEVICE void volume_stack_update(const KernelContext *kg, const ShadingPoint *sd,
                                 VolumeStackEntry *stack)
{
  (void)kg;
  if (!(sd->flags & SHADER_FLAG_HAS_VOLUME))
    return;
  if (sd->flags & SHADING_FLAG_BACKFACING) {
    int n = volume_stack_size(stack);
    for (int i = 0; i < n; i++) {
      if (stack[i].object == sd->object) {
        /* The end marker moves down too. */
        for (int j = i; j < n; j++)
          stack[j] = stack[j + 1];
        return;
      }
    }
    return;
  }
  if (volume_stack_holds(stack, sd->object))
    return;
  volume_stack_push(stack, sd->object, sd->shader);
}

/* -1, 0, 1 for a nearer, equally far, farther a; NaN sorts first. */
KDEVICE int hit_distance_compare(const HitRecord *a, const HitRecord *b)
{
  if (a->t > b->t) {
    return 1;
  }
  if (a->t == b->t) {
    return 0;
  }
  return -1;
}

/* Ascending distance, stable; insertion sort, as the lists are short and
 * mostly in order already. Shadow and volume-stack walks share it. */
KDEVICE void hits_sort_by_distance(HitRecord *hits, int count)
{
  for (int i = 1; i < count; i++) {
    HitRecord h = hits[i];
    int j = i - 1;
    while (j >= 0 && hit_distance_compare(&h, &hits[j]) < 0) {
      hits[j + 1] = hits[j];
      j--;
    }
    hits[j + 1] = h;
  }
}

/* Objects the camera ray entered from outside, in front of the camera. */
typedef struct CameraVolumeWalk {
  int entered[STACK_QUERY_HIT_RECORDS];
  int entered_count;
  int appended;
} CameraVolumeWalk;

/* One boundary met by the camera's query, in distance order. A front face
 * means the object begins in front of the camera; a back face of an object
 * not begun so encloses the camera. The stack keeps 15 entries at most. */
KDEVICE void volume_stack_camera_crossing(CameraVolumeWalk *walk, VolumeStackEntry *stack,
                                          int object, int shader, bool backfacing)
{
  if (!backfacing) {
    if (walk->entered_count < STACK_QUERY_HIT_RECORDS)
      walk->entered[walk->entered_count++] = object;
    return;
  }
  for (int i = 0; i < walk->entered_count; i++) {
    if (walk->entered[i] == object)
      return;
  }
  if (volume_stack_holds(stack, object))
    return;
  if (volume_stack_push(stack, object, shader))
    walk->appended++;
}

KDEVICE bool any_heterogeneous_volume(const KernelContext *kg, const VolumeStackEntry *stack)
{
  for (int i = 0; i < VOLUME_STACK_SLOTS && stack[i].shader != -1; i++) {
    if (shader_flag_word(kg, stack[i].shader) & SHADER_FLAG_HETEROGENEOUS_VOLUME)
      return true;
  }
  return false;
}

/* Mixed distance and equiangular entries ask for both techniques. */
KDEVICE int pick_segment_sampling_mode(const KernelContext *kg, const VolumeStackEntry *stack)
{
  if (kernel_data(kg).integrator.lamp_count == 0)
    return SEGMENT_SAMPLING_DISTANCE;
  if (stack[0].shader == -1)
    return SEGMENT_SAMPLING_NONE;
  int mode = SEGMENT_SAMPLING_NONE;
  for (int i = 0; i < VOLUME_STACK_SLOTS && stack[i].shader != -1; i++) {
    int flags = shader_flag_word(kg, stack[i].shader);
    if (flags & SHADER_FLAG_VOLUME_MIS)
      return SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE;
    if (flags & SHADER_FLAG_VOLUME_EQUIANGULAR)
      mode = (mode == SEGMENT_SAMPLING_DISTANCE) ? SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE :
                                                   SEGMENT_SAMPLING_EQUIANGULAR;
    else
      mode = (mode == SEGMENT_SAMPLING_EQUIANGULAR) ? SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE :
                                                      SEGMENT_SAMPLING_DISTANCE;
  }
  return mode;
}

/* The stack of a new camera path: the volumes enclosing the camera, found
 * by the boundaries its ray crosses, or the world volume alone. */
KDEVICE void volume_stack_from_camera(const KernelContext *kg, ShadingPoint *sd,
                                      const BounceState *state, const KernelRay *ray,
                                      VolumeStackEntry *stack)
{
  if (!kernel_data(kg).cam.is_inside_volume || !ray) {
    volume_stack_set_world(kg, stack);
    return;
  }
  KernelRay query = *ray;
  query.t = KERNEL_FLT_MAX;
  HitRecord hits[STACK_QUERY_HIT_RECORDS];
  int count = (int)intersect_volume_hits(
      kg, &query, hits, (uint)STACK_QUERY_MAX_HITS, state->flags & 0xfffu);
  count = clamp_int(count, 0, STACK_QUERY_MAX_HITS);
  CameraVolumeWalk walk;
  walk.entered_count = 0;
  walk.appended = 0;
  stack[0].shader = -1;
  hits_sort_by_distance(hits, count);
  for (int i = 0; i < count; i++) {
    setup_shading_point_from_hit(kg, sd, &hits[i], &query);
    volume_stack_camera_crossing(
        &walk, stack, sd->object, sd->shader, (sd->flags & SHADING_FLAG_BACKFACING) != 0);
  }
  if (walk.appended == 0)
    volume_stack_set_world(kg, stack);
}

/* Every crossing along a segment the path skipped, in order of
 * distance. */
KDEVICE void volume_stack_update_segment(const KernelContext *kg, ShadingPoint *sd,
                                         const KernelRay *ray, VolumeStackEntry *stack)
{
  KernelRay query = *ray;
  HitRecord hits[STACK_QUERY_HIT_RECORDS];
  int count = (int)intersect_volume_hits(kg, &query, hits, (uint)STACK_QUERY_MAX_HITS, 0xfffu);
  count = clamp_int(count, 0, STACK_QUERY_MAX_HITS);
  hits_sort_by_distance(hits, count);
  for (int i = 0; i < count; i++) {
    setup_shading_point_from_hit(kg, sd, &hits[i], &query);
    volume_stack_update(kg, sd, stack);
  }
}

/* The start of a camera path; sd is scratch for the stack's set-up. */
KDEVICE_OUTLINE void bounce_state_init(const KernelContext *kg, ShadingPoint *sd,
                                       BounceState *state, const SampleHash *hash, int sample,
                                       const KernelRay *ray)
{
  bounce_state_fill_start(kg, state, sample);
  if (kernel_data(kg).integrator.scene_has_volumes) {
    volume_stack_from_camera(kg, sd, state, ray, state->volume_entries);
    state->volume_lcg = *hash * 1103515245u + (uint)sample * 1744908073u + 12345u;
  }
  else {
    state->volume_entries[0].shader = -1;
  }
}

#endif /* KERNEL_KERNEL_VOLUME_STACK_H */

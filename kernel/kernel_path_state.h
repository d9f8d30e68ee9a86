#ifndef KERNEL_KERNEL_PATH_STATE_H
#define KERNEL_KERNEL_PATH_STATE_H

/* The per-path record of the integrator and the small operations every
 * path step performs on it. Bounce limits in the constant block are the
 * settings plus one: a counter at or above a maximum ends the path, one at
 * or below a minimum skips Russian roulette. */

#include "kernel_shading_point.h"
#include "kernel_types.h"

/* Room for 15 volumes and the end marker. */
#define VOLUME_STACK_SLOTS 16

typedef struct VolumeStackEntry {
  /* -1 for the world volume. */
  int object;
  /* -1 ends the list. */
  int shader;
} VolumeStackEntry;

typedef struct BounceState {
  uint flags;
  int dimension_base;
  int sample_index;
  int sample_count;
  int bounces;
  int diffuse_bounces;
  int glossy_bounces;
  int transmission_bounces;
  int transparent_bounces;
  float smallest_bsdf_pdf;
  float last_bsdf_pdf;
  float distance_since_bounce;
  int volume_bounces;
  uint volume_lcg;
  VolumeStackEntry volume_entries[VOLUME_STACK_SLOTS];
} BounceState;

/* Random dimensions of a sample. The camera takes 0-4; every bounce owns
 * twelve from dimension_base (8 at the start), and decisions that can
 * repeat across transparent passes at one bounce add 12 per pass. */
typedef enum SampleDimension {
  SAMPLE_FILTER_U = 0,
  SAMPLE_FILTER_V = 1,
  SAMPLE_LENS_U = 2,
  SAMPLE_LENS_V = 3,
  SAMPLE_TIME = 4,
  SAMPLE_FIRST_BOUNCE = 8,
  /* Offsets from dimension_base. */
  SAMPLE_BSDF_U = 0,
  SAMPLE_BSDF_V = 1,
  SAMPLE_CLOSURE_PICK = 2,
  SAMPLE_LIGHT_PICK = 3,
  SAMPLE_LIGHT_U = 4,
  SAMPLE_LIGHT_V = 5,
  SAMPLE_TERMINATE = 7,
  SAMPLE_PHASE_U = 8,
  SAMPLE_PHASE_V = 9,
  SAMPLE_SCATTER_CHANNEL = 10,
  SAMPLE_SCATTER_DISTANCE = 11,
  SAMPLE_BOUNCE_DIMENSIONS = 12
} SampleDimension;

/* The start of a camera path, its volume stack aside. */
KDEVICE void bounce_state_fill_start(const KernelContext *kg, BounceState *state, int sample)
{
  state->flags = RKF_CAMERA | RKF_NO_EMISSION_MIS;
  state->dimension_base = SAMPLE_FIRST_BOUNCE;
  state->sample_index = sample;
  state->sample_count = kernel_data(kg).integrator.aa_samples;
  state->bounces = 0;
  state->diffuse_bounces = 0;
  state->glossy_bounces = 0;
  state->transmission_bounces = 0;
  state->transparent_bounces = 0;
  state->smallest_bsdf_pdf = 3.4028235e38f;
  state->last_bsdf_pdf = 0.0f;
  state->distance_since_bounce = 0.0f;
  state->volume_bounces = 0;
}

/* The state after a closure or phase sample with the given label. The
 * transmit and singular bits are not read: their absence says it. */
KDEVICE void bounce_state_advance(const KernelContext *kg, BounceState *state, int label)
{
  uint flags = state->flags;
  if (label & LABEL_TRANSPARENT) {
    /* A camera path stays one through any number of transparent passes. */
    state->transparent_bounces++;
    flags |= RKF_TRANSPARENT;
    if (!kernel_data(kg).integrator.transparent_shadows)
      flags |= RKF_NO_EMISSION_MIS;
    state->flags = flags;
    return;
  }
  state->bounces++;
  state->dimension_base += SAMPLE_BOUNCE_DIMENSIONS;
  if (label & LABEL_VOLUME_SCATTER) {
    state->volume_bounces++;
    flags &= ~0x107Fu;
    flags |= RKF_VOLUME_SCATTER;
    state->flags = flags;
    return;
  }
  bool reflect = (label & LABEL_REFLECT) != 0;
  flags &= ~(uint)(RKF_CAMERA | RKF_TRANSPARENT | RKF_VOLUME_SCATTER);
  if (reflect) {
    flags &= ~(uint)RKF_TRANSMIT;
    flags |= RKF_REFLECT;
  }
  else {
    /* A diffuse transmission counts as a transmission. */
    flags &= ~(uint)RKF_REFLECT;
    flags |= RKF_TRANSMIT;
    state->transmission_bounces++;
  }
  if (label & LABEL_DIFFUSE) {
    flags &= ~(uint)(RKF_GLOSSY | RKF_SINGULAR | RKF_NO_EMISSION_MIS);
    flags |= RKF_DIFFUSE | RKF_AFTER_DIFFUSE;
    if (reflect)
      state->diffuse_bounces++;
  }
  else {
    /* Glossy or singular; a singular reflection counts as glossy. */
    flags &= ~(uint)RKF_DIFFUSE;
    if (label & LABEL_GLOSSY)
      flags &= ~(uint)(RKF_SINGULAR | RKF_NO_EMISSION_MIS);
    else
      flags |= RKF_SINGULAR | RKF_NO_EMISSION_MIS;
    flags |= RKF_GLOSSY;
    if (reflect)
      state->glossy_bounces++;
  }
  state->flags = flags;
}

/* Visibility mask of the next ray's closest-hit query. */
KDEVICE uint bounce_state_visibility(const BounceState *state)
{
  uint mask = state->flags & 0xFFFu;
  if (mask & RKF_TRANSMIT)
    mask &= ~(uint)(RKF_DIFFUSE | RKF_GLOSSY);
  if (state->flags & RKF_VOLUME_SCATTER)
    mask |= RKF_DIFFUSE;
  return mask;
}

/* 0 ends the path, 1 skips the roulette; otherwise the mean throughput. */
KDEVICE float survival_probability(const KernelContext *kg, const BounceState *state,
                                   float3 throughput)
{
  if (state->flags & RKF_TRANSPARENT) {
    if (state->transparent_bounces >= kernel_data(kg).integrator.transparent_max_bounce)
      return 0.0f;
    if (state->transparent_bounces <= kernel_data(kg).integrator.transparent_min_bounce)
      return 1.0f;
  }
  else {
    if (state->bounces >= kernel_data(kg).integrator.max_bounce ||
        state->diffuse_bounces >= kernel_data(kg).integrator.max_diffuse_bounce ||
        state->glossy_bounces >= kernel_data(kg).integrator.max_glossy_bounce ||
        state->volume_bounces >= kernel_data(kg).integrator.max_volume_bounce ||
        state->transmission_bounces >= kernel_data(kg).integrator.max_transmission_bounce)
      return 0.0f;
    if (state->bounces <= kernel_data(kg).integrator.min_bounce)
      return 1.0f;
  }
  return average_float3(throughput);
}

/* Shadow shading evaluates a transparent occluder one bounce deeper. */
KDEVICE void bounce_state_shift_bounces(BounceState *state, bool raise)
{
  state->bounces += raise ? 1 : -1;
}

#endif /* KERNEL_KERNEL_PATH_STATE_H */

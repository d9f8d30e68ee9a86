#ifndef KERNEL_KERNEL_PATH_STATE_H
#define KERNEL_KERNEL_PATH_STATE_H

/* The per-path record of the integrator. Sampling reads its dimension
 * offset, sample index and count and its transparent bounce counter. */

#define BOUNCE_STATE_VOLUME_ENTRIES 16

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
  VolumeStackEntry volume_entries[BOUNCE_STATE_VOLUME_ENTRIES];
} BounceState;

#endif /* KERNEL_KERNEL_PATH_STATE_H */

#ifndef KERNEL_KERNEL_PATH_STATE_H
#define KERNEL_KERNEL_PATH_STATE_H

/* The per-path record of the integrator. Sampling reads its dimension
 * offset, sample index and count and its transparent bounce counter. */

/* Kinds of ray a path carries. The low twelve bits are also the visibility
 * bits of primitives and ray queries. */
typedef enum RayKindFlags {
  RKF_CAMERA = 0x1,
  RKF_REFLECT = 0x2,
  RKF_TRANSMIT = 0x4,
  RKF_DIFFUSE = 0x8,
  RKF_GLOSSY = 0x10,
  RKF_SINGULAR = 0x20,
  RKF_TRANSPARENT = 0x40,
  RKF_SHADOW_OPAQUE = 0x80,
  RKF_SHADOW_TRANSPARENT = 0x100,
  RKF_VOLUME_SCATTER = 0x400,
  RKF_NO_EMISSION_MIS = 0x1000,
  RKF_AFTER_DIFFUSE = 0x2000,
  RKF_PASSES_WRITTEN = 0x4000
} RayKindFlags;

#define RKF_SHADOW (RKF_SHADOW_OPAQUE | RKF_SHADOW_TRANSPARENT)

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

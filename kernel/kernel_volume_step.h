#ifndef KERNEL_KERNEL_VOLUME_STEP_H
#define KERNEL_KERNEL_VOLUME_STEP_H

/* One step of a recorded volume segment. The CPU keeps two heap buffers of
 * them per rendering task; the GPUs keep each segment's steps in private
 * memory, at most VOLUME_GPU_MAX_STEPS of them. */

#include "kernel_types.h"

#ifndef VOLUME_GPU_MAX_STEPS
#define VOLUME_GPU_MAX_STEPS 64
#endif

typedef struct VolumeStepRecord {
  /* Zero for a step without media. */
  float3 scattering;
  float3 extinction;
  /* From the segment start to the end of this step. */
  float3 transmittance_to_end;
  /* Cumulative scattering weight to the end of this step, 1 at the last
   * step (0 for a channel that never scatters). */
  float3 scatter_cdf;
  float end_distance;
  float shade_distance;
  /* ShadingFlag bits of the step's media. */
  int flags;
} VolumeStepRecord;

#endif /* KERNEL_KERNEL_VOLUME_STEP_H */

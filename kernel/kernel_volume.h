#ifndef KERNEL_KERNEL_VOLUME_H
#define KERNEL_KERNEL_VOLUME_H

/* Media along a path segment: free flight, recorded (decoupled) segments
 * and the phase bounce. No medium is integrated yet: every segment leaves
 * the path unchanged and nothing scatters, which is exact while no shader
 * has a volume program. */

#include "kernel_accumulate.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_volume_stack.h"

typedef enum SegmentOutcome {
  SEGMENT_SCATTERED = 0,
  SEGMENT_PASSED = 1,
  SEGMENT_EMPTY = 2
} SegmentOutcome;

/* Medium flags of a recorded segment. */
#define SEGMENT_MEDIUM_EMISSION 0x2
#define SEGMENT_MEDIUM_SCATTER 0x80

typedef struct RecordedSegment {
  int step_count;
  int medium_flags;
  int sampling_mode;
  float3 transmittance;
  float3 emission;
} RecordedSegment;

/* Free flight samples distances; the decoupled technique records the
 * segment first, for equiangular and mixed media and when every light is
 * connected along it. */
KDEVICE bool segment_is_decoupled(bool direct, int sampling_mode)
{
  return sampling_mode != SEGMENT_SAMPLING_DISTANCE || direct;
}

KDEVICE int volume_free_flight(KernelContext *kg, BounceState *state, ShadingPoint *sd,
                               const KernelRay *segment, RadianceAccumulator *L,
                               float3 *throughput, const SampleHash *hash, bool heterogeneous)
{
  (void)kg;
  (void)state;
  (void)sd;
  (void)segment;
  (void)L;
  (void)throughput;
  (void)hash;
  (void)heterogeneous;
  return SEGMENT_EMPTY;
}

KDEVICE void volume_record_segment(KernelContext *kg, BounceState *state,
                                   const KernelRay *segment, ShadingPoint *sd,
                                   RecordedSegment *record, bool heterogeneous)
{
  (void)kg;
  (void)state;
  (void)segment;
  (void)sd;
  (void)heterogeneous;
  record->step_count = 0;
  record->medium_flags = 0;
  record->sampling_mode = SEGMENT_SAMPLING_NONE;
  record->transmittance = make_float3(1.0f, 1.0f, 1.0f);
  record->emission = make_float3(0.0f, 0.0f, 0.0f);
}

KDEVICE void release_step_buffer(KernelContext *kg, RecordedSegment *record)
{
  (void)kg;
  (void)record;
}

KDEVICE void connect_lights_along_segment(KernelContext *kg, const SampleHash *hash,
                                          ShadingPoint *sd, ShadingPoint *scratch,
                                          const float3 *throughput, BounceState *state,
                                          RadianceAccumulator *L, int all_lights,
                                          const KernelRay *segment, RecordedSegment *record)
{
  (void)kg;
  (void)hash;
  (void)sd;
  (void)scratch;
  (void)throughput;
  (void)state;
  (void)L;
  (void)all_lights;
  (void)segment;
  (void)record;
}

KDEVICE int volume_pick_recorded_scatter(KernelContext *kg, BounceState *state,
                                         const KernelRay *segment, ShadingPoint *sd,
                                         float3 *throughput, float phase_u, float scatter_u,
                                         RecordedSegment *record, const float3 *light_P,
                                         bool probabilistic)
{
  (void)kg;
  (void)state;
  (void)segment;
  (void)sd;
  (void)throughput;
  (void)phase_u;
  (void)scatter_u;
  (void)record;
  (void)light_P;
  (void)probabilistic;
  return SEGMENT_PASSED;
}

/* A direction from the phase functions at a scatter point; false ends the
 * path. */
KDEVICE bool phase_bounce(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                          float3 *throughput, BounceState *state, RadianceAccumulator *L,
                          KernelRay *ray)
{
  (void)kg;
  (void)hash;
  (void)sd;
  (void)throughput;
  (void)state;
  (void)L;
  (void)ray;
  return false;
}

#endif /* KERNEL_KERNEL_VOLUME_H */

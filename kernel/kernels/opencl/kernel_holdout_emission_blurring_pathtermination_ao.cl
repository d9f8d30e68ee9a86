/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_holdout_emission_blurring_pathtermination_ao(
    __global SplitGlobals *globals,
    __constant KernelConstants *data,
    __global ShadingPoint *shading_records,
    __global float *sample_outputs,
    __global uint *rng_states,
    __global float3 *throughputs,
    __global float *transparencies,
    __global RadianceAccumulator *radiances,
    __global BounceState *path_states,
    __global HitRecord *hits,
    __global float3 *ao_values_a,
    __global float3 *ao_values_b,
    __global KernelRay *ao_rays,
    int sw,
    int sh,
    int sx,
    int sy,
    int stride,
    __global uchar *ray_state,
    __global uint *work_indices,
    __global uint *queue_slots,
    __global uint *queue_counters,
    int queue_size,
    int start_sample,
    int parallel_samples)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.sd = shading_records;
  b.outputs = sample_outputs;
  b.rng = rng_states;
  b.throughput = throughputs;
  b.transparency = transparencies;
  b.L = radiances;
  b.state = path_states;
  b.hit = hits;
  b.ao_alpha = ao_values_a;
  b.ao_color = ao_values_b;
  b.ao_ray = ao_rays;
  b.work_index = work_indices;
  /* Only the piece's width and first sample place a work index. */
  SplitPiece p = {sx, sy, sw, sh, start_sample, 0, 0, 0, 0, 0};
  (void)stride;
  (void)parallel_samples;
  split_holdout_emission_blurring_pathtermination_ao(&kg, &b, &p, split_launch_index());
}

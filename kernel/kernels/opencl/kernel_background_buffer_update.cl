/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_background_buffer_update(
    __global SplitGlobals *globals,
    __constant KernelConstants *data,
    __global float *sample_outputs,
    __global uint *rng_state,
    __global uint *rng_states,
    __global float3 *throughputs,
    __global RadianceAccumulator *radiances,
    __global KernelRay *rays,
    __global BounceState *path_states,
    __global float *transparencies,
    __global uchar *ray_state,
    int sw,
    int sh,
    int sx,
    int sy,
    int stride,
    int rng_origin_x,
    int rng_origin_y,
    int parent_stride,
    __global uint *work_indices,
    __global uint *queue_slots,
    __global uint *queue_counters,
    int queue_size,
    int end_sample,
    int start_sample,
    __global uint *work_pool,
    int num_samples,
    int parallel_samples)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.rng = rng_states;
  b.throughput = throughputs;
  b.transparency = transparencies;
  b.L = radiances;
  b.ray = rays;
  b.state = path_states;
  b.scratch = globals->scratch;
  b.work_index = work_indices;
  b.work_pool = work_pool;
  b.outputs = sample_outputs;
  SplitPiece p = {sx, sy, sw, sh, start_sample, num_samples, rng_origin_x, rng_origin_y,
                  parent_stride, rng_state};
  (void)stride;
  (void)end_sample;
  (void)parallel_samples;
  split_background_buffer_update(&kg, &b, &p, split_launch_index());
}

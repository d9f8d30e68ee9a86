/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_path_trace_data_init(__global SplitGlobals *globals,
                                              __global ShadingPoint *shadow_shading_records,
                                              __constant KernelConstants *data,
                                              __global float *sample_outputs,
                                              __global uint *rng_state,
                                              __global uint *rng_states,
                                              __global float3 *throughputs,
                                              __global float *transparencies,
                                              __global RadianceAccumulator *radiances,
                                              __global KernelRay *rays,
                                              __global BounceState *path_states,
                                              __global SplitShadow *shadow_hits,
                                              __global uchar *ray_state
                                              KERNEL_ARRAYS,
                                              int start_sample,
                                              int sx,
                                              int sy,
                                              int sw,
                                              int sh,
                                              int offset,
                                              int stride,
                                              int rng_origin_x,
                                              int rng_origin_y,
                                              int parent_stride,
                                              __global uint *queue_slots,
                                              __global uint *queue_counters,
                                              int queue_size,
                                              __global uchar *queue_flag,
                                              __global uint *work_indices,
                                              __global uint *work_pool,
                                              int num_samples,
                                              int parallel_samples)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  int r = split_launch_index();
  if (r == 0) {
    globals->kg = kg;
    globals->scratch = shadow_shading_records;
    globals->shadow = shadow_hits;
    *queue_flag = 0;
  }
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.rng = rng_states;
  b.throughput = throughputs;
  b.transparency = transparencies;
  b.L = radiances;
  b.ray = rays;
  b.state = path_states;
  b.scratch = shadow_shading_records;
  b.work_index = work_indices;
  b.work_pool = work_pool;
  b.outputs = sample_outputs;
  SplitPiece p = {sx, sy, sw, sh, start_sample, num_samples, rng_origin_x, rng_origin_y,
                  parent_stride, rng_state};
  (void)offset;
  (void)stride;
  (void)parallel_samples;
  split_data_init(&kg, &b, &p, r);
}

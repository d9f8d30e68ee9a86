/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_shader_eval(__global SplitGlobals *globals,
                                                __constant KernelConstants *data,
                                                __global ShadingPoint *shading_records,
                                                __global uint *rng_states,
                                                __global KernelRay *rays,
                                                __global BounceState *path_states,
                                                __global HitRecord *hits,
                                                __global uchar *ray_state,
                                                __global uint *queue_slots,
                                                __global uint *queue_counters,
                                                int queue_size)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.sd = shading_records;
  b.rng = rng_states;
  b.ray = rays;
  b.state = path_states;
  b.hit = hits;
  split_shader_eval(&kg, &b, split_launch_index());
}

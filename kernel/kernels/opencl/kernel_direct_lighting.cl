/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_direct_lighting(__global SplitGlobals *globals,
                                                    __constant KernelConstants *data,
                                                    __global ShadingPoint *shading_records,
                                                    __global uint *rng_states,
                                                    __global BounceState *path_states,
                                                    __global uint *direct_light_flags,
                                                    __global KernelRay *direct_light_rays,
                                                    __global ClosureEvalSums *direct_light_evals,
                                                    __global uchar *ray_state,
                                                    __global uint *queue_slots,
                                                    __global uint *queue_counters,
                                                    int queue_size)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.sd = shading_records;
  b.rng = rng_states;
  b.state = path_states;
  b.light_flags = direct_light_flags;
  b.light_ray = direct_light_rays;
  b.light_eval = direct_light_evals;
  b.scratch = globals->scratch;
  split_direct_lighting(&kg, &b, split_launch_index());
}

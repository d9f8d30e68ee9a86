/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_shadow_blocked(__global SplitGlobals *globals,
                                                   __constant KernelConstants *data,
                                                   __global BounceState *path_states,
                                                   __global KernelRay *direct_light_rays,
                                                   __global KernelRay *ao_rays,
                                                   __global uchar *ray_state,
                                                   __global uint *queue_slots,
                                                   __global uint *queue_counters,
                                                   int queue_size)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.state = path_states;
  b.light_ray = direct_light_rays;
  b.ao_ray = ao_rays;
  b.scratch = globals->scratch;
  b.shadow = globals->shadow;
  split_shadow_blocked(&kg, &b, split_launch_index());
}

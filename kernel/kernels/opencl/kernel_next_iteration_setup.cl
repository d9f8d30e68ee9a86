/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_next_iteration_setup(
    __global SplitGlobals *globals,
    __constant KernelConstants *data,
    __global ShadingPoint *shading_records,
    __global uint *rng_states,
    __global float3 *throughputs,
    __global RadianceAccumulator *radiances,
    __global KernelRay *rays,
    __global BounceState *path_states,
    __global KernelRay *direct_light_rays,
    __global uint *direct_light_flags,
    __global ClosureEvalSums *direct_light_evals,
    __global KernelRay *ao_rays,
    __global float3 *ao_values_b,
    __global float3 *ao_values_a,
    __global uchar *ray_state,
    __global uint *queue_slots,
    __global uint *queue_counters,
    int queue_size,
    __global uchar *queue_flag)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.sd = shading_records;
  b.rng = rng_states;
  b.throughput = throughputs;
  b.L = radiances;
  b.ray = rays;
  b.state = path_states;
  b.light_ray = direct_light_rays;
  b.light_flags = direct_light_flags;
  b.light_eval = direct_light_evals;
  b.ao_ray = ao_rays;
  b.ao_color = ao_values_b;
  b.ao_alpha = ao_values_a;
  b.shadow = globals->shadow;
  (void)queue_flag;
  split_next_iteration_setup(&kg, &b, split_launch_index());
}

/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_lamp_emission(__global SplitGlobals *globals,
                                                  __constant KernelConstants *data,
                                                  __global float3 *throughputs,
                                                  __global RadianceAccumulator *radiances,
                                                  __global KernelRay *rays,
                                                  __global BounceState *path_states,
                                                  __global HitRecord *hits,
                                                  __global uchar *ray_state,
                                                  int sw,
                                                  int sh,
                                                  __global uint *queue_slots,
                                                  __global uint *queue_counters,
                                                  int queue_size,
                                                  __global uchar *queue_flag,
                                                  int parallel_samples)
{
  KernelContext kg = split_context(globals, data);
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  b.throughput = throughputs;
  b.L = radiances;
  b.ray = rays;
  b.state = path_states;
  b.hit = hits;
  b.scratch = globals->scratch;
  (void)sw;
  (void)sh;
  (void)queue_flag;
  (void)parallel_samples;
  split_lamp_emission(&kg, &b, split_launch_index());
}

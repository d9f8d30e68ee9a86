/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_queue_enqueue(__global uint *queue_slots,
                                                  __global uint *queue_counters,
                                                  __global uchar *ray_state,
                                                  int queue_size)
{
  SplitBuffers b = split_queue_buffers(ray_state, queue_slots, queue_counters, queue_size);
  split_queue_enqueue(&b, split_launch_index());
}

/* One stage of the split path. The argument list matches the host's binding
 * order exactly. */

#include "compat/compat_opencl.h"
#include "split/split_stages.h"

__kernel void kernel_ocl_path_trace_sum_all_radiance(__constant KernelConstants *data,
                                                     __global float *buffer,
                                                     __global float *sample_outputs,
                                                     int parallel_samples,
                                                     int sw,
                                                     int sh,
                                                     int stride,
                                                     int buffer_origin_x,
                                                     int buffer_origin_y,
                                                     int parent_stride,
                                                     int start_sample)
{
  KernelContext kg;
  kg.data = data;
  (void)parallel_samples;
  (void)stride;
  split_sum_all_radiance(&kg, buffer, sample_outputs, (int)get_global_id(0),
                         (int)get_global_id(1), sw, sh, buffer_origin_x, buffer_origin_y,
                         parent_stride, start_sample);
}

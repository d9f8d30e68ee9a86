/* OpenCL entry points. The device expands the quoted includes and builds
 * this file; argument lists match the host's binding order exactly: the
 * constant block, the task's buffers, the 38 named arrays, the scalars.
 * Each entry hands its work to a function kept out of line: PoCL holds an
 * entry's own private records once for every work item of a group. */

#include "compat/compat_opencl.h"
#include "kernel.h"

/* The base program holds the film, shader and bake kernels; the mega
 * program (__COMPILE_ONLY_MEGAKERNEL__) only the path-trace kernel, so
 * neither pays for the other's code. */

/* KERNEL_ARRAY_PARAMS expands to the 38 array parameters while
 * KERNEL_ARRAY is defined as a parameter. */
#define KERNEL_ARRAY_PARAMS KERNEL_ARRAYS

#ifndef __COMPILE_ONLY_MEGAKERNEL__
#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_convert_to_byte(__constant KernelConstants *data,
                                         __global uchar4 *rgba,
                                         __global float *buffer
                                         KERNEL_ARRAY_PARAMS,
                                         float sample_scale,
                                         int sx,
                                         int sy,
                                         int sw,
                                         int sh,
                                         int offset,
                                         int stride)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = sx + (int)get_global_id(0);
  int y = sy + (int)get_global_id(1);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  if (x < sx + sw && y < sy + sh) {
    film_convert_to_byte(&kg, rgba, buffer, sample_scale, x, y, offset, stride);
  }
}

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_convert_to_half_float(__constant KernelConstants *data,
                                               __global ushort *rgba,
                                               __global float *buffer
                                               KERNEL_ARRAY_PARAMS,
                                               float sample_scale,
                                               int sx,
                                               int sy,
                                               int sw,
                                               int sh,
                                               int offset,
                                               int stride)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = sx + (int)get_global_id(0);
  int y = sy + (int)get_global_id(1);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  if (x < sx + sw && y < sy + sh) {
    film_convert_to_half(&kg, rgba, buffer, sample_scale, x, y, offset, stride);
  }
}

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_shader(__constant KernelConstants *data,
                                __global uint4 *input,
                                __global float4 *output,
                                __global float *output_luma
                                KERNEL_ARRAY_PARAMS,
                                int type,
                                int sx,
                                int sw,
                                int offset,
                                int sample)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = sx + (int)get_global_id(0);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  /* Shader inputs are indexed from the part's own start: the offset only
   * matters to bake inputs. */
  (void)offset;
  if (x < sx + sw) {
    evaluate_displace_background(&kg, input, output, output_luma, type, x, sample);
  }
}

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_bake(__constant KernelConstants *data,
                              __global uint4 *input,
                              __global float4 *output
                              KERNEL_ARRAY_PARAMS,
                              int type,
                              int filter,
                              int sx,
                              int sw,
                              int offset,
                              int sample)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = sx + (int)get_global_id(0);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  if (x < sx + sw) {
    evaluate_bake_input(&kg, input, output, type, filter, x, offset, sample);
  }
}

#else /* __COMPILE_ONLY_MEGAKERNEL__ */
#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void kernel_ocl_path_trace(__constant KernelConstants *data,
                                    __global float *buffer,
                                    __global uint *rng_state
                                    KERNEL_ARRAY_PARAMS,
                                    int sample,
                                    int sx,
                                    int sy,
                                    int sw,
                                    int sh,
                                    int offset,
                                    int stride)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  int x = sx + (int)get_global_id(0);
  int y = sy + (int)get_global_id(1);
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  if (x < sx + sw && y < sy + sh) {
#ifndef __NO_BRANCHED_PATH__
    if (kernel_data(&kg).integrator.branched != 0) {
      trace_sample_branched(&kg, buffer, rng_state, sample, x, y, offset, stride);
      return;
    }
#endif
    trace_sample(&kg, buffer, rng_state, sample, x, y, offset, stride);
  }
}
#endif /* __COMPILE_ONLY_MEGAKERNEL__ */

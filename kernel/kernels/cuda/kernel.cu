/* CUDA entry points. CUDA's own 12-byte vector types live at global scope,
 * so the kernel is compiled inside a namespace with 16-byte types of its
 * own. The entries take a rectangle's origin and size, or a range of
 * points, and do one pixel or point per thread inside it. */

namespace vlt_cuda {

#include "compat/compat_cuda.h"
#include "kernel.h"

KERNEL_ENTRY void kernel_cuda_path_trace(float *buffer, uint *rng_state, int sample, int sx,
                                         int sy, int sw, int sh, int offset, int stride)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  int y = sy + blockDim.y * blockIdx.y + threadIdx.y;
  if (x < sx + sw && y < sy + sh) {
    trace_sample(0, buffer, rng_state, sample, x, y, offset, stride);
  }
}

KERNEL_ENTRY void kernel_cuda_branched_path_trace(float *buffer, uint *rng_state, int sample,
                                                  int sx, int sy, int sw, int sh, int offset,
                                                  int stride)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  int y = sy + blockDim.y * blockIdx.y + threadIdx.y;
  if (x < sx + sw && y < sy + sh) {
#ifndef __NO_BRANCHED_PATH__
    trace_sample_branched(0, buffer, rng_state, sample, x, y, offset, stride);
#else
    trace_sample(0, buffer, rng_state, sample, x, y, offset, stride);
#endif
  }
}

KERNEL_ENTRY void kernel_cuda_convert_to_byte(uchar4 *rgba, float *buffer, float sample_scale,
                                              int sx, int sy, int sw, int sh, int offset,
                                              int stride)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  int y = sy + blockDim.y * blockIdx.y + threadIdx.y;
  if (x < sx + sw && y < sy + sh) {
    film_convert_to_byte(0, rgba, buffer, sample_scale, x, y, offset, stride);
  }
}

KERNEL_ENTRY void kernel_cuda_convert_to_half_float(ushort *rgba, float *buffer,
                                                    float sample_scale, int sx, int sy, int sw,
                                                    int sh, int offset, int stride)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  int y = sy + blockDim.y * blockIdx.y + threadIdx.y;
  if (x < sx + sw && y < sy + sh) {
    film_convert_to_half(0, rgba, buffer, sample_scale, x, y, offset, stride);
  }
}

KERNEL_ENTRY void kernel_cuda_shader(uint4 *input, float4 *output, float *output_luma, int type,
                                     int sx, int sw, int offset, int sample)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  (void)offset;
  if (x < sx + sw) {
    evaluate_displace_background(0, input, output, output_luma, type, x, sample);
  }
}

KERNEL_ENTRY void kernel_cuda_bake(uint4 *input, float4 *output, int type, int filter, int sx,
                                   int sw, int offset, int sample)
{
  int x = sx + blockDim.x * blockIdx.x + threadIdx.x;
  if (x < sx + sw) {
    evaluate_bake_input(0, input, output, type, filter, x, offset, sample);
  }
}

}  // namespace vlt_cuda

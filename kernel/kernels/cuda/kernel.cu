/* CUDA entry points. CUDA's own 12-byte vector types live at global scope,
 * so the kernel is compiled inside a namespace with 16-byte types of its
 * own. The entries take a rectangle's origin and size. */

namespace vlt_cuda {

#include "compat/compat_cuda.h"
#include "kernel.h"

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

}  // namespace vlt_cuda

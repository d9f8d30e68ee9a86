// The body of one instruction-set build: included by each kernel_<isa>.cpp
// after it has defined KERNEL_ISA_NAMESPACE. Everything the kernel calls is
// static inside that namespace, so no build can borrow another's code.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

static void film_to_byte_entry(KernelContext *kg, uchar4 *rgba, float *buffer, float sample_scale,
                               int x, int y, int offset, int stride)
{
  film_convert_to_byte(kg, rgba, buffer, sample_scale, x, y, offset, stride);
}

static void film_to_half_entry(KernelContext *kg, half4 *rgba, float *buffer, float sample_scale,
                               int x, int y, int offset, int stride)
{
  film_convert_to_half(
      kg, reinterpret_cast<ushort *>(rgba), buffer, sample_scale, x, y, offset, stride);
}

extern const KernelEntries entries;
const KernelEntries entries = {KERNEL_ISA_NAME, film_to_byte_entry, film_to_half_entry};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

#ifndef KERNEL_CPU_KERNEL_CPU_H
#define KERNEL_CPU_KERNEL_CPU_H

// The CPU kernel as the host sees it: the context record, its binding, and
// one entry table per instruction-set build.

#include <cstddef>
#include <cstdlib>

#include "kernel/cpu/kernel_isas.h"
#include "util/debug.h"
#include "util/system.h"
#include "util/types.h"

namespace vlt {
#include "kernel/kernel_context.h"

// Records one device array or image in the context. Unknown names and image
// ids outside their kind's range are ignored.
void bind_kernel_array(KernelContext &kg, const char *name, void *data, int width, int height,
                       int depth, int interpolation, int extension);
// Copies the constant block "__data", at most sizeof(KernelConstants) bytes.
void bind_kernel_constants(KernelContext &kg, const char *name, const void *host, size_t size);

// The four entry points of one build; each works on one pixel or point.
struct KernelEntries {
  const char *name;
  void (*trace_pixel)(KernelContext *kg, float *buffer, uint *rng_state, int sample, int x, int y,
                      int offset, int stride);
  void (*film_to_byte)(KernelContext *kg, uchar4 *rgba, float *buffer, float sample_scale, int x,
                       int y, int offset, int stride);
  void (*film_to_half)(KernelContext *kg, half4 *rgba, float *buffer, float sample_scale, int x,
                       int y, int offset, int stride);
  void (*shader_eval)(KernelContext *kg, uint4 *input, float4 *output, float *output_luma,
                      int type, int filter, int i, int offset, int sample);
};

// Every level of the build's list, lowest first, built or not.
enum KernelIsa {
#define KERNEL_ISA_ENUM(isa, ISA, ...) KERNEL_ISA_##ISA,
  KERNEL_ISA_LEVELS(KERNEL_ISA_ENUM)
#undef KERNEL_ISA_ENUM
  KERNEL_ISA_COUNT,
};

// The build of one level, or null when this program was built without it.
const KernelEntries *kernel_entries(KernelIsa isa);
// Whether the processor and the debug flags allow the level.
bool kernel_isa_supported(KernelIsa isa, const DebugFlags &flags, const CPUCapabilities &caps);
// Whether this program has the level and this processor runs it.
bool kernel_isa_runs_here(KernelIsa isa);
// The highest level both the processor and the debug flags allow, among
// the levels this program has.
KernelIsa kernel_select_isa(const DebugFlags &flags, const CPUCapabilities &caps);
const KernelEntries &kernel_select_entries();

}  // namespace vlt

#endif

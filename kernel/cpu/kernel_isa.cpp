// The body of one instruction-set build, compiled once per level with
// KERNEL_ISA_NAMESPACE and KERNEL_ISA_NAME defined. Everything the kernel
// calls is static inside that namespace, so no build can borrow another's
// code.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

static void trace_pixel_entry(KernelContext *kg, float *buffer, uint *rng_state, int sample, int x,
                              int y, int offset, int stride)
{
#ifndef __NO_BRANCHED_PATH__
  // The integrator is chosen for each call from the bound constants, so these must be bound before
  // tracing. Defining __NO_BRANCHED_PATH__ leaves only the plain tracer, whatever the constant
  // says.
  if (kernel_data(kg).integrator.branched != 0) {
    trace_sample_branched(kg, buffer, rng_state, sample, x, y, offset, stride);
    return;
  }
#endif
  trace_sample(kg, buffer, rng_state, sample, x, y, offset, stride);
}

static void film_to_byte_entry(KernelContext *kg, uchar4 *rgba, float *buffer, float sample_scale,
                               int x, int y, int offset, int stride)
{
  film_convert_to_byte(kg, rgba, buffer, sample_scale, x, y, offset, stride);
}

static void film_to_half_entry(KernelContext *kg, half4 *rgba, float *buffer, float sample_scale,
                               int x, int y, int offset, int stride)
{
  // The film code takes plain 16-bit values, so this cast needs half4 to be laid out as
  // consecutive ushorts.
  film_convert_to_half(
      kg, reinterpret_cast<ushort *>(rgba), buffer, sample_scale, x, y, offset, stride);
}

static void shader_eval_entry(KernelContext *kg, uint4 *input, float4 *output, float *output_luma,
                              int type, int filter, int i, int offset, int sample)
{
  // Types 0 and 1 go to the displacement and background evaluator, which takes neither filter nor
  // offset. Types from 2 up are bakes, and output_luma is not passed on for them.
  if (type < 2) {
    (void)offset;
    evaluate_displace_background(kg, input, output, output_luma, type, i, sample);
    return;
  }
  evaluate_bake_input(kg, input, output, type, filter, i, offset, sample);
}

// A namespace-scope const has internal linkage in C++; this declaration makes the table visible to
// the host's lookup.
extern const KernelEntries entries;
// Initialised by position, so the order must follow the fields of KernelEntries.
const KernelEntries entries = {KERNEL_ISA_NAME, trace_pixel_entry, film_to_byte_entry,
                               film_to_half_entry, shader_eval_entry};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

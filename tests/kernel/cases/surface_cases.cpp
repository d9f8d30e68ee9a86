// Compiled once per instruction-set build, in that build's namespace: thin
// entries around the kernel functions, inlined here with the build's flags.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"
#include "surface_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

namespace {

float4 case_lookup_2d(const KernelContext *kg, int id, float x, float y) {
  return image_lookup_2d(kg, id, x, y);
}

float4 case_lookup_3d(const KernelContext *kg, int id, float x, float y, float z) {
  return image_lookup_3d(kg, id, x, y, z);
}

float4 case_lookup_3d_interp(const KernelContext *kg, int id, float x, float y, float z,
                             int interpolation) {
  return image_lookup_3d_interp(kg, id, x, y, z, interpolation);
}

}  // namespace

extern const SurfaceCaseEntries surface_case_entries;
const SurfaceCaseEntries surface_case_entries = {case_lookup_2d, case_lookup_3d,
                                                 case_lookup_3d_interp};

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

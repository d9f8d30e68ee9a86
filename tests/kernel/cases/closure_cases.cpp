// The closure cases compiled once per instruction-set build, in that
// build's namespace.

#include <math.h>

#include <cstring>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
#include "closure_cases.h"

void closure_case_table_cpu(int use_light_pass, float *out) {
  // A bare new/delete: a smart pointer's members would be weak symbols
  // shared between the builds.
  KernelContext *kg = new KernelContext;
  std::memset(kg, 0, sizeof(KernelContext));
  kg->constants.film.use_light_pass = use_light_pass;
  closure_case_table(kg, out);
  delete kg;
}

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt

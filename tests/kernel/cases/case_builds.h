#ifndef TESTS_KERNEL_CASES_CASE_BUILDS_H
#define TESTS_KERNEL_CASES_CASE_BUILDS_H

// The builds of one test topic: cases/<topic>_cases.cpp is compiled once per
// built instruction-set level, in namespace vlt::<topic>_cases_<isa>, and
// once as the plain code the GPUs get, in vlt::<topic>_cases_plain. Both
// macros follow the build's list of levels.

#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

// Declares the rest of the arguments (declarations ending in ';') in every
// build's namespace of the topic.
#define KERNEL_CASES_DECLARE_IN(isa, ISA, topic, ...) \
  namespace vlt { \
  namespace topic##_cases_##isa { \
  __VA_ARGS__ \
  } \
  }
#define KERNEL_CASES_DECLARE(topic, ...) \
  KERNEL_ISA_BUILDS(KERNEL_CASES_DECLARE_IN, topic, __VA_ARGS__) \
  KERNEL_CASES_DECLARE_IN(plain, PLAIN, topic, __VA_ARGS__)

template <typename T>
struct KernelCaseBuild {
  std::string name;
  vlt::KernelIsa isa;
  T entry;
};

// SSE2 first, as the others are compared with it, then the plain build,
// then every other built level this processor runs.
template <typename T>
std::vector<KernelCaseBuild<T>> KernelCaseBuilds(std::initializer_list<KernelCaseBuild<T>> levels,
                                                 T plain) {
  std::vector<KernelCaseBuild<T>> builds;
  for (const KernelCaseBuild<T> &b : levels) {
    if (b.isa == vlt::KERNEL_ISA_SSE2) {
      builds.push_back(b);
      builds.push_back({"plain", vlt::KERNEL_ISA_SSE2, plain});
    }
  }
  for (const KernelCaseBuild<T> &b : levels) {
    if (b.isa != vlt::KERNEL_ISA_SSE2 && vlt::kernel_isa_runs_here(b.isa)) {
      builds.push_back(b);
    }
  }
  return builds;
}

#define KERNEL_CASE_BUILD_OF(isa, ISA, topic, symbol) \
  {#isa, vlt::KERNEL_ISA_##ISA, &vlt::topic##_cases_##isa::symbol},
// The builds' addresses of one declared symbol (a function or an entry
// table), as KernelCaseBuild records.
#define KERNEL_CASE_BUILDS(topic, symbol) \
  KernelCaseBuilds<decltype(&vlt::topic##_cases_sse2::symbol)>( \
      {KERNEL_ISA_BUILDS(KERNEL_CASE_BUILD_OF, topic, symbol)}, &vlt::topic##_cases_plain::symbol)

#endif

#ifndef TESTS_KERNEL_CPU_FEATURES_H
#define TESTS_KERNEL_CPU_FEATURES_H
// Whether this machine runs a kernel build: "sse2" and "plain" always,
// "avx2" only with FMA, as that build is compiled with -mfma.

#include <cstring>

namespace kernel_test_util {

inline bool CpuRunsBuild(const char *isa) {
  __builtin_cpu_init();
  if (std::strcmp(isa, "sse3") == 0) return __builtin_cpu_supports("sse3");
  if (std::strcmp(isa, "sse41") == 0) return __builtin_cpu_supports("sse4.1");
  if (std::strcmp(isa, "avx") == 0) return __builtin_cpu_supports("avx");
  if (std::strcmp(isa, "avx2") == 0) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return true;
}

}  // namespace kernel_test_util

#endif

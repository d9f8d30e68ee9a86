// The integrator gives the same bits in every instruction-set build.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu_features.h"

#include "render/sobol.h"

#define INTEGRATOR_CASES_DECLARE(ns) \
  namespace vlt { \
  namespace ns { \
  int integrator_case_values(const uint32_t *sobol_directions, int dimensions, uint32_t *out, \
                             int capacity); \
  } \
  }

INTEGRATOR_CASES_DECLARE(integrator_cases_sse2)
INTEGRATOR_CASES_DECLARE(integrator_cases_plain)
#ifdef KERNEL_HAVE_SSE3
INTEGRATOR_CASES_DECLARE(integrator_cases_sse3)
#endif
#ifdef KERNEL_HAVE_SSE41
INTEGRATOR_CASES_DECLARE(integrator_cases_sse41)
#endif
#ifdef KERNEL_HAVE_AVX
INTEGRATOR_CASES_DECLARE(integrator_cases_avx)
#endif
#ifdef KERNEL_HAVE_AVX2
INTEGRATOR_CASES_DECLARE(integrator_cases_avx2)
#endif

namespace {

using CasesFn = int (*)(const uint32_t *, int, uint32_t *, int);

std::vector<uint32_t> RunCases(CasesFn fn) {
  static std::vector<uint32_t> directions = [] {
    std::vector<uint32_t> d(64 * 32);
    vlt::sobol_generate_direction_vectors(d.data(), 64);
    return d;
  }();
  std::vector<uint32_t> out(1024);
  int n = fn(directions.data(), 64, out.data(), int(out.size()));
  EXPECT_LE(n, int(out.size()));
  out.resize(size_t(n));
  return out;
}

TEST(IntegratorBuilds, EveryBuildMatchesSse2BitForBit) {
  struct Build {
    const char *name;
    CasesFn fn;
  };
  std::vector<Build> builds = {{"plain", vlt::integrator_cases_plain::integrator_case_values}};
#ifdef KERNEL_HAVE_SSE3
  builds.push_back({"sse3", vlt::integrator_cases_sse3::integrator_case_values});
#endif
#ifdef KERNEL_HAVE_SSE41
  builds.push_back({"sse41", vlt::integrator_cases_sse41::integrator_case_values});
#endif
#ifdef KERNEL_HAVE_AVX
  builds.push_back({"avx", vlt::integrator_cases_avx::integrator_case_values});
#endif
#ifdef KERNEL_HAVE_AVX2
  builds.push_back({"avx2", vlt::integrator_cases_avx2::integrator_case_values});
#endif
  const std::vector<uint32_t> sse2 = RunCases(vlt::integrator_cases_sse2::integrator_case_values);
  ASSERT_GT(sse2.size(), 50u);
  for (const Build &b : builds) {
    if (kernel_test_util::CpuRunsBuild(b.name)) {
      EXPECT_EQ(RunCases(b.fn), sse2) << b.name;
    }
  }
}

}  // namespace

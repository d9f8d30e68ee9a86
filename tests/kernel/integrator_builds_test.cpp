// The integrator gives the same bits in every instruction-set build.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cases/case_builds.h"

#include "render/sobol.h"

// Runs one set of integrator cases through each listed build with the same Sobol directions and
// compares the output words with those of the first build.
KERNEL_CASES_DECLARE(integrator,
                     int integrator_case_values(const uint32_t *sobol_directions, int dimensions,
                                                uint32_t *out, int capacity);)

namespace {

using CasesFn = int (*)(const uint32_t *, int, uint32_t *, int);

std::vector<uint32_t> RunCases(CasesFn fn) {
  // Built once, on the first call, and shared by the later ones: 64 dimensions of 32 words each.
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
  const auto builds = KERNEL_CASE_BUILDS(integrator, integrator_case_values);
  const std::vector<uint32_t> sse2 = RunCases(builds[0].entry);
  // Guards the loop below, where builds that all returned nothing would otherwise compare equal.
  ASSERT_GT(sse2.size(), 50u);
  for (size_t i = 1; i < builds.size(); i++) {
    EXPECT_EQ(RunCases(builds[i].entry), sse2) << builds[i].name;
  }
}

}  // namespace

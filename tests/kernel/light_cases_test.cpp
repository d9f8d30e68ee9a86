// Light samples, lamp hits and background densities agree bit for bit
// over the instruction-set builds and the plain build the GPUs get.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#define LIGHT_CASE_TABLE_DECLARE(ns) \
  namespace vlt {                    \
  namespace ns {                     \
  int light_case_table(uint32_t *out); \
  }                                  \
  }

LIGHT_CASE_TABLE_DECLARE(light_cases_sse2)
LIGHT_CASE_TABLE_DECLARE(light_cases_plain)
#ifdef KERNEL_HAVE_SSE3
LIGHT_CASE_TABLE_DECLARE(light_cases_sse3)
#endif
#ifdef KERNEL_HAVE_SSE41
LIGHT_CASE_TABLE_DECLARE(light_cases_sse41)
#endif
#ifdef KERNEL_HAVE_AVX
LIGHT_CASE_TABLE_DECLARE(light_cases_avx)
#endif
#ifdef KERNEL_HAVE_AVX2
LIGHT_CASE_TABLE_DECLARE(light_cases_avx2)
#endif

namespace {

std::vector<uint32_t> RunLightTable(int (*fn)(uint32_t *)) {
  std::vector<uint32_t> t(256, 0xdeadbeefu);
  t.resize(size_t(fn(t.data())));
  return t;
}

TEST(LightCases, EveryBuildGivesTheSameBits) {
  const std::vector<uint32_t> sse2 = RunLightTable(vlt::light_cases_sse2::light_case_table);
  ASSERT_EQ(sse2.size(), 5u * 2u * 10u + 2u);
  std::vector<std::vector<uint32_t>> others = {RunLightTable(vlt::light_cases_plain::light_case_table)};
#ifdef KERNEL_HAVE_SSE3
  others.push_back(RunLightTable(vlt::light_cases_sse3::light_case_table));
#endif
#ifdef KERNEL_HAVE_SSE41
  others.push_back(RunLightTable(vlt::light_cases_sse41::light_case_table));
#endif
#ifdef KERNEL_HAVE_AVX
  others.push_back(RunLightTable(vlt::light_cases_avx::light_case_table));
#endif
#ifdef KERNEL_HAVE_AVX2
  others.push_back(RunLightTable(vlt::light_cases_avx2::light_case_table));
#endif
  for (size_t b = 0; b < others.size(); b++) {
    EXPECT_EQ(others[b], sse2) << "build " << b;
  }
}

}  // namespace

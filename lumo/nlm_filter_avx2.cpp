// The filter's primitives for processors with AVX2, eight texels per
// instruction. The loops and formulas are those of nlm_filter_kernel.h, so
// both builds give the same bits. Standard headers come before the target switch:
// only this file's own code is built for AVX2.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lumo/image.h"
#include "util/task.h"
#include "util/types.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "lumo/nlm_filter_kernel.h"

namespace lumo {

namespace {

struct Avx2 {
  LUMO_NLM_SHARED_PRIMITIVES(_mm256, si256, __m256, __m256d, 8)

  // All bits set where !(a < b), or where a > b.
  static Float NotLess(Float a, Float b) { return _mm256_cmp_ps(a, b, _CMP_NLT_US); }
  static Float Greater(Float a, Float b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
  static Double WidenLow(Float v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
  static Double WidenHigh(Float v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
  static Float Narrow(Double low, Double high) {
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  }
};

}  // namespace

LUMO_NLM_FILTER_ENTRY_POINT(FilterNlmAvx2, Avx2)

}  // namespace lumo

#pragma GCC pop_options

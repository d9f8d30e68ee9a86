// The filter's primitives for processors with SSE2 only; the loops and
// formulas are those of nlm_filter_kernel.h.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lumo/nlm_filter_kernel.h"

namespace lumo {

namespace {

struct Sse2 {
  LUMO_NLM_SHARED_PRIMITIVES(_mm, si128, __m128, __m128d, 4)

  // All bits set where !(a < b), or where a > b.
  static Float NotLess(Float a, Float b) { return _mm_cmpnlt_ps(a, b); }
  static Float Greater(Float a, Float b) { return _mm_cmpgt_ps(a, b); }
  static Double WidenLow(Float v) { return _mm_cvtps_pd(v); }
  static Double WidenHigh(Float v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
  static Float Narrow(Double low, Double high) {
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  }
};

}  // namespace

LUMO_NLM_FILTER_ENTRY_POINT(FilterNlmSse2, Sse2)

}  // namespace lumo

// The filter's loops for processors with AVX2, eight texels per
// instruction. The same operations in the same order as the SSE2 build, so
// both give the same bits. Standard headers come before the target switch:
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
  using Float = __m256;
  static constexpr int kLanes = 8;

  static Float Load(const float *p) { return _mm256_loadu_ps(p); }
  static void Store(float *p, Float v) { _mm256_storeu_ps(p, v); }
  static Float Set(float v) { return _mm256_set1_ps(v); }
  static Float Zero() { return _mm256_setzero_ps(); }
  static Float Add(Float a, Float b) { return _mm256_add_ps(a, b); }
  static Float Sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
  static Float Mul(Float a, Float b) { return _mm256_mul_ps(a, b); }
  static Float Div(Float a, Float b) { return _mm256_div_ps(a, b); }
  // Estimate refined by one Newton-Raphson step.
  static Float Reciprocal(Float a) {
    const Float e = _mm256_rcp_ps(a);
    return Mul(e, Sub(Set(2.0f), Mul(a, e)));
  }
  // The second operand when either is NaN.
  static Float Min(Float a, Float b) { return _mm256_min_ps(a, b); }
  static Float Max(Float a, Float b) { return _mm256_max_ps(a, b); }
  static Float And(Float a, Float b) { return _mm256_and_ps(a, b); }
  // All bits set where !(a < b).
  static Float NotLess(Float a, Float b) { return _mm256_cmp_ps(a, b, _CMP_NLT_US); }

  // As in the SSE2 build: the same additions in the same order.
  static void WindowSums(const double *in, int window, int count, float *out) {
    for (int x = 0; x < count; x += kLanes) {
      __m256d lo = _mm256_loadu_pd(in + x);
      __m256d hi = _mm256_loadu_pd(in + x + 4);
      for (int i = 1; i < window; ++i) {
        lo = _mm256_add_pd(lo, _mm256_loadu_pd(in + x + i));
        hi = _mm256_add_pd(hi, _mm256_loadu_pd(in + x + i + 4));
      }
      _mm256_storeu_ps(out + x, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
    }
  }

  static void StoreDoubles(double *p, Float v) {
    _mm256_storeu_pd(p, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    _mm256_storeu_pd(p + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }
  static void AddDoubles(double *p, Float v) {
    _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p),
                                      _mm256_cvtps_pd(_mm256_castps256_ps128(v))));
    _mm256_storeu_pd(p + 4, _mm256_add_pd(_mm256_loadu_pd(p + 4),
                                          _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))));
  }
  // p = (p + entering) - leaving.
  static void AddSubDoubles(double *p, Float entering, Float leaving) {
    const __m256d lo =
        _mm256_add_pd(_mm256_loadu_pd(p), _mm256_cvtps_pd(_mm256_castps256_ps128(entering)));
    const __m256d hi = _mm256_add_pd(_mm256_loadu_pd(p + 4),
                                     _mm256_cvtps_pd(_mm256_extractf128_ps(entering, 1)));
    _mm256_storeu_pd(p, _mm256_sub_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(leaving))));
    _mm256_storeu_pd(p + 4,
                     _mm256_sub_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(leaving, 1))));
  }

  // As in the SSE2 build.
  static Float ExpNonPositive(Float x) {
    const Float one = Set(1.0f);
    x = Max(x, Set(-87.33654f));
    Float fx = Add(Mul(x, Set(1.44269504088896341f)), Set(0.5f));
    const Float truncated = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(fx));
    fx = Sub(truncated, And(_mm256_cmp_ps(truncated, fx, _CMP_GT_OS), one));
    const __m256i n = _mm256_cvttps_epi32(fx);
    x = Sub(x, Mul(fx, Set(0.693359375f)));
    x = Sub(x, Mul(fx, Set(-2.12194440e-4f)));
    const Float z = Mul(x, x);
    Float y = Set(1.9875691500e-4f);
    y = Add(Mul(y, x), Set(1.3981999507e-3f));
    y = Add(Mul(y, x), Set(8.3334519073e-3f));
    y = Add(Mul(y, x), Set(4.1665795894e-2f));
    y = Add(Mul(y, x), Set(1.6666665459e-1f));
    y = Add(Mul(y, x), Set(5.0000001201e-1f));
    y = Add(Add(Mul(y, z), x), one);
    const __m256i exponent =
        _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
    return Mul(y, _mm256_castsi256_ps(exponent));
  }
};

}  // namespace

void FilterNlmAvx2(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                   const Image<bool> &is_firefly, int r, int f, float k,
                   Image<vlt::float4> *result) {
  FilterTile<Avx2>(image, variance, is_firefly, r, f, k, result);
}

}  // namespace lumo

#pragma GCC pop_options

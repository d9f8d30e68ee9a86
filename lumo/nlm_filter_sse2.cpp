// The filter's loops for processors with SSE2 only.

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
  using Float = __m128;
  static constexpr int kLanes = 4;

  static Float Load(const float *p) { return _mm_loadu_ps(p); }
  static void Store(float *p, Float v) { _mm_storeu_ps(p, v); }
  static Float Set(float v) { return _mm_set1_ps(v); }
  static Float Zero() { return _mm_setzero_ps(); }
  static Float Add(Float a, Float b) { return _mm_add_ps(a, b); }
  static Float Sub(Float a, Float b) { return _mm_sub_ps(a, b); }
  static Float Mul(Float a, Float b) { return _mm_mul_ps(a, b); }
  static Float Div(Float a, Float b) { return _mm_div_ps(a, b); }
  // Estimate refined by one Newton-Raphson step.
  static Float Reciprocal(Float a) {
    const Float e = _mm_rcp_ps(a);
    return Mul(e, Sub(Set(2.0f), Mul(a, e)));
  }
  // The second operand when either is NaN.
  static Float Min(Float a, Float b) { return _mm_min_ps(a, b); }
  static Float Max(Float a, Float b) { return _mm_max_ps(a, b); }
  static Float And(Float a, Float b) { return _mm_and_ps(a, b); }
  // All bits set where !(a < b).
  static Float NotLess(Float a, Float b) { return _mm_cmpnlt_ps(a, b); }

  // out[x] = float(in[x] + in[x + 1] + ... + in[x + window - 1]) for x in
  // [0, count), summed left to right; reads up to two vectors past the end.
  static void WindowSums(const double *in, int window, int count, float *out) {
    for (int x = 0; x < count; x += kLanes) {
      __m128d lo = _mm_loadu_pd(in + x);
      __m128d hi = _mm_loadu_pd(in + x + 2);
      for (int i = 1; i < window; ++i) {
        lo = _mm_add_pd(lo, _mm_loadu_pd(in + x + i));
        hi = _mm_add_pd(hi, _mm_loadu_pd(in + x + i + 2));
      }
      _mm_storeu_ps(out + x, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    }
  }

  static void StoreDoubles(double *p, Float v) {
    _mm_storeu_pd(p, _mm_cvtps_pd(v));
    _mm_storeu_pd(p + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  }
  static void AddDoubles(double *p, Float v) {
    _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), _mm_cvtps_pd(v)));
    _mm_storeu_pd(p + 2, _mm_add_pd(_mm_loadu_pd(p + 2), _mm_cvtps_pd(_mm_movehl_ps(v, v))));
  }
  // p = (p + entering) - leaving.
  static void AddSubDoubles(double *p, Float entering, Float leaving) {
    const __m128d lo = _mm_add_pd(_mm_loadu_pd(p), _mm_cvtps_pd(entering));
    const __m128d hi =
        _mm_add_pd(_mm_loadu_pd(p + 2), _mm_cvtps_pd(_mm_movehl_ps(entering, entering)));
    _mm_storeu_pd(p, _mm_sub_pd(lo, _mm_cvtps_pd(leaving)));
    _mm_storeu_pd(p + 2, _mm_sub_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(leaving, leaving))));
  }

  // exp(x) for x <= 0 (Cephes polynomial, about one ulp); exp(0) is exactly
  // 1 and arguments below -87.3 give 0.
  static Float ExpNonPositive(Float x) {
    const Float one = Set(1.0f);
    x = Max(x, Set(-87.33654f));
    Float fx = Add(Mul(x, Set(1.44269504088896341f)), Set(0.5f));
    // floor(fx): truncate, then step down where that rounded up.
    const Float truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
    fx = Sub(truncated, And(_mm_cmpgt_ps(truncated, fx), one));
    const __m128i n = _mm_cvttps_epi32(fx);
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
    const __m128i exponent = _mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23);
    return Mul(y, _mm_castsi128_ps(exponent));
  }
};

}  // namespace

void FilterNlmSse2(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                   const Image<bool> &is_firefly, int r, int f, float k,
                   Image<vlt::float4> *result) {
  FilterTile<Sse2>(image, variance, is_firefly, r, f, k, result);
}

}  // namespace lumo

#include "lumo/nlm_filter.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumo/console.h"

namespace lumo {

namespace {

// Output texels are filtered in square blocks, all offsets of a block
// before the next, so that the block's input (about 100 x 100 texels of
// colour and variance) stays in the core's cache across the hundreds of
// offset passes. Inside a block every offset pass streams row by row
// through small rings, which keeps the box sums in the first-level cache.
constexpr int kBlockSide = 64;

// Per-texel distances are clamped to +-kDistanceLimit (NaN to the upper
// bound): a clamped distance still gives a patch weight that underflows to
// 0, and the bound keeps the double-precision sliding sums exact enough
// after a non-finite input texel has left the window.
constexpr float kDistanceLimit = 1e7f;

constexpr float kMinWeight = 0.05f;

int RoundUp4(int n) { return (n + 3) & ~3; }

// exp(x) for x <= 0 in single precision (Cephes polynomial, about one ulp).
// exp(0) is exactly 1; arguments below -87.3 give 0.
inline __m128 ExpNonPositive(__m128 x) {
  const __m128 one = _mm_set1_ps(1.0f);
  x = _mm_max_ps(x, _mm_set1_ps(-87.33654f));
  __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
  // floor(fx) for negative fx: truncate, then step down where that rounded up.
  __m128i n = _mm_cvttps_epi32(fx);
  __m128 truncated = _mm_cvtepi32_ps(n);
  const __m128 rounded_up = _mm_cmpgt_ps(truncated, fx);
  fx = _mm_sub_ps(truncated, _mm_and_ps(rounded_up, one));
  n = _mm_cvttps_epi32(fx);
  x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(0.693359375f)));
  x = _mm_sub_ps(x, _mm_mul_ps(fx, _mm_set1_ps(-2.12194440e-4f)));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(1.9875691500e-4f);
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.3981999507e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(8.3334519073e-3f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(4.1665795894e-2f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(1.6666665459e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(5.0000001201e-1f));
  y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), x), one);
  const __m128i exponent = _mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(y, _mm_castsi128_ps(exponent));
}

// Sliding sum of window consecutive doubles: out[x] = in[x] + ... +
// in[x + window - 1] for x in [0, count), rounded to float. The row is cut
// into four runs that slide side by side: one running sum would make every
// texel wait for the previous addition.
inline void SlidingRowSum(const double *in, int window, int count, float *out) {
  if (window == 1) {
    for (int x = 0; x < count; ++x) out[x] = static_cast<float>(in[x]);
    return;
  }
  constexpr int kRuns = 4;
  const int run = (count + kRuns - 1) / kRuns;
  if (run < 2 * window) {
    double sum = 0.0;
    for (int i = 0; i < window; ++i) sum += in[i];
    out[0] = static_cast<float>(sum);
    for (int x = 1; x < count; ++x) {
      sum += in[x + window - 1] - in[x - 1];
      out[x] = static_cast<float>(sum);
    }
    return;
  }
  double sum[kRuns];
  int start[kRuns];
  for (int k = 0; k < kRuns; ++k) {
    start[k] = std::min(k * run, count);
    sum[k] = 0.0;
    if (start[k] < count) {
      for (int i = 0; i < window; ++i) sum[k] += in[start[k] + i];
      out[start[k]] = static_cast<float>(sum[k]);
    }
  }
  // Every run but the last is full; the last may be shorter.
  const int last = count - start[kRuns - 1];
  for (int i = 1; i < run; ++i) {
    for (int k = 0; k < kRuns - 1; ++k) {
      const int x = start[k] + i;
      sum[k] += in[x + window - 1] - in[x - 1];
      out[x] = static_cast<float>(sum[k]);
    }
    if (i < last) {
      const int x = start[kRuns - 1] + i;
      sum[kRuns - 1] += in[x + window - 1] - in[x - 1];
      out[x] = static_cast<float>(sum[kRuns - 1]);
    }
  }
}

// Adds the float row into the column sums and, when leaving is given,
// subtracts that row: one step of a vertical sliding window. A window of
// one row just takes the row, so that single-texel patches are exact.
inline void SlideColumns(const float *entering, const float *leaving, bool single, int count,
                         double *columns) {
  for (int x = 0; x < count; x += 4) {
    const __m128 e = _mm_loadu_ps(entering + x);
    __m128d lo = _mm_cvtps_pd(e);
    __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(e, e));
    if (!single) {
      lo = _mm_add_pd(_mm_loadu_pd(columns + x), lo);
      hi = _mm_add_pd(_mm_loadu_pd(columns + x + 2), hi);
      if (leaving) {
        const __m128 l = _mm_loadu_ps(leaving + x);
        lo = _mm_sub_pd(lo, _mm_cvtps_pd(l));
        hi = _mm_sub_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(l, l)));
      }
    }
    _mm_storeu_pd(columns + x, lo);
    _mm_storeu_pd(columns + x + 2, hi);
  }
}

// The tile as planes of floats (structure of arrays), four lanes of a row
// at a time. Rows are padded so that four-lane reads past the last column
// stay inside the allocation and read zeros.
struct TilePlanes {
  TilePlanes(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
             const Image<bool> &is_firefly)
      : width(image.width()), height(image.height()), stride(RoundUp4(image.width() + 4)) {
    const size_t plane = static_cast<size_t>(stride) * height + 4;
    data.assign(plane * 9, 0.0f);
    for (int c = 0; c < 4; ++c) {
      colour[c] = data.data() + plane * c;
      var[c] = data.data() + plane * (4 + c);
    }
    accept = reinterpret_cast<uint32_t *>(data.data() + plane * 8);
    for (int y = 0; y < height; ++y) {
      const vlt::float4 *in = image.row(y);
      const vlt::float4 *vin = variance.row(y);
      const bool *fire = is_firefly.row(y);
      const size_t base = static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        colour[0][base + x] = in[x].x;
        colour[1][base + x] = in[x].y;
        colour[2][base + x] = in[x].z;
        colour[3][base + x] = in[x].w;
        var[0][base + x] = vin[x].x;
        var[1][base + x] = vin[x].y;
        var[2][base + x] = vin[x].z;
        var[3][base + x] = vin[x].w;
        accept[base + x] = fire[x] ? 0u : 0xffffffffu;
      }
    }
  }

  size_t Index(int x, int y) const { return static_cast<size_t>(y) * stride + x; }
  const float *AcceptMask() const { return reinterpret_cast<const float *>(accept); }

  int width, height, stride;
  std::vector<float> data;
  float *colour[4];
  float *var[4];
  uint32_t *accept;
};

class BlockFilter {
 public:
  BlockFilter(const TilePlanes &tile, int r, int f, float k)
      : tile_(tile),
        r_(r),
        f_(f),
        n_(2 * f + 1),
        m_(r + 2 * f),
        k2_(_mm_set1_ps(k * k)),
        norm_(_mm_set1_ps(static_cast<float>(4 * (2 * f + 1) * (2 * f + 1)))),
        area_(static_cast<float>((2 * f + 1) * (2 * f + 1))) {
    const int wd = RoundUp4(kBlockSide + 4 * f);
    d_stride_ = wd;
    p_stride_ = wd;
    ring_d_.assign(static_cast<size_t>(n_) * d_stride_, 0.0f);
    ring_p_.assign(static_cast<size_t>(n_) * p_stride_, 0.0f);
    column_d_.assign(wd + 4, 0.0);
    column_p_.assign(wd + 4, 0.0);
    row_d_.assign(wd, 0.0f);
    row_q_.assign(wd, 0.0f);
    leaving_.assign(wd, 0.0f);
    const size_t acc = static_cast<size_t>(RoundUp4(kBlockSide)) * kBlockSide;
    sum_.assign(acc, 0.0f);
    max_.assign(acc, 0.0f);
    for (auto &plane : out_) plane.assign(acc, 0.0f);
  }

  // Filters the output texels [x0, x0 + bw) x [y0, y0 + bh) (result
  // coordinates) into result.
  void Run(int x0, int y0, int bw, int bh, Image<vlt::float4> *result) {
    bw_ = bw;
    bh_ = bh;
    acc_stride_ = RoundUp4(bw);
    std::fill(sum_.begin(), sum_.end(), 0.0f);
    std::fill(max_.begin(), max_.end(), 0.0f);
    for (auto &plane : out_) std::fill(plane.begin(), plane.end(), 0.0f);
    for (int dy = -r_; dy <= r_; ++dy) {
      for (int dx = -r_; dx <= r_; ++dx) {
        if (dx == 0 && dy == 0) continue;
        Offset(x0, y0, dx, dy);
      }
    }
    Finish(x0, y0, result);
  }

 private:
  void Offset(int x0, int y0, int dx, int dy) {
    const int f = f_;
    const int n = n_;
    const bool single = f == 0;
    const int wd = bw_ + 4 * f;  // distance columns
    const int wp = bw_ + 2 * f;  // patch weight columns
    const int rows = bh_ + 4 * f;
    const ptrdiff_t offset = static_cast<ptrdiff_t>(dy) * tile_.stride + dx;
    // Tile position of distance row 0, column 0.
    const int tx = x0 + m_ - 2 * f;
    const int ty = y0 + m_ - 2 * f;
    const __m128 k2 = k2_;
    const __m128 epsilon = _mm_set1_ps(1e-10f);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 upper = _mm_set1_ps(kDistanceLimit);
    const __m128 lower = _mm_set1_ps(-kDistanceLimit);
    const __m128 zero = _mm_setzero_ps();

    std::fill(column_d_.begin(), column_d_.end(), 0.0);
    std::fill(column_p_.begin(), column_p_.end(), 0.0);

    for (int t = 0; t < rows; ++t) {
      float *d = ring_d_.data() + static_cast<size_t>(t % n) * d_stride_;
      // The slot about to be overwritten holds the row that leaves the window.
      std::copy(d, d + wd, leaving_.data());
      const size_t base = tile_.Index(tx, ty + t);
      for (int x = 0; x < wd; x += 4) {
        const size_t p = base + x;
        const size_t q = p + offset;
        __m128 sum = zero;
        for (int c = 0; c < 4; ++c) {
          const __m128 ip = _mm_loadu_ps(tile_.colour[c] + p);
          const __m128 iq = _mm_loadu_ps(tile_.colour[c] + q);
          const __m128 vp = _mm_loadu_ps(tile_.var[c] + p);
          const __m128 vq = _mm_loadu_ps(tile_.var[c] + q);
          const __m128 diff = _mm_sub_ps(ip, iq);
          const __m128 num =
              _mm_sub_ps(_mm_mul_ps(diff, diff), _mm_add_ps(vp, _mm_min_ps(vp, vq)));
          const __m128 den = _mm_add_ps(_mm_mul_ps(k2, _mm_add_ps(vp, vq)), epsilon);
          // Reciprocal estimate and one Newton-Raphson step: the divisions
          // were the bottleneck of the pass.
          const __m128 estimate = _mm_rcp_ps(den);
          const __m128 inverse =
              _mm_mul_ps(estimate, _mm_sub_ps(two, _mm_mul_ps(den, estimate)));
          const __m128 term = _mm_mul_ps(num, inverse);
          sum = c == 0 ? term : _mm_add_ps(sum, term);
        }
        sum = _mm_max_ps(_mm_min_ps(sum, upper), lower);
        _mm_storeu_ps(d + x, sum);
      }
      SlideColumns(d, t >= n ? leaving_.data() : nullptr, single, wd, column_d_.data());
      if (t < 2 * f) continue;

      // Patch weights of row u (tile row ty + f + u).
      const int u = t - 2 * f;
      SlidingRowSum(column_d_.data(), n, wp, row_d_.data());
      float *pw = ring_p_.data() + static_cast<size_t>(u % n) * p_stride_;
      std::copy(pw, pw + wp, leaving_.data());
      for (int x = 0; x < wp; x += 4) {
        const __m128 dist = _mm_div_ps(_mm_loadu_ps(row_d_.data() + x), norm_);
        _mm_storeu_ps(pw + x, ExpNonPositive(_mm_sub_ps(zero, _mm_max_ps(dist, zero))));
      }
      SlideColumns(pw, u >= n ? leaving_.data() : nullptr, single, wp, column_p_.data());
      if (u < 2 * f) continue;

      // Averaged weights of output row v, then the weighted candidates.
      const int v = u - 2 * f;
      SlidingRowSum(column_p_.data(), n, bw_, row_q_.data());
      Accumulate(v, tile_.Index(x0 + m_, y0 + m_ + v) + offset);
    }
  }

  void Accumulate(int v, size_t q_base) {
    const __m128 min_weight = _mm_set1_ps(kMinWeight);
    const __m128 area = _mm_set1_ps(area_);
    const float *accept = tile_.AcceptMask();
    const size_t row = static_cast<size_t>(v) * acc_stride_;
    float *sum = sum_.data() + row;
    float *max = max_.data() + row;
    float *out[4];
    for (int c = 0; c < 4; ++c) out[c] = out_[c].data() + row;
    for (int x = 0; x < bw_; x += 4) {
      const size_t q = q_base + x;
      const __m128 w = _mm_div_ps(_mm_loadu_ps(row_q_.data() + x), area);
      const __m128 take = _mm_and_ps(_mm_cmpnlt_ps(w, min_weight), _mm_loadu_ps(accept + q));
      const __m128 taken = _mm_and_ps(take, w);
      _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), taken));
      _mm_storeu_ps(max + x, _mm_max_ps(_mm_loadu_ps(max + x), taken));
      for (int c = 0; c < 4; ++c) {
        // Masking the product (not multiplying by 0) keeps a non-finite
        // rejected candidate out of the sum.
        const __m128 weighted = _mm_and_ps(take, _mm_mul_ps(w, _mm_loadu_ps(tile_.colour[c] + q)));
        _mm_storeu_ps(out[c] + x, _mm_add_ps(_mm_loadu_ps(out[c] + x), weighted));
      }
    }
  }

  // The texel itself weighs as much as its most similar accepted candidate;
  // without any accepted weight it keeps its value.
  void Finish(int x0, int y0, Image<vlt::float4> *result) {
    for (int y = 0; y < bh_; ++y) {
      vlt::float4 *dst = result->row(y0 + y) + x0;
      for (int x = 0; x < bw_; ++x) {
        const size_t a = static_cast<size_t>(y) * acc_stride_ + x;
        const size_t p = tile_.Index(x0 + m_ + x, y0 + m_ + y);
        const float ip[4] = {tile_.colour[0][p], tile_.colour[1][p], tile_.colour[2][p],
                             tile_.colour[3][p]};
        float s = sum_[a];
        const float weight = max_[a];
        float value[4];
        for (int c = 0; c < 4; ++c) value[c] = out_[c][a];
        if (tile_.accept[p] != 0u && weight > 0.0f) {
          for (int c = 0; c < 4; ++c) value[c] += weight * ip[c];
          s += weight;
        }
        if (s > 0.0f) {
          const float inverse = 1.0f / s;
          for (int c = 0; c < 4; ++c) value[c] *= inverse;
        } else {
          for (int c = 0; c < 4; ++c) value[c] = ip[c];
        }
        dst[x] = vlt::make_float4(value[0], value[1], value[2], value[3]);
      }
    }
  }

 private:
  const TilePlanes &tile_;
  const int r_, f_, n_, m_;
  const __m128 k2_, norm_;
  const float area_;
  int bw_ = 0, bh_ = 0, acc_stride_ = 0;
  int d_stride_ = 0, p_stride_ = 0;
  std::vector<float> ring_d_, ring_p_, row_d_, row_q_, leaving_;
  std::vector<double> column_d_, column_p_;
  std::vector<float> sum_, max_;
  std::vector<float> out_[4];
};

}  // namespace

template <>
void PatchwiseNuNlMeansWithMargin<vlt::float4>(const Image<vlt::float4> &image,
                                               const Image<vlt::float4> &variance,
                                               const Image<bool> &is_firefly, int search_radius,
                                               int patch_radius, float k,
                                               Image<vlt::float4> *result) {
  const int image_width = image.width();
  const int image_height = image.height();
  const int r = std::max(search_radius, 0);
  const int f = std::max(patch_radius, 0);
  const int margin = r + 2 * f;
  LUMO_ASSERT(variance.width() == image_width);
  LUMO_ASSERT(variance.height() == image_height);
  LUMO_ASSERT(is_firefly.width() == image_width);
  LUMO_ASSERT(is_firefly.height() == image_height);
  LUMO_ASSERT(result->width() + 2 * margin == image_width);
  LUMO_ASSERT(result->height() + 2 * margin == image_height);

  const int out_width = result->width();
  const int out_height = result->height();
  if (out_width <= 0 || out_height <= 0) return;

  const TilePlanes tile(image, variance, is_firefly);
  BlockFilter filter(tile, r, f, k);
  for (int y0 = 0; y0 < out_height; y0 += kBlockSide) {
    for (int x0 = 0; x0 < out_width; x0 += kBlockSide) {
      filter.Run(x0, y0, std::min(kBlockSide, out_width - x0),
                 std::min(kBlockSide, out_height - y0), result);
    }
  }
}

}  // namespace lumo

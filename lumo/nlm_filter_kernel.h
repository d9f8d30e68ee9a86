// The non-local-means filter's inner loops, written once over a vector
// type and compiled once per instruction set (nlm_filter_sse2.cpp,
// nlm_filter_avx2.cpp). Everything here has internal linkage, so that the
// code built for one instruction set can never be linked into the other.
// Include only from those two files, after the standard headers.

#ifndef LUMO_NLM_FILTER_KERNEL_H
#define LUMO_NLM_FILTER_KERNEL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumo/image.h"
#include "util/types.h"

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

// Enough for the widest vector: reads past the last column of a row stay
// inside the row's padding.
constexpr int kLanePadding = 8;

inline int RoundUpTo(int n, int multiple) { return (n + multiple - 1) / multiple * multiple; }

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

// The tile as planes of floats (structure of arrays). Rows are padded so
// that vector reads past the last column stay inside the allocation and
// read zeros.
struct TilePlanes {
  TilePlanes(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
             const Image<bool> &is_firefly)
      : width(image.width()),
        height(image.height()),
        stride(RoundUpTo(image.width() + kLanePadding, kLanePadding)) {
    const size_t plane = static_cast<size_t>(stride) * height + kLanePadding;
    data.assign(plane * 9, 0.0f);
    for (int c = 0; c < 4; ++c) {
      colour[c] = data.data() + plane * c;
      var[c] = data.data() + plane * (4 + c);
    }
    accept = data.data() + plane * 8;
    const float take = Bits(0xffffffffu);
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
        accept[base + x] = fire[x] ? 0.0f : take;
      }
    }
  }

  static float Bits(uint32_t bits) {
    float f;
    static_assert(sizeof(f) == sizeof(bits), "float is 32 bits");
    std::copy(reinterpret_cast<const char *>(&bits), reinterpret_cast<const char *>(&bits) + 4,
              reinterpret_cast<char *>(&f));
    return f;
  }

  size_t Index(int x, int y) const { return static_cast<size_t>(y) * stride + x; }

  int width, height, stride;
  std::vector<float> data;
  float *colour[4];
  float *var[4];
  // All bits set where the texel may contribute, zero for a firefly.
  float *accept;
};

// V supplies the vector type and its operations (see the two instruction
// set files).
template <typename V>
class BlockFilter {
  using F = typename V::Float;

 public:
  BlockFilter(const TilePlanes &tile, int r, int f, float k)
      : tile_(tile),
        r_(r),
        f_(f),
        n_(2 * f + 1),
        m_(r + 2 * f),
        k2_(k * k),
        norm_(static_cast<float>(4 * (2 * f + 1) * (2 * f + 1))),
        area_(static_cast<float>((2 * f + 1) * (2 * f + 1))) {
    row_stride_ = RoundUpTo(kBlockSide + 4 * f, V::kLanes) + kLanePadding;
    ring_d_.assign(static_cast<size_t>(n_) * row_stride_, 0.0f);
    ring_p_.assign(static_cast<size_t>(n_) * row_stride_, 0.0f);
    column_d_.assign(row_stride_, 0.0);
    column_p_.assign(row_stride_, 0.0);
    row_d_.assign(row_stride_, 0.0f);
    row_q_.assign(row_stride_, 0.0f);
    const size_t acc = static_cast<size_t>(RoundUpTo(kBlockSide, V::kLanes)) * kBlockSide;
    sum_.assign(acc, 0.0f);
    max_.assign(acc, 0.0f);
    for (auto &plane : out_) plane.assign(acc, 0.0f);
  }

  // Filters the output texels [x0, x0 + bw) x [y0, y0 + bh) (result
  // coordinates) into result.
  void Run(int x0, int y0, int bw, int bh, Image<vlt::float4> *result) {
    bw_ = bw;
    bh_ = bh;
    acc_stride_ = RoundUpTo(bw, V::kLanes);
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
  // One step of a vertical sliding window over float rows kept in a ring:
  // the slot's old row leaves the column sums (once the window is full),
  // the new row enters and takes its place in the slot. A window of one row
  // takes the row as it is, so that single-texel patches stay exact.
  static void Slide(F value, float *slot, bool leaving, bool single, double *columns) {
    if (single) {
      V::StoreDoubles(columns, value);
    } else if (leaving) {
      V::AddSubDoubles(columns, value, V::Load(slot));
    } else {
      V::AddDoubles(columns, value);
    }
    V::Store(slot, value);
  }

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
    const F k2 = V::Set(k2_);
    const F epsilon = V::Set(1e-10f);
    const F upper = V::Set(kDistanceLimit);
    const F lower = V::Set(-kDistanceLimit);
    const F norm = V::Set(norm_);
    const F zero = V::Zero();

    std::fill(column_d_.begin(), column_d_.end(), 0.0);
    std::fill(column_p_.begin(), column_p_.end(), 0.0);

    for (int t = 0; t < rows; ++t) {
      float *d = ring_d_.data() + static_cast<size_t>(t % n) * row_stride_;
      const bool leaving = t >= n;
      const size_t base = tile_.Index(tx, ty + t);
      for (int x = 0; x < wd; x += V::kLanes) {
        const size_t p = base + x;
        const size_t q = p + offset;
        F sum = zero;
        for (int c = 0; c < 4; ++c) {
          const F ip = V::Load(tile_.colour[c] + p);
          const F iq = V::Load(tile_.colour[c] + q);
          const F vp = V::Load(tile_.var[c] + p);
          const F vq = V::Load(tile_.var[c] + q);
          const F diff = V::Sub(ip, iq);
          const F num = V::Sub(V::Mul(diff, diff), V::Add(vp, V::Min(vp, vq)));
          const F den = V::Add(V::Mul(k2, V::Add(vp, vq)), epsilon);
          const F term = V::Div(num, den);
          sum = c == 0 ? term : V::Add(sum, term);
        }
        // Min before max: a NaN distance becomes the upper bound.
        sum = V::Max(V::Min(sum, upper), lower);
        Slide(sum, d + x, leaving, single, column_d_.data() + x);
      }
      if (t < 2 * f) continue;

      // Patch weights of row u (tile row ty + f + u).
      const int u = t - 2 * f;
      SlidingRowSum(column_d_.data(), n, wp, row_d_.data());
      float *pw = ring_p_.data() + static_cast<size_t>(u % n) * row_stride_;
      for (int x = 0; x < wp; x += V::kLanes) {
        const F dist = V::Div(V::Load(row_d_.data() + x), norm);
        const F weight = V::ExpNonPositive(V::Sub(zero, V::Max(dist, zero)));
        Slide(weight, pw + x, u >= n, single, column_p_.data() + x);
      }
      if (u < 2 * f) continue;

      // Averaged weights of output row v, then the weighted candidates.
      const int v = u - 2 * f;
      SlidingRowSum(column_p_.data(), n, bw_, row_q_.data());
      Accumulate(v, tile_.Index(x0 + m_, y0 + m_ + v) + offset);
    }
  }

  void Accumulate(int v, size_t q_base) {
    const F min_weight = V::Set(kMinWeight);
    const F area = V::Set(area_);
    const size_t row = static_cast<size_t>(v) * acc_stride_;
    float *sum = sum_.data() + row;
    float *max = max_.data() + row;
    float *out[4];
    for (int c = 0; c < 4; ++c) out[c] = out_[c].data() + row;
    for (int x = 0; x < bw_; x += V::kLanes) {
      const size_t q = q_base + x;
      const F w = V::Div(V::Load(row_q_.data() + x), area);
      const F take = V::And(V::NotLess(w, min_weight), V::Load(tile_.accept + q));
      const F taken = V::And(take, w);
      V::Store(sum + x, V::Add(V::Load(sum + x), taken));
      V::Store(max + x, V::Max(V::Load(max + x), taken));
      for (int c = 0; c < 4; ++c) {
        // Masking the product (not multiplying by 0) keeps a non-finite
        // rejected candidate out of the sum.
        const F weighted = V::And(take, V::Mul(w, V::Load(tile_.colour[c] + q)));
        V::Store(out[c] + x, V::Add(V::Load(out[c] + x), weighted));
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
        if (tile_.accept[p] != 0.0f && weight > 0.0f) {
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

  const TilePlanes &tile_;
  const int r_, f_, n_, m_;
  const float k2_, norm_, area_;
  int bw_ = 0, bh_ = 0, acc_stride_ = 0, row_stride_ = 0;
  std::vector<float> ring_d_, ring_p_, row_d_, row_q_;
  std::vector<double> column_d_, column_p_;
  std::vector<float> sum_, max_;
  std::vector<float> out_[4];
};

// The whole filter for an output of out_width x out_height texels.
template <typename V>
void FilterTile(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                const Image<bool> &is_firefly, int r, int f, float k,
                Image<vlt::float4> *result) {
  const int out_width = result->width();
  const int out_height = result->height();
  const TilePlanes tile(image, variance, is_firefly);
  BlockFilter<V> filter(tile, r, f, k);
  for (int y0 = 0; y0 < out_height; y0 += kBlockSide) {
    for (int x0 = 0; x0 < out_width; x0 += kBlockSide) {
      filter.Run(x0, y0, std::min(kBlockSide, out_width - x0),
                 std::min(kBlockSide, out_height - y0), result);
    }
  }
}

}  // namespace
}  // namespace lumo

#endif  // LUMO_NLM_FILTER_KERNEL_H

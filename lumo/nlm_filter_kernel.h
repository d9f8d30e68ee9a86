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
#include "util/task.h"
#include "util/types.h"

// The types and primitives both instruction sets spell alike but for the
// intrinsics' prefix P (_mm or _mm256), the integer vector name I (si128 or
// si256), the float and double vector types and the lane count, to open
// each one's struct. Double holds half a Float's lanes. Reciprocal is
// the estimate refined by one Newton-Raphson step; Min and Max give the
// second operand when either is NaN; Truncate is float(int(x)), toward
// zero; Pow2 builds 2^n for whole n in the exponent's range in the
// exponent bits.
#define LUMO_NLM_SHARED_PRIMITIVES(P, I, FloatType, DoubleType, lanes)        \
  using Float = FloatType;                                                    \
  using Double = DoubleType;                                                  \
  static constexpr int kLanes = lanes;                                        \
  static Float Load(const float *p) { return P##_loadu_ps(p); }               \
  static void Store(float *p, Float v) { P##_storeu_ps(p, v); }               \
  static Float Set(float v) { return P##_set1_ps(v); }                        \
  static Float Zero() { return P##_setzero_ps(); }                            \
  static Float Add(Float a, Float b) { return P##_add_ps(a, b); }             \
  static Float Sub(Float a, Float b) { return P##_sub_ps(a, b); }             \
  static Float Mul(Float a, Float b) { return P##_mul_ps(a, b); }             \
  static Float Div(Float a, Float b) { return P##_div_ps(a, b); }             \
  static Float Reciprocal(Float a) {                                          \
    const Float e = P##_rcp_ps(a);                                            \
    return Mul(e, Sub(Set(2.0f), Mul(a, e)));                                 \
  }                                                                           \
  static Float Min(Float a, Float b) { return P##_min_ps(a, b); }             \
  static Float Max(Float a, Float b) { return P##_max_ps(a, b); }             \
  static Float And(Float a, Float b) { return P##_and_ps(a, b); }             \
  static Float Truncate(Float x) { return P##_cvtepi32_ps(P##_cvttps_epi32(x)); } \
  static Float Pow2(Float n) {                                                \
    return P##_cast##I##_ps(                                                  \
        P##_slli_epi32(P##_add_epi32(P##_cvttps_epi32(n), P##_set1_epi32(127)), 23)); \
  }                                                                           \
  static Double LoadD(const double *p) { return P##_loadu_pd(p); }            \
  static void StoreD(double *p, Double v) { P##_storeu_pd(p, v); }            \
  static Double AddD(Double a, Double b) { return P##_add_pd(a, b); }         \
  static Double SubD(Double a, Double b) { return P##_sub_pd(a, b); }

// The entry point of one instruction set's build (declared in
// nlm_filter.cpp), outside the anonymous namespace.
#define LUMO_NLM_FILTER_ENTRY_POINT(name, V)                                         \
  void name(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,     \
            const Image<bool> &is_firefly, int r, int f, float k,                    \
            Image<vlt::float4> *result) {                                            \
    FilterTile<V>(image, variance, is_firefly, r, f, k, result);                     \
  }

namespace lumo {
namespace {

// The output is filtered in units of at most kUnitWidth x kUnitHeight
// texels, each independent of the others (it reads the tile, writes only
// its own texels), so units may run on different threads. A unit computes
// distances and weights for its halo too (2f texels around it): wide units
// keep that overhead small. Box sums are in double precision: down the
// columns as sliding sums, along the rows summed in full, several outputs
// per instruction (a sliding sum along a row is one long chain of dependent
// additions).
constexpr int kUnitWidth = 128;
constexpr int kUnitHeight = 256;

// Per-texel distances are clamped to +-kDistanceLimit (NaN to the upper
// bound): a clamped distance still gives a patch weight that underflows to
// 0, and the bound keeps the double-precision sliding sums exact enough
// after a non-finite input texel has left the window.
constexpr float kDistanceLimit = 1e7f;

constexpr float kMinWeight = 0.05f;

// Reads past the last column of a row stay inside the row's padding: a
// vector of the widest kind.
constexpr int kLanePadding = 8;

inline int RoundUpTo(int n, int multiple) { return (n + multiple - 1) / multiple * multiple; }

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

// What follows is built from V's primitives only, so that both
// instruction sets run the same operations in the same order.

// Doubles p[0 .. kLanes) = v.
template <typename V>
void StoreDoubles(double *p, typename V::Float v) {
  V::StoreD(p, V::WidenLow(v));
  V::StoreD(p + V::kLanes / 2, V::WidenHigh(v));
}

// Doubles p[0 .. kLanes) += v.
template <typename V>
void AddDoubles(double *p, typename V::Float v) {
  V::StoreD(p, V::AddD(V::LoadD(p), V::WidenLow(v)));
  V::StoreD(p + V::kLanes / 2, V::AddD(V::LoadD(p + V::kLanes / 2), V::WidenHigh(v)));
}

// p = (p + entering) - leaving.
template <typename V>
void AddSubDoubles(double *p, typename V::Float entering, typename V::Float leaving) {
  const int h = V::kLanes / 2;
  const typename V::Double low = V::AddD(V::LoadD(p), V::WidenLow(entering));
  const typename V::Double high = V::AddD(V::LoadD(p + h), V::WidenHigh(entering));
  V::StoreD(p, V::SubD(low, V::WidenLow(leaving)));
  V::StoreD(p + h, V::SubD(high, V::WidenHigh(leaving)));
}

// out[x] = float(in[x] + in[x + 1] + ... + in[x + window - 1]) for x in
// [0, count), summed left to right; reads up to a vector past the end.
template <typename V>
void WindowSums(const double *in, int window, int count, float *out) {
  const int h = V::kLanes / 2;
  for (int x = 0; x < count; x += V::kLanes) {
    typename V::Double low = V::LoadD(in + x);
    typename V::Double high = V::LoadD(in + x + h);
    for (int i = 1; i < window; ++i) {
      low = V::AddD(low, V::LoadD(in + x + i));
      high = V::AddD(high, V::LoadD(in + x + i + h));
    }
    V::Store(out + x, V::Narrow(low, high));
  }
}

// exp(x) for x <= 0 (Cephes polynomial, about one ulp); exp(0) is exactly
// 1 and arguments below -87.3 give 0.
template <typename V>
typename V::Float ExpNonPositive(typename V::Float x) {
  using F = typename V::Float;
  const F one = V::Set(1.0f);
  x = V::Max(x, V::Set(-87.33654f));
  F fx = V::Add(V::Mul(x, V::Set(1.44269504088896341f)), V::Set(0.5f));
  // floor(fx): truncate, then step down where that rounded up.
  const F truncated = V::Truncate(fx);
  fx = V::Sub(truncated, V::And(V::Greater(truncated, fx), one));
  x = V::Sub(x, V::Mul(fx, V::Set(0.693359375f)));
  x = V::Sub(x, V::Mul(fx, V::Set(-2.12194440e-4f)));
  const F z = V::Mul(x, x);
  F y = V::Set(1.9875691500e-4f);
  y = V::Add(V::Mul(y, x), V::Set(1.3981999507e-3f));
  y = V::Add(V::Mul(y, x), V::Set(8.3334519073e-3f));
  y = V::Add(V::Mul(y, x), V::Set(4.1665795894e-2f));
  y = V::Add(V::Mul(y, x), V::Set(1.6666665459e-1f));
  y = V::Add(V::Mul(y, x), V::Set(5.0000001201e-1f));
  y = V::Add(V::Add(V::Mul(y, z), x), one);
  return V::Mul(y, V::Pow2(fx));
}

// Filters one unit of the output: columns [x0, x0 + bw) and rows [y0, y0 +
// bh). V supplies the vector type and its operations (see the two
// instruction set files).
//
// Search offsets are taken a row of offsets (one dy, every dx) at a time:
// the unit's rows stream past once per dy, and each input row, still in the
// first-level cache, serves every dx before the next row is read. Each dx
// keeps its own rings of the last 2f + 1 rows of distances and of patch
// weights and their column sums. Every output texel still receives its
// candidates in offset order, dy outer and dx inner.
template <typename V>
class UnitFilter {
  using F = typename V::Float;

 public:
  // Units of at most max_width x max_height output texels.
  UnitFilter(const TilePlanes &tile, int r, int f, float k, int max_width, int max_height)
      : tile_(tile),
        r_(r),
        f_(f),
        n_(2 * f + 1),
        m_(r + 2 * f),
        k2_(k * k),
        norm_(static_cast<float>(4 * (2 * f + 1) * (2 * f + 1))),
        area_(static_cast<float>((2 * f + 1) * (2 * f + 1))) {
    row_stride_ = RoundUpTo(max_width + 4 * f, V::kLanes) + kLanePadding;
    const size_t offsets = static_cast<size_t>(2 * r + 1);
    ring_d_.assign(offsets * n_ * row_stride_, 0.0f);
    ring_p_.assign(offsets * n_ * row_stride_, 0.0f);
    column_d_.assign(offsets * row_stride_, 0.0);
    column_p_.assign(offsets * row_stride_, 0.0);
    row_d_.assign(row_stride_, 0.0f);
    q_rows_.assign(offsets * row_stride_, 0.0f);
    const size_t acc = static_cast<size_t>(RoundUpTo(max_width, V::kLanes)) * max_height;
    sum_.assign(acc, 0.0f);
    max_.assign(acc, 0.0f);
    for (auto &plane : out_) plane.assign(acc, 0.0f);
  }

  void Run(int x0, int y0, int bw, int bh, Image<vlt::float4> *result) {
    x0_ = x0;
    y0_ = y0;
    bw_ = bw;
    bh_ = bh;
    acc_stride_ = RoundUpTo(bw, V::kLanes);
    const size_t used = static_cast<size_t>(acc_stride_) * bh;
    std::fill(sum_.begin(), sum_.begin() + used, 0.0f);
    std::fill(max_.begin(), max_.begin() + used, 0.0f);
    for (auto &plane : out_) std::fill(plane.begin(), plane.begin() + used, 0.0f);
    const int rows = bh + 4 * f_;
    for (int dy = -r_; dy <= r_; ++dy) {
      std::fill(column_d_.begin(), column_d_.end(), 0.0);
      std::fill(column_p_.begin(), column_p_.end(), 0.0);
      for (int t = 0; t < rows; ++t) {
        for (int dx = -r_; dx <= r_; ++dx) {
          if (dx == 0 && dy == 0) continue;
          Step(dx, dy, t);
        }
        if (t >= 4 * f_) Accumulate(t - 4 * f_, dy);
      }
    }
    Finish(result);
  }

 private:
  // One step of a vertical sliding window over float rows kept in a ring:
  // the slot's old row leaves the column sums (once the window is full),
  // the new row enters and takes its place in the slot. A window of one row
  // takes the row as it is, so that single-texel patches stay exact.
  static void Slide(F value, float *slot, bool leaving, bool single, double *columns) {
    if (single) {
      StoreDoubles<V>(columns, value);
    } else if (leaving) {
      AddSubDoubles<V>(columns, value, V::Load(slot));
    } else {
      AddDoubles<V>(columns, value);
    }
    V::Store(slot, value);
  }

  // Distance row t of offset (dx, dy), and what it completes: patch weight
  // row t - 2f and the averaged weights of output row t - 4f.
  void Step(int dx, int dy, int t) {
    const int f = f_;
    const int n = n_;
    const bool single = f == 0;
    const int wd = bw_ + 4 * f;  // distance columns
    const int wp = bw_ + 2 * f;  // patch weight columns
    const ptrdiff_t offset = static_cast<ptrdiff_t>(dy) * tile_.stride + dx;
    const size_t state = static_cast<size_t>(dx + r_);
    float *ring_d = ring_d_.data() + state * n * row_stride_;
    float *ring_p = ring_p_.data() + state * n * row_stride_;
    double *column_d = column_d_.data() + state * row_stride_;
    double *column_p = column_p_.data() + state * row_stride_;
    const F zero = V::Zero();

    {
      const F k2 = V::Set(k2_);
      const F epsilon = V::Set(1e-10f);
      const F upper = V::Set(kDistanceLimit);
      const F lower = V::Set(-kDistanceLimit);
      float *d = ring_d + static_cast<size_t>(t % n) * row_stride_;
      const bool leaving = t >= n;
      // Tile position of distance row t, column 0.
      const size_t base = tile_.Index(x0_ + m_ - 2 * f, y0_ + m_ - 2 * f + t);
      const float *const *colour = tile_.colour;
      const float *const *var = tile_.var;
      for (int x = 0; x < wd; x += V::kLanes) {
        const size_t p = base + x;
        const size_t q = p + offset;
        F sum = zero;
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const F ip = V::Load(colour[c] + p);
          const F iq = V::Load(colour[c] + q);
          const F vp = V::Load(var[c] + p);
          const F vq = V::Load(var[c] + q);
          const F diff = V::Sub(ip, iq);
          const F num = V::Sub(V::Mul(diff, diff), V::Add(vp, V::Min(vp, vq)));
          const F den = V::Add(V::Mul(k2, V::Add(vp, vq)), epsilon);
          const F term = V::Div(num, den);
          sum = c == 0 ? term : V::Add(sum, term);
        }
        // Min before max: a NaN distance becomes the upper bound.
        sum = V::Max(V::Min(sum, upper), lower);
        Slide(sum, d + x, leaving, single, column_d + x);
      }
    }
    if (t < 2 * f) return;

    // Patch weights of row u (tile row y0 + m - f + u).
    const int u = t - 2 * f;
    WindowSums<V>(column_d, n, wp, row_d_.data());
    float *pw = ring_p + static_cast<size_t>(u % n) * row_stride_;
    const F norm = V::Set(norm_);
    for (int x = 0; x < wp; x += V::kLanes) {
      const F dist = V::Div(V::Load(row_d_.data() + x), norm);
      const F weight = ExpNonPositive<V>(V::Sub(zero, V::Max(dist, zero)));
      Slide(weight, pw + x, u >= n, single, column_p + x);
    }
    if (u < 2 * f) return;

    WindowSums<V>(column_p, n, bw_, q_rows_.data() + state * row_stride_);
  }

  // The candidates of output row v for every dx of this dy, in dx order;
  // the sums stay in registers across the offsets.
  void Accumulate(int v, int dy) {
    const F min_weight = V::Set(kMinWeight);
    const F area = V::Set(area_);
    const size_t row = static_cast<size_t>(v) * acc_stride_;
    float *sum = sum_.data() + row;
    float *max = max_.data() + row;
    float *out[4];
    for (int c = 0; c < 4; ++c) out[c] = out_[c].data() + row;
    const float *const *colour = tile_.colour;
    const size_t base = tile_.Index(x0_ + m_, y0_ + m_ + v) +
                        static_cast<ptrdiff_t>(dy) * tile_.stride;
    for (int x = 0; x < bw_; x += V::kLanes) {
      F s = V::Load(sum + x);
      F best = V::Load(max + x);
      F o0 = V::Load(out[0] + x), o1 = V::Load(out[1] + x), o2 = V::Load(out[2] + x),
        o3 = V::Load(out[3] + x);
      for (int dx = -r_; dx <= r_; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const size_t q = base + x + dx;
        const F w = V::Div(V::Load(q_rows_.data() + (dx + r_) * row_stride_ + x), area);
        const F take = V::And(V::NotLess(w, min_weight), V::Load(tile_.accept + q));
        const F taken = V::And(take, w);
        s = V::Add(s, taken);
        best = V::Max(best, taken);
        // Masking the product (not multiplying by 0) keeps a non-finite
        // rejected candidate out of the sum.
        o0 = V::Add(o0, V::And(take, V::Mul(w, V::Load(colour[0] + q))));
        o1 = V::Add(o1, V::And(take, V::Mul(w, V::Load(colour[1] + q))));
        o2 = V::Add(o2, V::And(take, V::Mul(w, V::Load(colour[2] + q))));
        o3 = V::Add(o3, V::And(take, V::Mul(w, V::Load(colour[3] + q))));
      }
      V::Store(sum + x, s);
      V::Store(max + x, best);
      V::Store(out[0] + x, o0);
      V::Store(out[1] + x, o1);
      V::Store(out[2] + x, o2);
      V::Store(out[3] + x, o3);
    }
  }

  // The texel itself weighs as much as its most similar accepted candidate;
  // without any accepted weight it keeps its value.
  void Finish(Image<vlt::float4> *result) {
    for (int y = 0; y < bh_; ++y) {
      vlt::float4 *dst = result->row(y0_ + y) + x0_;
      for (int x = 0; x < bw_; ++x) {
        const size_t a = static_cast<size_t>(y) * acc_stride_ + x;
        const size_t p = tile_.Index(x0_ + m_ + x, y0_ + m_ + y);
        const float ip[4] = {tile_.colour[0][p], tile_.colour[1][p], tile_.colour[2][p],
                             tile_.colour[3][p]};
        float s = sum_[a];
        const float weight = max_[a];
        float value[4];
        for (int c = 0; c < 4; ++c) value[c] = out_[c][a];
        // The mask's set bits read as a NaN, which is not 0.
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
  int x0_ = 0, y0_ = 0, bw_ = 0, bh_ = 0, acc_stride_ = 0, row_stride_ = 0;
  std::vector<float> ring_d_, ring_p_, row_d_;
  // Averaged weights of the current output row, one row per dx.
  std::vector<float> q_rows_;
  std::vector<double> column_d_, column_p_;
  std::vector<float> sum_, max_;
  std::vector<float> out_[4];
};

// Denormal numbers are flushed to zero while the filter runs on a thread:
// weights of dissimilar patches underflow (exp of -80 and below), and
// arithmetic on the denormals they leave is many times slower. No result
// changes: such weights are far below the acceptance threshold, and a
// rejected candidate's product is masked out anyway.
class FlushDenormals {
 public:
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
  FlushDenormals(const FlushDenormals &) = delete;
  FlushDenormals &operator=(const FlushDenormals &) = delete;

 private:
  unsigned int saved_;
};

// The whole filter. A tile of more than one unit spreads its units over
// the worker pool (at the front of the queue, so that idle workers help
// finish this tile before they start another); each unit's result is
// computed alone and written once, so the result does not depend on the
// number of threads.
template <typename V>
void FilterTile(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                const Image<bool> &is_firefly, int r, int f, float k,
                Image<vlt::float4> *result) {
  struct Unit {
    int x0, y0, width, height;
  };
  std::vector<Unit> units;
  for (int y0 = 0; y0 < result->height(); y0 += kUnitHeight) {
    for (int x0 = 0; x0 < result->width(); x0 += kUnitWidth) {
      units.push_back({x0, y0, std::min(kUnitWidth, result->width() - x0),
                       std::min(kUnitHeight, result->height() - y0)});
    }
  }
  const FlushDenormals flush;
  const TilePlanes tile(image, variance, is_firefly);
  const int max_width = std::min(kUnitWidth, result->width());
  const int max_height = std::min(kUnitHeight, result->height());
  if (units.size() == 1 || vlt::TaskScheduler::num_threads() == 0) {
    UnitFilter<V> filter(tile, r, f, k, max_width, max_height);
    for (const Unit &unit : units) filter.Run(unit.x0, unit.y0, unit.width, unit.height, result);
    return;
  }
  vlt::TaskPool pool;
  for (const Unit &unit : units) {
    pool.push(
        [&tile, r, f, k, unit, max_width, max_height, result](int) {
          const FlushDenormals flush_here;
          UnitFilter<V> filter(tile, r, f, k, max_width, max_height);
          filter.Run(unit.x0, unit.y0, unit.width, unit.height, result);
        },
        true);
  }
  pool.wait_work();
}

}  // namespace
}  // namespace lumo

#endif  // LUMO_NLM_FILTER_KERNEL_H

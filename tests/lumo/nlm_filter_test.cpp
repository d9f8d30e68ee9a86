/*
 * Checks the non-local means filter PatchwiseNuNlMeansWithMargin against a slow reference and
 * against inputs whose result is known beforehand. The inputs carry a margin of r + 2 * f texels
 * on each side that the output lacks, so output texel (x, y) belongs to input texel (x + margin, y
 * + margin). Seeded noisy tiles go through both the filter and the reference, and the largest
 * error between the two is bounded. The other tests cover inputs that must come back unchanged,
 * the masking of flagged texels, and the size checks, which must end the process.
 */
#include "lumo/nlm_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "util/math.h"

namespace lumo {
namespace {

using vlt::float4;

float Component(const float4 &v, int c) { return (&v.x)[c]; }

// The filter written out directly from its definition: every box sum is
// summed in full, in double precision.
Image<float4> Reference(const Image<float4> &image, const Image<float4> &variance,
                        const Image<bool> &firefly, int r, int f, float k) {
  const int w = image.width();
  const int h = image.height();
  // Each stage uses up some border: d looks r texels away, p sums d over f more, and the weight
  // sums p over another f. With r 3 and f 2 the margin is 7, so an output 70 texels wide needs an
  // input of 84.
  const int m = r + 2 * f;
  const int n = (2 * f + 1) * (2 * f + 1);
  // d and p are rewritten for each offset, while sum, best and out gather over all of them.
  // Nothing sets those three first, so they must start at zero.
  Image<float> d(w, h), p(w, h), q(w, h), best(w, h), sum(w, h);
  Image<float4> out(w - 2 * m, h - 2 * m);
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      if (dx == 0 && dy == 0) continue;
      for (int y = r; y < h - r; ++y) {
        for (int x = r; x < w - r; ++x) {
          float dist = 0.0f;
          for (int c = 0; c < 4; ++c) {
            const float ip = Component(image.at(x, y), c);
            const float iq = Component(image.at(x + dx, y + dy), c);
            const float vp = Component(variance.at(x, y), c);
            const float vq = Component(variance.at(x + dx, y + dy), c);
            // The subtracted variances cancel the difference that noise alone would cause: with
            // both at 0.01, independent noise gives a mean squared difference of 0.02, and 0.02 is
            // taken off. The small constant makes equal texels of zero variance give 0 instead of
            // 0/0.
            dist += ((ip - iq) * (ip - iq) - (vp + std::min(vp, vq))) /
                    (k * k * (vp + vq) + 1e-10f);
          }
          d.at(x, y) = dist;
        }
      }
      for (int y = r + f; y < h - r - f; ++y) {
        for (int x = r + f; x < w - r - f; ++x) {
          double s = 0.0;
          for (int j = -f; j <= f; ++j)
            for (int i = -f; i <= f; ++i) s += d.at(x + i, y + j);
          // The mean runs over n texels and 4 channels. It can fall below zero, so it is clamped
          // to keep the patch weight at 1 or less. A patch pair with one infinite texel has an
          // infinite distance and weighs 0.
          p.at(x, y) = std::exp(-std::max(static_cast<float>(s) / (4.0f * n), 0.0f));
        }
      }
      for (int y = m; y < h - m; ++y) {
        for (int x = m; x < w - m; ++x) {
          double s = 0.0;
          for (int j = -f; j <= f; ++j)
            for (int i = -f; i <= f; ++i) s += p.at(x + i, y + j);
          // A candidate's weight is the mean over all patches that cover the texel, not just the
          // one centred on it.
          const float weight = static_cast<float>(s) / static_cast<float>(n);
          // This comes before best is updated, so a texel with no accepted candidate keeps best at
          // 0.
          if (firefly.at(x + dx, y + dy) || weight < 0.05f) continue;
          sum.at(x, y) += weight;
          best.at(x, y) = std::max(best.at(x, y), weight);
          out.at(x - m, y - m) += weight * image.at(x + dx, y + dy);
        }
      }
    }
  }
  for (int y = m; y < h - m; ++y) {
    for (int x = m; x < w - m; ++x) {
      float4 &o = out.at(x - m, y - m);
      // Offset (0, 0) was skipped above, so the texel joins here with the weight of its best
      // candidate. A flagged texel stays out and becomes the mean of its candidates alone.
      if (!firefly.at(x, y) && best.at(x, y) > 0.0f) {
        o += best.at(x, y) * image.at(x, y);
        sum.at(x, y) += best.at(x, y);
      }
      // Without any weight the input passes through, which also avoids dividing by zero. An
      // infinite texel ends up here, since each patch covering it weighs 0.
      o = sum.at(x, y) > 0.0f ? o * (1.0f / sum.at(x, y)) : image.at(x, y);
    }
  }
  return out;
}

struct Tile {
  Image<float4> image, variance;
  Image<bool> firefly;
};

// A smooth gradient with noise of known variance, a few bright outliers
// flagged as fireflies and one non-finite texel.
Tile NoisyTile(int w, int h, unsigned seed) {
  Tile t{Image<float4>(w, h), Image<float4>(w, h), Image<bool>(w, h)};
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::uniform_int_distribution<int> pick(0, 60);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float base = 0.5f + 0.3f * std::sin(0.15f * x) * std::cos(0.1f * y);
      t.image.at(x, y) = {base + noise(rng), 0.8f * base + noise(rng), 0.3f + noise(rng), 1.0f};
      // 0.01 is the square of the noise's deviation, 0.1. Alpha is constant, hence its variance of
      // 0.
      t.variance.at(x, y) = {0.01f, 0.01f, 0.01f, 0.0f};
      if (pick(rng) == 0) {
        t.image.at(x, y).x = 20.0f;
        t.variance.at(x, y).x = 5.0f;
        t.firefly.at(x, y) = true;
      }
    }
  }
  t.image.at(w / 2, h / 3).y = std::numeric_limits<float>::infinity();
  return t;
}

// The error is absolute while the reference is below 1 and relative above: a difference of 1e-4 at
// 20 counts as 5e-6. Non-finite values are compared by their bits, because NaN never equals
// itself. Both images must have the same size, and the caller must zero non_finite, which is only
// incremented here.
float MaxRelativeError(const Image<float4> &a, const Image<float4> &b, int *non_finite) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int c = 0; c < 4; ++c) {
      const float x = Component(a[i], c);
      const float y = Component(b[i], c);
      if (!std::isfinite(x) || !std::isfinite(y)) {
        if (std::memcmp(&x, &y, sizeof(x)) != 0) ++*non_finite;
        continue;
      }
      worst = std::max(worst, std::fabs(x - y) / std::max(1.0f, std::fabs(y)));
    }
  }
  return worst;
}

TEST(NlmFilterTest, MatchesTheDirectDefinition) {
  struct Case {
    int out_w, out_h, r, f;
    float k;
  };
  // Sizes cross the filter's internal units (128 x 256 output texels) and
  // leave odd row tails.
  const Case cases[] = {
      {70, 67, 3, 2, 0.45f}, {12, 7, 10, 4, 0.45f}, {130, 6, 2, 1, 0.45f},
      {3, 260, 1, 1, 0.45f},  {9, 5, 2, 0, 0.45f},   {5, 6, 1, 1, 2.0f},
      {1, 1, 10, 4, 0.45f},
  };
  for (const Case &c : cases) {
    const int m = c.r + 2 * c.f;
    const Tile t = NoisyTile(c.out_w + 2 * m, c.out_h + 2 * m, 7u + c.out_w);
    Image<float4> result(c.out_w, c.out_h);
    PatchwiseNuNlMeansWithMargin(t.image, t.variance, t.firefly, c.r, c.f, c.k, &result);
    const Image<float4> expect = Reference(t.image, t.variance, t.firefly, c.r, c.f, c.k);
    int non_finite = 0;
    EXPECT_LT(MaxRelativeError(result, expect, &non_finite), 2e-5f)
        << c.out_w << "x" << c.out_h << " r " << c.r << " f " << c.f;
    EXPECT_EQ(non_finite, 0);
  }
}

TEST(NlmFilterTest, Identities) {
  // Sums of these values are exact in float, so "unchanged" is bit exact.
  const float4 value = {0.5f, 2.0f, 0.25f, 1.0f};
  struct Case {
    const char *name;
    int r, f;
    bool constant;   // else every texel differs strongly from the others
    bool fireflies;  // every texel flagged
    float variance;
  };
  const Case cases[] = {
      {"no search radius", 0, 4, false, false, 0.0f},
      {"constant tile, zero variance: all weights 1", 3, 2, true, false, 0.0f},
      {"single-texel patches on a constant tile", 2, 0, true, false, 0.0f},
      {"every texel a firefly", 3, 1, false, true, 1.0f},
      {"no candidate similar enough", 3, 1, false, false, 0.0f},
      // Negative radii count as 0 (no margin, no offset) instead of giving
      // negative sizes.
      {"negative radii", -3, -2, false, false, 1.0f},
  };
  for (const Case &c : cases) {
    // Mirrors the clamping expected of the filter: radii of -3 and -2 give margin 0 and a 13 x 9
    // tile.
    const int m = std::max(c.r, 0) + 2 * std::max(c.f, 0);
    const int w = 13 + 2 * m;
    const int h = 9 + 2 * m;
    Image<float4> image(w, h), variance(w, h);
    Image<bool> firefly(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Steps are powers of two from 1 to 1024. Texels (2, 0) and (0, 1) both get 8, so some
        // candidates within radius 3 match exactly; having the same colour, they leave the average
        // unchanged.
        const float step = static_cast<float>(1 << ((x * 7 + y * 3) % 11));
        image.at(x, y) = c.constant ? value : value * step;
        variance.at(x, y) = {c.variance, c.variance, c.variance, c.variance};
        firefly.at(x, y) = c.fireflies;
      }
    }
    Image<float4> result(w - 2 * m, h - 2 * m);
    PatchwiseNuNlMeansWithMargin(image, variance, firefly, c.r, c.f, 0.45f, &result);
    for (int y = 0; y < result.height(); ++y)
      for (int x = 0; x < result.width(); ++x)
        ASSERT_EQ(result.at(x, y), image.at(x + m, y + m)) << c.name << " at " << x << "," << y;
  }
}

TEST(NlmFilterTest, FlaggedTexelsDoNotContribute) {
  // A bright texel with a variance large enough to look similar to its
  // flat surroundings: it leaks into its neighbours unless flagged.
  const int r = 3, f = 1, m = r + 2 * f, w = 11 + 2 * m;
  Image<float4> image(w, w), variance(w, w);
  Image<bool> firefly(w, w);
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = {1.0f, 1.0f, 1.0f, 1.0f};
    variance[i] = {0.1f, 0.1f, 0.1f, 0.1f};
  }
  // w is 21 and the margin 5, so the bright texel is input (10, 10) and output (5, 5).
  const int c = w / 2;
  image.at(c, c) = {10.0f, 10.0f, 10.0f, 1.0f};
  variance.at(c, c) = {1e4f, 1e4f, 1e4f, 0.1f};
  Image<float4> leaked(w - 2 * m, w - 2 * m), masked(w - 2 * m, w - 2 * m);
  PatchwiseNuNlMeansWithMargin(image, variance, firefly, r, f, 0.45f, &leaked);
  firefly.at(c, c) = true;
  PatchwiseNuNlMeansWithMargin(image, variance, firefly, r, f, 0.45f, &masked);
  // By the reference's formula the weights here are all 1, so the neighbour becomes (48 * 1 + 10)
  // / 49, about 1.18.
  EXPECT_GT(leaked.at(c - m + 1, c - m).x, 1.01f);
  for (int y = 0; y < masked.height(); ++y) {
    for (int x = 0; x < masked.width(); ++x) {
      if (x == c - m && y == c - m) continue;
      ASSERT_FLOAT_EQ(masked.at(x, y).x, 1.0f) << x << "," << y;
    }
  }
}

TEST(NlmFilterDeathTest, SizesMustMatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int r = 2, f = 1, w = 10, h = 9, m = r + 2 * f;
  Image<float4> image(w, h), variance(w, h), result(w - 2 * m, h - 2 * m);
  Image<bool> firefly(w, h);
  // Each bad image is off by one in a single dimension, so that only the check named in the
  // pattern can fail.
  Image<float4> narrow(w - 1, h), low(w, h - 1), wrong_result(w - 2 * m + 1, h - 2 * m);
  Image<bool> narrow_mask(w - 1, h), low_mask(w, h - 1);
  EXPECT_DEATH(PatchwiseNuNlMeansWithMargin(image, narrow, firefly, r, f, 1.0f, &result),
               "variance.width\\(\\) == image_width");
  EXPECT_DEATH(PatchwiseNuNlMeansWithMargin(image, low, firefly, r, f, 1.0f, &result),
               "variance.height\\(\\) == image_height");
  EXPECT_DEATH(PatchwiseNuNlMeansWithMargin(image, variance, narrow_mask, r, f, 1.0f, &result),
               "is_firefly.width\\(\\) == image_width");
  EXPECT_DEATH(PatchwiseNuNlMeansWithMargin(image, variance, low_mask, r, f, 1.0f, &result),
               "is_firefly.height\\(\\) == image_height");
  EXPECT_DEATH(
      PatchwiseNuNlMeansWithMargin(image, variance, firefly, r, f, 1.0f, &wrong_result),
      "result->width\\(\\) \\+ 2 \\* margin == image_width");
  // Height 9 less twice the margin of 4 leaves one output row, so this result has none.
  Image<float4> short_result(w - 2 * m, h - 2 * m - 1);
  EXPECT_DEATH(
      PatchwiseNuNlMeansWithMargin(image, variance, firefly, r, f, 1.0f, &short_result),
      "result->height\\(\\) \\+ 2 \\* margin == image_height");
}

}  // namespace
}  // namespace lumo

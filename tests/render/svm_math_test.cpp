/*
 * Checks the shader math functions against tables of inputs and expected results, chiefly at the
 * edges: zero divisors, NaN, values outside the int range and operation numbers without a name
 * here. Float results that may be NaN go through Same, and vectors through Same3, which applies
 * Same to each component. Comparisons are exact except in the HSV round trip and its hue range, so
 * a formula rearranged to round differently can fail. The tests share constants but no changing
 * state, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "render/shader/svm_math.h"

namespace vlt {
namespace {

using svm_host::svm_math;
using svm_host::float_to_int_trunc;
using svm_host::svm_vector_math;
using svm_host::svm_mix;
using svm_host::hsv_to_rgb;
using svm_host::rgb_to_hsv;
using svm_host::svm_gamma;
using svm_host::svm_brightness_contrast;
using svm_host::svm_invert;
using svm_host::svm_luminance;
using svm_host::svm_vector_average;
using svm_host::rgb_ramp_lookup;
using svm_host::svm_curves;

// NaN is unequal even to itself, so an expected result holding it can match only through Same, not
// through EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal bits, or both not a number.
bool Same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

::testing::AssertionResult Same3(float3 a, float3 b) {
  // The signs of zeros are not told apart, because -0.0f == 0.0f holds.
  if (Same(a.x, b.x) && Same(a.y, b.y) && Same(a.z, b.z)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs ("
                                       << b.x << ", " << b.y << ", " << b.z << ")";
}

// The rows fix one reading of each edge. Rounding is the floor of a + 0.5: -2.5 gives floor(-2.0)
// = -2, while -2.7 gives floor(-2.2) = -3, where truncation would give -2. Modulo keeps the sign
// of the dividend. With a NaN operand the comparison fails, so minimum returns its first operand
// and maximum its second. Arcsine and arccosine clamp their input first, and NaN becomes -1 there.
// Operation 20 gives 0.
TEST(SvmMath, ScalarOperationsAtTheirEdges) {
  const struct {
    int type;
    float a, b, expected;
  } cases[] = {
      {MATH_DIVIDE, 1.0f, 0.0f, 0.0f},
      {MATH_DIVIDE, 1.0f, kNaN, 0.0f},
      {MATH_MODULO, 5.0f, 0.0f, 0.0f},
      {MATH_MODULO, -5.0f, 3.0f, -2.0f},
      {MATH_POWER, -8.0f, 1.0f / 3.0f, 0.0f},
      {MATH_POWER, -8.0f, 3.0f, -512.0f},
      {MATH_POWER, -2.0f, 0.5f, 0.0f},
      // A NaN or out-of-range exponent is no whole number for a negative base.
      {MATH_POWER, -8.0f, kNaN, 0.0f},
      {MATH_POWER, -8.0f, 1e10f, 0.0f},
      {MATH_POWER, 2.0f, 0.5f, std::sqrt(2.0f)},
      {MATH_LOGARITHM, 8.0f, 2.0f, 3.0f},
      {MATH_LOGARITHM, -1.0f, 2.0f, 0.0f},
      {MATH_LOGARITHM, 8.0f, -2.0f, 0.0f},
      {MATH_LOGARITHM, kNaN, 2.0f, 0.0f},
      {MATH_ROUND, -2.5f, 0.0f, -2.0f},
      {MATH_ROUND, 2.5f, 0.0f, 3.0f},
      {MATH_ROUND, -2.7f, 0.0f, -3.0f},
      {MATH_ROUND, -2.6f, 0.0f, -3.0f},
      // Beyond the int range the value comes back as a + 0.5.
      {MATH_ROUND, 3e9f, 0.0f, 3e9f + 0.5f},
      {MATH_ROUND, -1e20f, 0.0f, -1e20f + 0.5f},
      {MATH_ROUND, kNaN, 0.0f, kNaN},
      {MATH_MINIMUM, kNaN, 1.0f, kNaN},
      {MATH_MINIMUM, 1.0f, kNaN, 1.0f},
      {MATH_MAXIMUM, kNaN, 1.0f, 1.0f},
      {MATH_ARCSINE, 2.0f, 0.0f, std::asin(1.0f)},
      {MATH_ARCCOSINE, kNaN, 0.0f, std::acos(-1.0f)},
      {MATH_CLAMP, 1.7f, 0.0f, 1.0f},
      {MATH_CLAMP, -0.2f, 0.0f, 0.0f},
      {MATH_CLAMP, kNaN, 0.0f, 0.0f},
      {MATH_LESS_THAN, 1.0f, 1.0f, 0.0f},
      {MATH_GREATER_THAN, 2.0f, 1.0f, 1.0f},
      {MATH_ABSOLUTE, -3.0f, 0.0f, 3.0f},
      {20, 1.0f, 1.0f, 0.0f},
  };
  for (const auto &c : cases) {
    const float r = svm_math(c.type, c.a, c.b);
    EXPECT_TRUE(Same(r, c.expected)) << "type " << c.type << " (" << c.a << ", " << c.b
                                     << ") gave " << r << ", not " << c.expected;
  }
}

// A plain C++ cast of an out-of-range float is undefined, so the result is pinned here. 2147483520
// is 2^31 - 128, the largest float below 2^31, and must still convert exactly. -2147483648.0f is
// itself in range, and its true result equals the indefinite value.
TEST(SvmMath, TruncationGivesTheIndefiniteValueOutsideTheIntRange) {
  const int indefinite = std::numeric_limits<int>::min();
  const struct {
    float f;
    int expected;
  } cases[] = {{2.7f, 2},          {-2.7f, -2},         {kNaN, indefinite},
               {3e9f, indefinite}, {-3e9f, indefinite}, {-2147483648.0f, indefinite},
               {2147483520.0f, 2147483520},
               {std::numeric_limits<float>::infinity(), indefinite}};
  for (const auto &c : cases) {
    EXPECT_EQ(float_to_int_trunc(c.f), c.expected) << c.f;
  }
}

// The value output is often the length found before normalizing: the cross product of (2, 0, 0)
// and (0, 3, 0) is (0, 0, 6), which gives (0, 0, 1) and 6. For add it is the mean of the absolute
// components, (1 + 2 + 3) * 0.33333334. Normalizing multiplies by the reciprocal length, and the
// expected values are written that way so that the rounding agrees.
TEST(SvmMath, VectorOperations) {
  const struct {
    int type;
    float3 a, b, vector;
    float value;
  } cases[] = {
      {VECTOR_MATH_NORMALIZE, make_float3(0, 0, 0), make_float3(0, 0, 0), make_float3(0, 0, 0), 0},
      {VECTOR_MATH_NORMALIZE, make_float3(0, 3, 4), make_float3(0, 0, 0),
       make_float3(0, 3.0f * (1.0f / 5.0f), 4.0f * (1.0f / 5.0f)), 5},
      {VECTOR_MATH_AVERAGE, make_float3(1, 0, 0), make_float3(1, 0, 0), make_float3(1, 0, 0), 2},
      {VECTOR_MATH_AVERAGE, make_float3(1, 0, 0), make_float3(-1, 0, 0), make_float3(0, 0, 0), 0},
      {VECTOR_MATH_ADD, make_float3(1, -2, 0), make_float3(0, 0, 3), make_float3(1, -2, 3),
       6.0f * 0.33333334f},
      {VECTOR_MATH_SUBTRACT, make_float3(1, 1, 1), make_float3(1, 1, 1), make_float3(0, 0, 0), 0},
      {VECTOR_MATH_DOT_PRODUCT, make_float3(1, 2, 3), make_float3(4, 5, 6), make_float3(0, 0, 0),
       32},
      {VECTOR_MATH_CROSS_PRODUCT, make_float3(2, 0, 0), make_float3(0, 3, 0), make_float3(0, 0, 1),
       6},
      {9, make_float3(1, 1, 1), make_float3(1, 1, 1), make_float3(0, 0, 0), 0},
  };
  for (const auto &c : cases) {
    // No row expects -1, so an operation that leaves the value unwritten is caught.
    float value = -1.0f;
    const float3 v = svm_vector_math(&value, c.type, c.a, c.b);
    EXPECT_TRUE(Same3(v, c.vector)) << "type " << c.type;
    EXPECT_EQ(value, c.value) << "type " << c.type;
  }
}

// Worked rows: dodge gives 0.25 / (1 - 0.5) = 0.5. Burn gives 1 - (1 - 0.1) / 0.5 = -0.8, which is
// clamped to 0. Linear light adds 2 * Color2 - 1, so 0.5 becomes 1.5 or -0.5 with no clamp. A grey
// Color2 has no hue to pass on, so hue and colour return Color1 whatever the factor.
TEST(SvmMath, BlendsComponentByComponent) {
  const float3 grey = make_float3(0.5f, 0.5f, 0.5f);
  const float3 c1 = make_float3(0.2f, 0.6f, 0.9f);
  const struct {
    int type;
    float fac;
    float3 c1, c2, expected;
  } cases[] = {
      // A zero divisor keeps that component of Color1.
      {MIX_DIVIDE, 1.0f, grey, make_float3(0, 2, 0), make_float3(0.5f, 0.25f, 0.5f)},
      {MIX_DIVIDE, 1.0f, grey, make_float3(kNaN, 2, 0), make_float3(0.5f, 0.25f, 0.5f)},
      // Dodge: 1 wherever Color1 is not 0, and 0 where it is.
      {MIX_DODGE, 1.0f, make_float3(0.5f, 0, 0.2f), make_float3(1, 1, 1), make_float3(1, 0, 1)},
      {MIX_DODGE, 1.0f, make_float3(0.25f, 0.25f, 0.25f), grey, make_float3(0.5f, 0.5f, 0.5f)},
      // Lighten scales Color2 by t and does not blend back.
      {MIX_LIGHTEN, 0.0f, make_float3(-1, 0.5f, 2), make_float3(5, 5, 5), make_float3(0, 0.5f, 2)},
      {MIX_BURN, 1.0f, grey, make_float3(0, 0, 0), make_float3(0, 0, 0)},
      {MIX_BURN, 1.0f, make_float3(0.1f, 0.1f, 0.1f), grey, make_float3(0, 0, 0)},
      {MIX_HUE, 0.7f, c1, grey, c1},
      {MIX_COLOR, 0.3f, c1, grey, c1},
      {MIX_SATURATION, 0.5f, grey, make_float3(1, 0, 0), grey},
      {MIX_CLAMP, 0.0f, make_float3(-1, 0.5f, 3), grey, make_float3(0, 0.5f, 1)},
      {MIX_CLAMP, 0.0f, make_float3(kNaN, 0.3f, 1), grey, make_float3(0, 0.3f, 1)},
      // Fac below 0, above 1 and NaN are clamped first.
      {MIX_BLEND, -3.0f, c1, grey, c1},
      {MIX_BLEND, kNaN, c1, grey, c1},
      {MIX_BLEND, 7.0f, c1, grey, grey},
      {MIX_LINEAR_LIGHT, 1.0f, grey, make_float3(1, 0, 0.5f), make_float3(1.5f, -0.5f, 0.5f)},
      {19, 1.0f, c1, grey, make_float3(0, 0, 0)},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(Same3(svm_mix(c.type, c.fac, c.c1, c.c2), c.expected)) << "type " << c.type;
  }
}

TEST(SvmMath, HsvRoundTripsAndItsEdges) {
  const float3 rgb = make_float3(0.2f, 0.4f, 0.8f);
  const float3 back = hsv_to_rgb(rgb_to_hsv(rgb));
  // The round trip divides and multiplies again, so it is only near the input, unlike the exact
  // cases below.
  EXPECT_NEAR(back.x, rgb.x, 1e-6f);
  EXPECT_NEAR(back.y, rgb.y, 1e-6f);
  EXPECT_NEAR(back.z, rgb.z, 1e-6f);
  // Hue 1 is a full turn and must land on the same colour as hue 0.
  EXPECT_TRUE(Same3(hsv_to_rgb(make_float3(1.0f, 0.8f, 0.6f)),
                    hsv_to_rgb(make_float3(0.0f, 0.8f, 0.6f))));
  EXPECT_TRUE(Same3(hsv_to_rgb(make_float3(0.3f, 0.0f, 0.6f)), make_float3(0.6f, 0.6f, 0.6f)));
  // Black has maximum 0 and grey has no spread between its components; both would divide by zero
  // without a special case.
  EXPECT_TRUE(Same3(rgb_to_hsv(make_float3(0, 0, 0)), make_float3(0, 0, 0)));
  EXPECT_TRUE(Same3(rgb_to_hsv(make_float3(0.4f, 0.4f, 0.4f)), make_float3(0, 0, 0.4f)));
  EXPECT_TRUE(Same3(rgb_to_hsv(make_float3(1, 0, 0)), make_float3(0, 1, 1)));
  // Blue-magenta wraps below 0 and comes back into [0, 1).
  const float h = rgb_to_hsv(make_float3(1, 0, 0.5f)).x;
  // The raw hue is (0 - 0.5) / 6, about -0.083, and adding 1 gives about 0.917.
  EXPECT_GT(h, 0.9f);
  EXPECT_LT(h, 1.0f);
}

TEST(SvmMath, ColourAdjustments) {
  // Only positive components are raised to the power; a negative base with exponent 2.2 would give
  // NaN.
  EXPECT_TRUE(Same3(svm_gamma(make_float3(-0.5f, 0, 0.25f), 2.2f),
                    make_float3(-0.5f, 0, std::pow(0.25f, 2.2f))));
  EXPECT_TRUE(Same3(svm_brightness_contrast(make_float3(2, 2, 2), 0, 0), make_float3(2, 2, 2)));
  EXPECT_TRUE(
      Same3(svm_brightness_contrast(make_float3(-1, 0.5f, 2), 0, 0), make_float3(0, 0.5f, 2)));
  // Contrast 1 doubles the colour and subtracts 0.5, so 0.25 gives 0 and 0.75 gives 1. Results are
  // held at 0 from below, NaN included, but have no upper limit.
  EXPECT_TRUE(
      Same3(svm_brightness_contrast(make_float3(0.25f, 0.75f, kNaN), 0, 1), make_float3(0, 1, 0)));
  EXPECT_TRUE(Same3(svm_invert(0.5f, make_float3(0, 0.25f, 1)), make_float3(0.5f, 0.5f, 0.5f)));
  // The factor is not clamped: 0.25 gives 2 * 0.75 - 1 * 0.25 = 1.25.
  EXPECT_TRUE(Same3(svm_invert(2.0f, make_float3(0.25f, 0, 1)), make_float3(1.25f, 2, -1)));
  EXPECT_EQ(svm_luminance(make_float3(1, 0, 0)), 0.2126f);
  EXPECT_EQ(svm_vector_average(make_float3(1, 2, 3)), 6.0f * 0.33333334f);
}

// A position is scaled by the table size minus one, so with two entries 0.25 lies a quarter of the
// way between them. Without interpolation the lower entry is returned, and without extrapolation
// the position is clamped first, with NaN going to 0.
TEST(SvmMath, TableLookups) {
  const std::vector<float4> ramp = {make_float4(0, 0, 0, 0), make_float4(1, 1, 1, 1)};
  const struct {
    float x;
    int interpolate, extrapolate;
    float expected;
  } cases[] = {
      {0.25f, 1, 0, 0.25f}, {0.25f, 0, 0, 0.0f}, {1.0f, 0, 0, 1.0f},  {1.5f, 1, 0, 1.0f},
      {-1.0f, 1, 0, 0.0f},  {kNaN, 1, 0, 0.0f},  {1.5f, 1, 1, 1.5f},  {-0.5f, 1, 1, -0.5f},
  };
  for (const auto &c : cases) {
    const float4 r = rgb_ramp_lookup(ramp.data(), 2, c.x, c.interpolate, c.extrapolate);
    EXPECT_EQ(r.x, c.expected) << c.x << " interpolate " << c.interpolate;
    EXPECT_EQ(r.w, c.expected) << c.x;
  }

  const std::vector<float4> line = {make_float4(0, 0, 0, 1), make_float4(1, 1, 1, 1)};
  // Outside [0, 1] the curve continues its end slopes.
  EXPECT_TRUE(Same3(svm_curves(line.data(), 2, 0, 1, 1, make_float3(1.5f, -0.5f, 0.5f)),
                    make_float3(1.5f, -0.5f, 0.5f)));
  // The input range is 0 to 2 here, so an input of 1 is looked up at 0.5.
  EXPECT_TRUE(Same3(svm_curves(line.data(), 2, 0, 2, 1, make_float3(1, 1, 1)),
                    make_float3(0.5f, 0.5f, 0.5f)));
  // Fac 0.5: halfway between the input and the curve's value.
  EXPECT_TRUE(Same3(svm_curves(line.data(), 2, 0, 2, 0.5f, make_float3(1, 1, 1)),
                    make_float3(0.75f, 0.75f, 0.75f)));
  // One point cannot be extrapolated: it is a constant curve.
  const std::vector<float4> point = {make_float4(0.3f, 0.6f, 0.9f, 1)};
  EXPECT_TRUE(Same3(svm_curves(point.data(), 1, 0, 1, 1, make_float3(2, -1, 0.5f)),
                    make_float3(0.3f, 0.6f, 0.9f)));
  // 256 points: exact at the ends, no read past the table at x = 1.
  std::vector<float4> fine(256);
  // Each entry holds its own index, so the result shows directly which position was read.
  for (int i = 0; i < 256; i++) {
    fine[i] = make_float4(float(i), 0, 0, 0);
  }
  EXPECT_EQ(rgb_ramp_lookup(fine.data(), 256, 1.0f, 1, 0).x, 255.0f);
  EXPECT_EQ(rgb_ramp_lookup(fine.data(), 256, 0.0f, 1, 0).x, 0.0f);
}

}  // namespace
}  // namespace vlt

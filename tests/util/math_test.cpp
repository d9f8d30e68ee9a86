/*
 * Checks the vector and scalar math helpers down to the bit, because NaN, signed zeros and
 * rounding are part of what callers rely on. Vector results are gathered in tables as four lanes
 * and compared by ExpectBits or ExpectLanes; narrower types are padded to four lanes first. The
 * scalar tables spell out which operand min, max and clamp hand back when a comparison involves
 * NaN or equal zeros. Expected values are exact, so a change in the order of operations can fail a
 * test even when the result is numerically close.
 */
#include "util/math.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vlt {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// memcpy reads the representation without breaking the aliasing rules. Comparing bits separates 0
// from -0, which == treats as equal, and lets a NaN match a NaN of the same payload, which ==
// never does.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// The fourth lane is carried over instead of being set to 0, so the tables also check what an
// operation leaves in w.
float4 AsFloat4(float3 a) { return make_float4(a.x, a.y, a.z, a.w); }

// Lane by lane, bit for bit, so -0 and NaN results are told apart.
void ExpectBits(float4 got, float4 want) {
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(Bits(got[k]), Bits(want[k])) << "lane " << k << ": " << got[k] << " vs " << want[k];
  }
}

void ExpectLanes(int4 got, int4 want) {
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(got[k], want[k]) << "lane " << k;
  }
}

TEST(VectorMath, FloatLanes) {
  const struct {
    const char *what;
    float4 got, want;
  } cases[] = {
      {"splat float4", make_float4(2.5f), make_float4(2.5f, 2.5f, 2.5f, 2.5f)},
      {"splat float3 keeps lane w at 0", AsFloat4(make_float3(-1.0f)), make_float4(-1, -1, -1, 0)},
      {"splat float2", make_float4(make_float2(3.0f).x, make_float2(3.0f).y, 0, 0), make_float4(3, 3, 0, 0)},
      {"float3 to float4 sets w to 1", float3_to_float4(make_float3(1, 2, 3)), make_float4(1, 2, 3, 1)},
      {"lerp float4", lerp(make_float4(0, 1, 2, -4), make_float4(4, 3, 2, 4), 0.25f),
       make_float4(1, 1.5f, 2, -2)},
      {"lerp float3", AsFloat4(lerp(make_float3(1, 1, 1), make_float3(3, -1, 1), 0.5f)),
       make_float4(2, 0, 1, 0)},
      {"safe_normalize of zero is zero", AsFloat4(safe_normalize(make_float3(0, 0, 0))),
       make_float4(0, 0, 0, 0)},
      {"safe_normalize", AsFloat4(safe_normalize(make_float3(0, -2, 0))), make_float4(0, -1, 0, 0)},
      // 5 * (1 / 3) rounds up where 5 / 3 rounds down (0x1.aaaaaap+0).
      {"float3 / scalar multiplies by the reciprocal", AsFloat4(make_float3(5, 5, 5) / 3.0f),
       make_float4(0x1.aaaaacp+0f, 0x1.aaaaacp+0f, 0x1.aaaaacp+0f, 0)},
      {"float4 / scalar", make_float4(5, 6, 0, -5) / 3.0f, make_float4(0x1.aaaaacp+0f, 2, 0, -0x1.aaaaacp+0f)},
      {"float2 / scalar", make_float4((make_float2(5, 1) / 3.0f).x, (make_float2(5, 1) / 3.0f).y, 0, 0),
       make_float4(0x1.aaaaacp+0f, 0x1.555556p-2f, 0, 0)},
      {"int4 to float4", make_float4(make_int4(-3, 0, 7, INT_MIN)), make_float4(-3, 0, 7, -2147483648.0f)},
      {"select float4", select(make_int4(1, 0, -1, 0), make_float4(1, 2, 3, 4), make_float4(5, 6, 7, 8)),
       make_float4(1, 6, 3, 8)},
  };
  // The table's expressions were evaluated while it was built, so the trace with the row's name is
  // what ties a wrong lane to its operation.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ExpectBits(c.got, c.want);
  }

  EXPECT_EQ(reduce_add(make_float3(1, 2, 4)), 7.0f);
  // The sum times the float nearest 1/3: 7 * 0x1.555556p-2 rounds to
  // 0x1.2aaaacp+1, one step above the correctly rounded 7 / 3.
  EXPECT_EQ(Bits(average(make_float3(1, 2, 4))), Bits(0x1.2aaaacp+1f));
  // Legs of 2 and 3 at a right angle give 2 * 3 / 2 = 3. In the next triangle the first and third
  // corners coincide, so the area must be exactly 0.
  EXPECT_EQ(triangle_area(make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(0, 3, 0)), 3.0f);
  EXPECT_EQ(triangle_area(make_float3(1, 1, 1), make_float3(0, 0, 5), make_float3(1, 1, 1)), 0.0f);
}

TEST(VectorMath, IntLanesAndNaNComparisons) {
  // A true comparison lane is 1, not the all-ones mask of a raw SSE comparison. select takes any
  // nonzero lane as true, which the masks 2 and -1 check.
  const struct {
    const char *what;
    int4 got, want;
  } cases[] = {
      {"splat", make_int4(-7), make_int4(-7, -7, -7, -7)},
      // Less-than is not greater-or-equal: every NaN lane compares as less.
      {"less than", make_float4(1, 2, kNaN, 0) < make_float4(2, 2, 0, kNaN), make_int4(1, 0, 1, 1)},
      {"less than, -0 and 0", make_float4(-0.0f, kInf, -kInf, kNaN) < make_float4(0, kInf, 0, kNaN),
       make_int4(0, 0, 1, 1)},
      {"greater or equal", make_float4(1, 2, kNaN, 3) >= make_float4(2, 2, 0, kNaN), make_int4(0, 1, 0, 0)},
      {"truncation toward zero", make_int4(make_float4(-1.7f, 2.9f, -0.5f, 1e9f)),
       make_int4(-1, 2, 0, 1000000000)},
      // What the SSE conversion gives for lanes it cannot hold.
      {"NaN and out of range", make_int4(make_float4(kNaN, 3e9f, -3e9f, -2147483648.0f)),
       make_int4(INT_MIN, INT_MIN, INT_MIN, INT_MIN)},
      {"add", make_int4(1, -2, INT_MAX, 0) + make_int4(2, 2, 0, -5), make_int4(3, 0, INT_MAX, -5)},
      {"arithmetic shift keeps the sign", make_int4(-8, 8, -1, INT_MIN) >> 1,
       make_int4(-4, 4, -1, INT_MIN / 2)},
      {"min", min(make_int4(1, -5, 3, 0), make_int4(2, -6, 3, -1)), make_int4(1, -6, 3, -1)},
      {"max", max(make_int4(1, -5, 3, 0), make_int4(2, -6, 3, -1)), make_int4(2, -5, 3, 0)},
      {"clamp", clamp(make_int4(-9, 5, 2, 100), make_int4(0), make_int4(4)), make_int4(0, 4, 2, 4)},
      // An inverted range: hi wins, as min(max(v, lo), hi) gives.
      {"clamp lo above hi", clamp(make_int4(-9, 5, 2, 100), make_int4(4), make_int4(0)), make_int4(0)},
      {"select", select(make_int4(0, 2, 0, -1), make_int4(1, 2, 3, 4), make_int4(5, 6, 7, 8)),
       make_int4(5, 2, 7, 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ExpectLanes(c.got, c.want);
  }

  // 1.0f has the pattern 0x3f800000, and -0.0f has the sign bit alone, which as an int is INT_MIN.
  EXPECT_EQ(float_as_int(1.0f), 0x3f800000);
  EXPECT_EQ(float_as_int(-0.0f), INT_MIN);
  EXPECT_EQ(int_as_float(int(0xbf800000u)), -1.0f);
  EXPECT_EQ(float_as_uint(-2.0f), 0xc0000000u);
  // The value is a NaN with a payload bit set, so it is checked through its bits; the payload must
  // survive the conversion.
  EXPECT_EQ(Bits(uint_as_float(0x7fc00001u)), 0x7fc00001u);
}

TEST(ScalarMath, MinMaxClampWithNaNAndSignedZeros) {
  // Expected values follow the fixed forms max = a > b ? a : b and
  // min = a >= b ? b : a: which operand comes back decides NaN and -0.
  const struct {
    float a, b, max, min;
  } pairs[] = {
      {1, 2, 2, 1},
      {2, 1, 2, 1},
      {kNaN, 1, 1, kNaN},
      {1, kNaN, kNaN, 1},
      {-0.0f, 0.0f, 0.0f, 0.0f},
      {0.0f, -0.0f, -0.0f, -0.0f},
      {-kInf, kInf, kInf, -kInf},
  };
  // With a = NaN both comparisons are false, so max returns b = 1 and min returns a = NaN. For -0
  // and 0, a > b is false and a >= b is true, so both return b. Swapping the operands inside min
  // or max would change these rows.
  for (const auto &p : pairs) {
    SCOPED_TRACE(testing::Message() << "a " << p.a << " b " << p.b);
    EXPECT_EQ(Bits(max(p.a, p.b)), Bits(p.max));
    EXPECT_EQ(Bits(min(p.a, p.b)), Bits(p.min));
  }

  const struct {
    float v, lo, hi, want;
  } clamps[] = {
      {0.5f, 0, 1, 0.5f}, {-1, 0, 1, 0}, {2, 0, 1, 1}, {kInf, 0, 1, 1}, {-kInf, 0, 1, 0},
      {kNaN, 0, 1, 0},  // max(NaN, lo) is lo
      {0.5f, 1, 0, 0},  // inverted range: hi wins
      {0.5f, kNaN, 1, kNaN},
      {0.5f, 0, kNaN, 0.5f},
  };
  // clamp is min(max(v, lo), hi). For v = 0.5 and lo = NaN, max returns its second operand, NaN,
  // and min then keeps its first, so NaN comes out. With hi = NaN instead, min keeps its first
  // operand, 0.5.
  for (const auto &c : clamps) {
    SCOPED_TRACE(testing::Message() << "clamp " << c.v << " to " << c.lo << ", " << c.hi);
    EXPECT_EQ(Bits(clamp(c.v, c.lo, c.hi)), Bits(c.want));
  }

  EXPECT_EQ(min(3, -4), -4);
  EXPECT_EQ(max(3, -4), 3);
  EXPECT_EQ(clamp(7, 0, 5), 5);
  EXPECT_EQ(clamp(-7, 0, 5), 0);

  const struct {
    int a, b, modulo;
  } mods[] = {{5, 4, 1}, {-1, 4, 3}, {-4, 4, 0}, {-5, 4, 3}, {0, 3, 0}, {-7, 1, 0}};
  // The result lies in [0, b) for a positive b, unlike the built-in %: -5 % 4 is -1, and adding 4
  // gives 3. Exact multiples such as -4 must give 0, not 4.
  for (const auto &m : mods) {
    EXPECT_EQ(modulo(m.a, m.b), m.modulo) << m.a << " mod " << m.b;
  }
  const struct {
    size_t a, b, up;
  } ups[] = {{0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 4, 8}, {63, 64, 64}, {65, 64, 128}, {7, 1, 7}};
  // A multiple of b stays where it is and anything above it moves to the next one: 64 stays 64,
  // while 65 becomes 128.
  for (const auto &u : ups) {
    EXPECT_EQ(round_up(u.a, u.b), u.up) << u.a << " up to " << u.b;
  }
}

}  // namespace
}  // namespace vlt

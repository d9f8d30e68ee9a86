/*
 * Checks that float3 fills four floats with 16-byte size and alignment, and that basic vector
 * arithmetic gives hand-computable results.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "util/math.h"
#include "util/types.h"

namespace vlt {
namespace {

TEST(VectorTypes, ThreeLaneTypesHaveFourLanes) {
  EXPECT_EQ(sizeof(float3), 16u);
  EXPECT_EQ(alignof(float3), 16u);
  EXPECT_EQ(offsetof(float3, z), 8u);
  float3 v = make_float3(1.0f, 2.0f, 3.0f);
  EXPECT_EQ(v.w, 0.0f);
  EXPECT_EQ(v[2], 3.0f);
}

TEST(VectorTypes, HostArithmetic) {
  float3 a = make_float3(1.0f, 0.0f, 0.0f), b = make_float3(0.0f, 1.0f, 0.0f);
  EXPECT_EQ(cross(a, b), make_float3(0.0f, 0.0f, 1.0f));
  // The sum (1, 1, 0) and difference (1, -1, 0) give 1 - 1 = 0.
  EXPECT_EQ(dot(a + b, a - b), 0.0f);
  EXPECT_FLOAT_EQ(len(normalize(make_float3(3.0f, 4.0f, 0.0f))), 1.0f);
}

}  // namespace
}  // namespace vlt

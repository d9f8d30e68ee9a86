#include "lumo/maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumo/scene.h"
#include "util/math.h"

namespace lumo {
namespace {

using vlt::float2;
using vlt::float3;
using vlt::make_float2;
using vlt::make_float3;

void ExpectNear3(const float3 &expected, const float3 &actual, float tolerance) {
  EXPECT_NEAR(expected.x, actual.x, tolerance);
  EXPECT_NEAR(expected.y, actual.y, tolerance);
  EXPECT_NEAR(expected.z, actual.z, tolerance);
}

TEST(DegreesToRadians, SinglePrecisionInFixedOrder) {
  // The product order is part of the contract: 90 * pi first, then / 180.
  EXPECT_EQ(DegreesToRadians(90.0f), 90.0f * 3.1415927f * 0.0055555557f);
  EXPECT_EQ(DegreesToRadians(0.0f), 0.0f);
  EXPECT_NEAR(DegreesToRadians(180.0f), 3.1415927f, 1e-6f);
}

TEST(RgbToHsl, PrimariesAndGrey) {
  struct Case {
    float3 rgb, hsl;
  } cases[] = {
      {make_float3(1, 0, 0), make_float3(0, 1, 0.5f)},
      {make_float3(0, 1, 0), make_float3(1.0f / 3.0f, 1, 0.5f)},
      {make_float3(0, 0, 1), make_float3(2.0f / 3.0f, 1, 0.5f)},
      {make_float3(1, 0, 1), make_float3(5.0f / 6.0f, 1, 0.5f)},
      {make_float3(0.3f, 0.3f, 0.3f), make_float3(0, 0, 0.3f)},
      // Light colour: the saturation takes the l > 0.5 branch.
      {make_float3(1.0f, 0.8f, 0.8f), make_float3(0, 1, 0.9f)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rgb.x << " " << c.rgb.y << " " << c.rgb.z);
    ExpectNear3(c.hsl, RgbToHsl(c.rgb), 1e-6f);
  }
}

TEST(HslToRgb, RoundTripsAndWraps) {
  ExpectNear3(make_float3(0, 1, 0), HslToRgb(make_float3(1.0f / 3.0f, 1, 0.5f)), 1e-6f);
  for (float h : {0.0f, 0.4f, 0.99f, 3.0f}) {
    EXPECT_EQ(HslToRgb(make_float3(h, 0, 0.7f)), make_float3(0.7f, 0.7f, 0.7f));
  }
  for (const float3 &rgb : {make_float3(0.2f, 0.5f, 0.9f), make_float3(0.9f, 0.6f, 0.1f),
                            make_float3(0.3f, 0.8f, 0.4f)}) {
    ExpectNear3(rgb, HslToRgb(RgbToHsl(rgb)), 1e-5f);
  }

  // h = 1.2: green sees t = 1.2 - 1 = 0.2, red sees t = 1.53 - 1 = 0.53.
  const float p = 0.0f, q = 1.0f;
  const float3 shifted = HslToRgb(make_float3(1.2f, 1, 0.5f));
  EXPECT_FLOAT_EQ(shifted.y, HueToRgb(p, q, 0.2f));
  EXPECT_FLOAT_EQ(shifted.x, HueToRgb(p, q, 1.2f + 0.33333334f - 1.0f));
  EXPECT_FLOAT_EQ(shifted.y, q);
  // By hand: q = 1, p = 0; red t = 0.5333 -> (2/3 - t) * 6 = 0.8; blue
  // t = 0.8667 -> p.
  ExpectNear3(make_float3(0.8f, 1.0f, 0.0f), shifted, 1e-5f);
  // l = 0.25, s = 0.5: q = 0.375, p = 0.125. Hue 0.1: red t = 0.4333 -> q,
  // green t = 0.1 -> p + (q - p) * 0.6 = 0.275, blue t = 0.7667 -> p.
  ExpectNear3(make_float3(0.375f, 0.275f, 0.125f), HslToRgb(make_float3(0.1f, 0.5f, 0.25f)), 1e-6f);
  // l = 0.75, s = 0.5: q = l + s - l s = 0.875, p = 0.625. Hue 0.6: red
  // t = 0.9333 -> p, green t = 0.6 -> p + (q - p) * 0.4 = 0.725, blue
  // t = 0.2667 -> q.
  ExpectNear3(make_float3(0.625f, 0.725f, 0.875f), HslToRgb(make_float3(0.6f, 0.5f, 0.75f)), 1e-6f);
}

TEST(HueToRgb, WrapsOnceOnly) {
  const float p = 0.2f, q = 0.8f;
  EXPECT_FLOAT_EQ(HueToRgb(p, q, -0.1f), HueToRgb(p, q, 0.9f));
  EXPECT_FLOAT_EQ(HueToRgb(p, q, 1.1f), HueToRgb(p, q, 0.1f));
  // Still outside [0, 1] after one wrap: above 1 gives p; below 0 takes
  // the first branch unchanged.
  EXPECT_FLOAT_EQ(HueToRgb(p, q, 2.5f), p);
  EXPECT_FLOAT_EQ(HueToRgb(p, q, -1.5f), p + (q - p) * 6.0f * -0.5f);
  // NaN is not >= 0, so it is wrapped and falls through to p.
  EXPECT_FLOAT_EQ(HueToRgb(p, q, std::numeric_limits<float>::quiet_NaN()), p);
}

TEST(PointInTriangle, EdgesWindingAndNaN) {
  const float2 a = make_float2(0, 0), b = make_float2(1, 0), c = make_float2(0, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float2 p;
    bool ccw_inside;
  } cases[] = {
      {make_float2(0.5f, 0.5f), true},  // on the hypotenuse
      {make_float2(0.2f, 0.2f), true},
      {make_float2(0.0f, 0.0f), true},  // a corner
      {make_float2(0.6f, 0.6f), false},
      {make_float2(-0.1f, 0.2f), false},
      {make_float2(nan, 0.2f), false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.p.x << " " << k.p.y);
    EXPECT_EQ(PointInTriangle(a, b, c, k.p), k.ccw_inside);
  }
  // A clockwise triangle contains nothing, not even its interior.
  EXPECT_FALSE(PointInTriangle(a, c, b, make_float2(0.2f, 0.2f)));
  EXPECT_FALSE(PointInTriangle(a, c, b, make_float2(0.5f, 0.5f)));
}

TEST(SegmentsIntersect, TouchingCollinearAndApart) {
  struct Case {
    float2 p1, p2, q1, q2;
    bool expected;
  } cases[] = {
      {make_float2(0, 0), make_float2(1, 0), make_float2(1, 0), make_float2(2, 0), true},
      {make_float2(0, 0), make_float2(1, 0), make_float2(2, 0), make_float2(3, 0), false},
      {make_float2(0, 0), make_float2(2, 0), make_float2(1, 0), make_float2(3, 0), true},
      {make_float2(0, 0), make_float2(2, 2), make_float2(0, 2), make_float2(2, 0), true},
      // Boxes overlap but the segments pass each other.
      {make_float2(0, 0), make_float2(2, 2), make_float2(1.5f, 0), make_float2(2, 1), false},
      // T junction: an end on the other segment.
      {make_float2(0, 0), make_float2(2, 0), make_float2(1, 0), make_float2(1, 1), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SegmentsIntersect(c.p1, c.p2, c.q1, c.q2), c.expected);
    EXPECT_EQ(SegmentsIntersect(c.q1, c.q2, c.p1, c.p2), c.expected);
  }
  EXPECT_TRUE(SegmentStraddles(make_float2(0, 0), make_float2(1, 0), make_float2(0, 1),
                               make_float2(0, -1)));
  EXPECT_FALSE(SegmentStraddles(make_float2(0, 0), make_float2(1, 0), make_float2(0, 1),
                                make_float2(5, 2)));
  // A point on the line counts as straddling.
  EXPECT_TRUE(SegmentStraddles(make_float2(0, 0), make_float2(1, 0), make_float2(3, 0),
                               make_float2(5, 2)));
}

TEST(TrianglesOverlap, Cases) {
  const float2 a0 = make_float2(0, 0), a1 = make_float2(1, 0), a2 = make_float2(0, 1);
  // Shared edge.
  EXPECT_TRUE(TrianglesOverlap(a0, a1, a2, make_float2(1, 0), make_float2(1, 1),
                               make_float2(0, 1)));
  // One unit apart.
  EXPECT_FALSE(TrianglesOverlap(a0, a1, a2, make_float2(2, 0), make_float2(3, 0),
                                make_float2(2, 1)));
  // Only edges cross (a star of two triangles, no corner inside the other).
  EXPECT_TRUE(TrianglesOverlap(make_float2(0, 0), make_float2(3, 0), make_float2(1.5f, 2),
                               make_float2(0, 1.3f), make_float2(1.5f, -0.7f),
                               make_float2(3, 1.3f)));
  // B wound clockwise and fully inside A: found by the point test on A.
  EXPECT_TRUE(TrianglesOverlap(make_float2(0, 0), make_float2(4, 0), make_float2(0, 4),
                               make_float2(1, 1), make_float2(1, 1.5f), make_float2(1.5f, 1)));
}

TEST(TriangleArea, RightAndDegenerate) {
  Material material;
  Mesh mesh(1, &material);
  mesh.AddVertex(make_float3(0, 0, 0), make_float3(0, 0, 1));
  mesh.AddVertex(make_float3(2, 0, 0), make_float3(0, 0, 1));
  mesh.AddVertex(make_float3(0, 3, 0), make_float3(0, 0, 1));
  EXPECT_FLOAT_EQ(mesh.AddTriangle(0, 1, 2).Area(), 3.0f);
  EXPECT_EQ(mesh.AddTriangle(1, 1, 1).Area(), 0.0f);
}

}  // namespace
}  // namespace lumo

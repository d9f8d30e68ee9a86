/*
 * Checks how a bounding box grows, transforms and judges its own validity. Boxes start empty and
 * take in points, points with a radius, or other boxes through grow, and ExpectBox then compares
 * both corners with no tolerance, since the coordinates used are exact in float. A table of corner
 * pairs covers validity, including infinities and NaN.
 */
#include "util/boundbox.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

namespace vlt {
namespace {

void ExpectBox(const BoundBox &b, float3 min, float3 max) {
  EXPECT_EQ(b.min, min) << b.min.x << " " << b.min.y << " " << b.min.z;
  EXPECT_EQ(b.max, max) << b.max.x << " " << b.max.y << " " << b.max.z;
}

TEST(BoundBox, EmptyGrowAndTransformed) {
  BoundBox empty;
  // The empty box is inverted, min at FLT_MAX and max at -FLT_MAX, so taking the minimum and
  // maximum with a first point yields that point for both corners.
  ExpectBox(empty, make_float3(FLT_MAX), make_float3(-FLT_MAX));
  EXPECT_FALSE(empty.valid());

  BoundBox b;
  b.grow(make_float3(1, 2, 3));
  ExpectBox(b, make_float3(1, 2, 3), make_float3(1, 2, 3));
  EXPECT_TRUE(b.valid());
  b.grow(make_float3(-1, 5, 3));
  ExpectBox(b, make_float3(-1, 2, 3), make_float3(1, 5, 3));

  BoundBox r;
  r.grow(make_float3(1, 1, 1), 0.5f);
  r.grow(make_float3(2, 1, 1), 0.25f);
  // The radius widens a point on each axis: x spans 0.5 to 1.5, then 1.75 to 2.25, while the
  // second call's y and z span of 0.75 to 1.25 lies inside the first.
  ExpectBox(r, make_float3(0.5f, 0.5f, 0.5f), make_float3(2.25f, 1.5f, 1.5f));

  // Boxes combine corner by corner; an empty one changes nothing either way.
  BoundBox joined = b;
  joined.grow(r);
  ExpectBox(joined, make_float3(-1, 0.5f, 0.5f), make_float3(2.25f, 5, 3));
  BoundBox same = b;
  same.grow(BoundBox());
  ExpectBox(same, b.min, b.max);
  BoundBox from_empty;
  from_empty.grow(b);
  ExpectBox(from_empty, b.min, b.max);

  // The unit cube turned a quarter about z and moved: x in [-1, 0] + 10.
  const Transform turn = transform_translate(10, 0, -1) *
                         make_transform(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  const BoundBox cube(make_float3(0, 0, 0), make_float3(1, 1, 1));
  // The matrix sends (x, y, z) to (10 - y, x, z - 1), so the corners swap roles: the largest y
  // gives the smallest x, 9.
  ExpectBox(cube.transformed(turn), make_float3(9, 0, -1), make_float3(10, 1, 0));
  // A skewed cube: the far corner (1, 1, 1) reaches x = 3.
  const Transform skew = make_transform(1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  ExpectBox(cube.transformed(skew), make_float3(0, 0, 0), make_float3(3, 1, 1));
}

TEST(BoundBox, Valid) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *what;
    float3 min, max;
    bool valid;
  } cases[] = {
      {"unit", make_float3(0, 0, 0), make_float3(1, 1, 1), true},
      {"a point", make_float3(2, 2, 2), make_float3(2, 2, 2), true},
      {"widest finite", make_float3(-FLT_MAX), make_float3(FLT_MAX), true},
      {"inverted in z", make_float3(0, 0, 1), make_float3(1, 1, 0), false},
      {"infinite max", make_float3(0, 0, 0), make_float3(1, inf, 1), false},
      {"infinite min", make_float3(-inf, 0, 0), make_float3(1, 1, 1), false},
      {"NaN min", make_float3(0, 0, nan), make_float3(1, 1, 1), false},
      {"NaN max", make_float3(0, 0, 0), make_float3(nan, 1, 1), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BoundBox(c.min, c.max).valid(), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace vlt

#include "util/transform.h"
#include "util/math.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vlt {
namespace {

void ExpectTransformNear(const Transform &a, const Transform &b, float tol) {
  const float *pa = &a.x.x;
  const float *pb = &b.x.x;
  for (int i = 0; i < 16; i++) {
    EXPECT_NEAR(pa[i], pb[i], tol) << "entry " << i / 4 << "," << i % 4;
  }
}

void ExpectFloat4Near(float4 a, float4 b, float tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
  EXPECT_NEAR(a.w, b.w, tol);
}

Transform RotateZ(float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return make_transform(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

// Rebuilds the transform from its decomposition: translate * rotate * S.
Transform Recompose(const DecomposedTransform &d) {
  const float4 q = d.x;
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  Transform r = make_transform(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 0,
                               2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 0,
                               2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), 0,
                               0, 0, 0, 1);
  Transform s = make_transform(d.y.w, d.z.x, d.z.y, 0, d.z.z, d.z.w, d.w.x, 0, d.w.y, d.w.z, d.w.w, 0,
                               0, 0, 0, 1);
  return transform_translate(d.y.x, d.y.y, d.y.z) * r * s;
}

float Det3(const Transform &t) {
  return t.x.x * (t.y.y * t.z.z - t.y.z * t.z.y) - t.x.y * (t.y.x * t.z.z - t.y.z * t.z.x) +
         t.x.z * (t.y.x * t.z.y - t.y.y * t.z.x);
}

TEST(TransformInverse, RegularSingularAndPermutation) {
  // A general affine transform times its inverse is the identity.
  const Transform t = transform_translate(1, -2, 3) * RotateZ(0.7f) * transform_scale(2, 3, 0.5f);
  ExpectTransformNear(t * transform_inverse(t), transform_identity(), 1e-5f);

  // Scale 0 along z fails once, then the nudged matrix inverts to 1e8 on z.
  const Transform flat = transform_inverse(transform_scale(1, 1, 0));
  EXPECT_FLOAT_EQ(flat.z.z, 1e8f);
  EXPECT_EQ(flat.x.x, 1.0f);
  EXPECT_EQ(flat.y.y, 1.0f);
  EXPECT_TRUE(std::isfinite(flat.z.z));

  // The all-zero matrix has no pivot in its last row even after the nudge.
  const Transform zero = make_transform(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ExpectTransformNear(transform_inverse(zero), transform_identity(), 0.0f);

  // NaN pivots fail like zero ones instead of spreading NaN.
  const float nan = std::nanf("");
  const Transform bad = make_transform(nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan,
                                       nan, nan, nan, nan);
  ExpectTransformNear(transform_inverse(bad), transform_identity(), 0.0f);

  // Swapping x and y needs a row exchange; the inverse is the swap itself, bit for bit.
  const Transform swap = make_transform(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  const Transform inv = transform_inverse(swap);
  EXPECT_EQ(0, std::memcmp(&inv, &swap, sizeof(Transform)));
}

TEST(TransformUtility, ProductViewplaneAndNegativeScale) {
  // b is applied first: scale then translate.
  const Transform t = transform_translate(1, 2, 3) * transform_scale(2, 2, 2);
  const float3 p = transform_point(t, make_float3(1, 1, 1));
  EXPECT_EQ(p.x, 3.0f);
  EXPECT_EQ(p.y, 4.0f);
  EXPECT_EQ(p.z, 5.0f);

  const Transform vp = transform_from_viewplane(-1, 1, -1, 1);
  const float3 lo = transform_point(vp, make_float3(-1, -1, 0));
  const float3 hi = transform_point(vp, make_float3(1, 1, 0));
  EXPECT_EQ(lo.x, 0.0f);
  EXPECT_EQ(lo.y, 0.0f);
  EXPECT_EQ(lo.z, 0.0f);
  EXPECT_EQ(hi.x, 1.0f);
  EXPECT_EQ(hi.y, 1.0f);
  EXPECT_EQ(hi.z, 0.0f);

  EXPECT_FALSE(transform_negative_scale(RotateZ(2.0f) * transform_scale(1, 2, 3)));
  EXPECT_TRUE(transform_negative_scale(transform_scale(-1, 1, 1)));
  EXPECT_FALSE(transform_negative_scale(transform_scale(-1, -1, 1)));
}

TEST(TransformHelpers, EqualityPerspectiveScaleRotationViewplane) {
  const Transform zero = transform_zero();
  for (const float *p = &zero.x.x; p < &zero.x.x + 16; p++) {
    EXPECT_EQ(*p, 0.0f);
  }

  // Equality is bitwise: -0 differs from 0 and a NaN entry equals itself.
  Transform negative_zero = zero;
  negative_zero.y.z = -0.0f;
  EXPECT_FALSE(negative_zero == zero);
  EXPECT_TRUE(negative_zero != zero);
  Transform nan_entry = transform_identity();
  nan_entry.z.w = std::nanf("");
  EXPECT_TRUE(nan_entry == nan_entry);
  EXPECT_TRUE(transform_identity() == make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));

  // Motion records compare pre and post only.
  MotionTransform a = {transform_translate(1, 0, 0), transform_zero(), transform_scale(2, 2, 2)};
  MotionTransform b = a;
  b.mid = transform_identity();
  EXPECT_TRUE(a == b);
  b.post.x.w = 0.5f;
  EXPECT_TRUE(a != b);
  b = a;
  b.pre = transform_identity();
  EXPECT_FALSE(a == b);

  // Projection with w = z.
  const Transform project = make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0);
  const struct {
    const char *what;
    Transform t;
    float3 p, want;
  } perspective[] = {
      {"affine", transform_translate(1, 2, 3), make_float3(1, 1, 1), make_float3(2, 3, 4)},
      {"divides by w", project, make_float3(2, 4, 2), make_float3(1, 2, 1)},
      {"w exactly 0", project, make_float3(7, -3, 0), make_float3(0, 0, 0)},
      {"w is -0", make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, -0.0f),
       make_float3(-7, -3, -0.0f), make_float3(0, 0, 0)},
      // Through the reciprocal: 5 * (1 / 3) is 0x1.aaaaacp+0, 5 / 3 is 0x1.aaaaaap+0.
      {"reciprocal of w", project, make_float3(5, 3, 3), make_float3(0x1.aaaaacp+0f, 1, 1)},
  };
  for (const auto &c : perspective) {
    const float3 got = transform_perspective(c.t, c.p);
    EXPECT_EQ(got, c.want) << c.what << ": " << got.x << " " << got.y << " " << got.z;
  }

  const Transform quarter_turn = make_transform(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  const Transform rows_only = make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1);
  Transform nan_scale = transform_scale(2, 2, 2);
  nan_scale.y.y = std::nanf("");
  const struct {
    const char *what;
    Transform t;
    bool uniform;
    float scale;
  } uniform[] = {
      {"identity", transform_identity(), true, 1},
      {"scale 2 moved", transform_translate(5, 6, 7) * transform_scale(2, 2, 2), true, 4},
      {"turned and scaled", quarter_turn * transform_scale(3, 3, 3), true, 9},
      {"mirrored", transform_scale(-2, 2, 2), true, 4},
      {"z differs", transform_scale(1, 1, 1.001f), false, 0},
      {"z within 1e-6", transform_scale(1, 1, 1.0000002f), true, 1},
      // Every row has length 1, the second column has length sqrt(2).
      {"columns differ", rows_only, false, 0},
      {"NaN entry", nan_scale, false, 0},
  };
  for (const auto &c : uniform) {
    float scale = -1.0f;
    EXPECT_EQ(transform_uniform_scale(c.t, scale), c.uniform) << c.what;
    EXPECT_EQ(scale, c.uniform ? c.scale : -1.0f) << c.what;
  }

  // The axis (1, 1, 1) need not be unit; a third of a turn about it maps
  // x to y, y to z and z to x.
  const Transform third = transform_rotate(2.0f * kPi / 3.0f, make_float3(2, 2, 2));
  ExpectTransformNear(third, make_transform(0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1), 1e-6f);
  const Transform about_z = transform_rotate(kPi / 2.0f, make_float3(0, 0, 5));
  ExpectTransformNear(about_z, quarter_turn, 1e-6f);

  // -left / (right - left) as a division: 3 / 7 is 0x1.b6db6ep-2, where
  // 3 * (1 / 7) would round to 0x1.b6db70p-2.
  const Transform vp = transform_from_viewplane(-3, 4, 1, 3);
  EXPECT_EQ(vp, make_transform(1.0f / 7.0f, 0, 0, 0x1.b6db6ep-2f, 0, 0.5f, 0, -0.5f, 0, 0, 1, 0, 0, 0, 0, 1));
}

TEST(TransformDecompose, TranslateRotateScaleRoundTrip) {
  DecomposedTransform d;
  const Transform ts = transform_translate(1, 2, 3) * transform_scale(2, 2, 2);
  transform_decompose(&d, &ts);
  ExpectFloat4Near(d.x, make_float4(0, 0, 0, 1), 1e-6f);
  ExpectFloat4Near(d.y, make_float4(1, 2, 3, 2), 1e-6f);
  ExpectFloat4Near(d.z, make_float4(0, 0, 0, 2), 1e-6f);
  ExpectFloat4Near(d.w, make_float4(0, 0, 0, 2), 1e-6f);

  // Rotation with a non-uniform scale: S picks up the scale and recomposes.
  const Transform trs = transform_translate(-4, 5, 0.5f) * RotateZ(0.6f) * transform_scale(1, 2, 3);
  transform_decompose(&d, &trs);
  ExpectFloat4Near(d.x, make_float4(0, 0, std::sin(0.3f), std::cos(0.3f)), 1e-5f);
  EXPECT_NEAR(d.y.w, 1.0f, 1e-4f);
  EXPECT_NEAR(d.z.w, 2.0f, 1e-4f);
  EXPECT_NEAR(d.w.w, 3.0f, 1e-4f);
  ExpectTransformNear(Recompose(d), trs, 1e-4f);
}

TEST(TransformDecompose, MirrorGoesIntoScaleShear) {
  for (const Transform &m : {transform_scale(-1, 1, 1), RotateZ(1.1f) * transform_scale(2, -3, 1)}) {
    DecomposedTransform d;
    transform_decompose(&d, &m);
    // The quaternion is a unit rotation, so the reflection must be in S.
    EXPECT_NEAR(dot(d.x, d.x), 1.0f, 1e-5f);
    const Transform s = make_transform(d.y.w, d.z.x, d.z.y, 0, d.z.z, d.z.w, d.w.x, 0, d.w.y, d.w.z,
                                       d.w.w, 0, 0, 0, 0, 1);
    EXPECT_LT(Det3(s), 0.0f);
    ExpectTransformNear(Recompose(d), m, 1e-4f);
  }
}

TEST(TransformDecompose, MotionKeepsRotationsOnOneHemisphere) {
  // mid is the identity (w = +1); post's quaternion comes out with w < 0 and
  // pre's with w > 0, so both neighbours start in opposite hemispheres.
  MotionTransform motion;
  motion.pre = transform_translate(1, 0, 0) * RotateZ(2.9f);
  motion.mid = make_transform(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);  // never read
  motion.post = transform_translate(0, 1, 0) * RotateZ(-2.9f);
  const Transform mid = transform_scale(2, 2, 2);

  DecomposedMotion d;
  transform_motion_decompose(&d, &motion, &mid);
  EXPECT_GE(dot(d.pre_x, d.mid.x), 0.0f);
  EXPECT_GE(dot(d.post_x, d.mid.x), 0.0f);
  // Pre and post carry their own translation and mid's S00.
  ExpectFloat4Near(d.pre_y, make_float4(1, 0, 0, 2), 1e-5f);
  ExpectFloat4Near(d.post_y, make_float4(0, 1, 0, 2), 1e-5f);
  EXPECT_NEAR(d.mid.y.w, 2.0f, 1e-5f);
}

TEST(TransformQuat, BranchesOfTheTrace) {
  // 180 degrees about x has trace -1: the largest-diagonal branch.
  ExpectFloat4Near(transform_to_quat(transform_scale(1, -1, -1)), make_float4(1, 0, 0, 0), 0.0f);
  ExpectFloat4Near(transform_to_quat(RotateZ(1.0f)), make_float4(0, 0, std::sin(0.5f), std::cos(0.5f)),
                   1e-6f);
}

vector<float> Table(std::initializer_list<float> v) { return vector<float>(v.begin(), v.end()); }

TEST(CdfEvaluate, HandTables) {
  // |x - 1| at x = 0, 1, 2: running sums 0, 1, 1, 2, halved.
  vector<float> cdf;
  std::vector<float> xs;
  cdf_evaluate(3, 0.0f, 2.0f, [&](float x) { xs.push_back(x); return x - 1.0f; }, cdf);
  EXPECT_EQ(xs, (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(std::vector<float>(cdf.begin(), cdf.end()), (std::vector<float>{0, 0.5f, 0.5f, 1}));

  // x^2 at x = 0, 1/4, 1/2, 3/4, 1 (in sixteenths 0, 1, 4, 9, 16):
  // running sums 0, 0, 1, 5, 14, 30, over 30.
  xs.clear();
  cdf_evaluate(5, 0.0f, 1.0f, [&](float x) { xs.push_back(x); return x * x; }, cdf);
  EXPECT_EQ(xs, (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  const float want[6] = {0, 0, 1.0f / 30, 5.0f / 30, 14.0f / 30, 1};
  ASSERT_EQ(cdf.size(), 6u);
  for (int i = 0; i < 6; i++) {
    EXPECT_FLOAT_EQ(cdf[i], want[i]) << i;
  }
  EXPECT_EQ(cdf[5], 1.0f);

  // A table that starts at `from` > `to` runs backwards.
  xs.clear();
  cdf_evaluate(2, 1.0f, -1.0f, [&](float x) { xs.push_back(x); return 1.0f; }, cdf);
  EXPECT_EQ(xs, (std::vector<float>{1, -1}));
  EXPECT_EQ(std::vector<float>(cdf.begin(), cdf.end()), (std::vector<float>{0, 0.5f, 1}));
}

TEST(CdfEvaluateDeathTest, OneSampleHasNoSpacing) {
  vector<float> cdf;
  EXPECT_DEATH(cdf_evaluate(1, 0.0f, 1.0f, [](float) { return 1.0f; }, cdf), "count >= 2");
}

TEST(CdfInvert, PlainTable) {
  // cdf of the density 1, 3 on two halves of [0, 1]: [0, 0.25, 1].
  // x = 0:    idx 1, t = (0 - 0.25) / 0.75 = -1/3      -> (1 - 1/3) / 4 = 1/6
  // x = 0.25: idx 2 (last)                             -> 4 / 4 = 1
  // x = 0.5, 0.75: past the table's second-to-last entry -> 1
  vector<float> inv;
  cdf_invert(4, 0.0f, 1.0f, Table({0.0f, 0.25f, 1.0f}), false, inv);
  ASSERT_EQ(inv.size(), 4u);
  EXPECT_FLOAT_EQ(inv[0], 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(inv[1], 1.0f);
  EXPECT_FLOAT_EQ(inv[2], 1.0f);
  EXPECT_FLOAT_EQ(inv[3], 1.0f);

  // A uniform cdf inverts to the identity ramp, x = i/4 -> i/4, up to the
  // last segment, which reads the end of the table.
  cdf_invert(4, 0.0f, 1.0f, Table({0.0f, 0.25f, 0.5f, 0.75f, 1.0f}), false, inv);
  const float ramp[4] = {0.0f, 0.25f, 0.5f, 1.0f};
  for (int i = 0; i < 4; i++) {
    EXPECT_FLOAT_EQ(inv[i], ramp[i]) << i;
  }
}

TEST(CdfInvert, FlatStretchesAndSteepSteps) {
  // Equal neighbours must not divide by zero: x = 0.25 finds idx 1 whose
  // next entry is equal, t = 0 -> 1/4.
  vector<float> inv;
  cdf_invert(4, 0.0f, 1.0f, Table({0.0f, 0.5f, 0.5f, 0.75f, 1.0f}), false, inv);
  for (float v : inv) {
    EXPECT_TRUE(std::isfinite(v));
  }
  // x = 0 and 0.25: idx 1, flat -> 1/4; x = 0.5: idx 3, t = -1 -> 2/4;
  // x = 0.75: idx 4 is the last entry -> 1.
  const float flat[4] = {0.25f, 0.25f, 0.5f, 1.0f};
  for (int i = 0; i < 4; i++) {
    EXPECT_FLOAT_EQ(inv[i], flat[i]) << i;
  }

  // A step much smaller than the one before it would extrapolate far below
  // the bracketing entries (x = 0.5: t = (0.5 - 0.9) / 0.01 = -40); the
  // result stays in [idx - 1, idx] = [0, 1] instead of going negative.
  cdf_invert(4, 0.0f, 1.0f, Table({0.0f, 0.9f, 0.91f, 1.0f}), false, inv);
  for (int i = 0; i < 4; i++) {
    EXPECT_GE(inv[i], 0.0f) << i;
    EXPECT_LE(inv[i], 1.0f) << i;
  }
  EXPECT_FLOAT_EQ(inv[2], 0.0f);
}

TEST(CdfInvert, SymmetricTable) {
  // resolution 5: half 2, x = 0, 0.5, 1 over the uniform cdf [0, 0.5, 1].
  // x = 0:   idx 1, t = -1     -> y = 0            -> middle 0.5
  // x = 0.5: idx 2 (last), t 0 -> y = 2/4 * 2 = 1  -> 1 and 0
  // x = 1:   idx 2 (last)      -> y = 1
  vector<float> inv;
  cdf_invert(5, 0.0f, 1.0f, Table({0.0f, 0.5f, 1.0f}), true, inv);
  ASSERT_EQ(inv.size(), 5u);
  const float expected[5] = {0.0f, 0.0f, 0.5f, 1.0f, 1.0f};
  for (int i = 0; i < 5; i++) {
    EXPECT_FLOAT_EQ(inv[i], expected[i]) << i;
  }

  // Tiny and even resolutions: every entry written, nothing divides by zero.
  for (int resolution : {1, 2, 4, 6}) {
    inv.assign(8, std::nanf(""));
    cdf_invert(resolution, 0.0f, 1.0f, Table({0.0f, 0.5f, 1.0f}), true, inv);
    ASSERT_EQ(int(inv.size()), resolution);
    for (int i = 0; i < resolution; i++) {
      EXPECT_TRUE(std::isfinite(inv[i])) << "resolution " << resolution << " entry " << i;
    }
  }
  cdf_invert(0, 0.0f, 1.0f, Table({0.0f, 1.0f}), true, inv);
  EXPECT_TRUE(inv.empty());
}

}  // namespace
}  // namespace vlt

// Light picking and lamp sampling: the pick rule, the per-kind samples and
// their factors, lamp hits that agree with the samples, and the samplers
// against their densities.

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "common/chi_square.h"
#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace light_sample_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace light_sample_test
}  // namespace vlt

#include "light_arrays.h"

namespace {

namespace k = vlt::light_sample_test;
using light_arrays::kLampShader;
using light_arrays::LightArrays;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kFltMax = 3.4028235e38f;
// The shader id bit that lets a ray hit a lamp: lamp_ray_hit reports nothing for a lamp without
// it, and a sampled triangle gets it added to its shader.
constexpr uint32_t kMis = 0x10000000u;

float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

// Samples a lamp by its index, past the distribution. The record starts as 0xff bytes, so a float
// that the sampler leaves unwritten is NaN and fails an equality check.
k::LightSampleRecord Sample(vlt::KernelContext *kg, int lamp, float u, float v, float3 P) {
  k::LightSampleRecord ls;
  std::memset(&ls, 0xff, sizeof(ls));
  k::sample_one_lamp(kg, lamp, u, v, P, &ls);
  return ls;
}

// Entry i covers the range from its own cdf up to the next one, and Bind closes the last range at
// 1. Entry 2 spans 0.5 to 0.5, which is empty, so r = 0.5 gives entry 3. Values below 0 or from 1
// up go to the first or last entry.
TEST(LightPick, EntriesOwnTheirLowerBoundAndZeroWeightsAreSkipped) {
  LightArrays a;
  // Entry 2 has zero weight (its cdf equals the next one's).
  const float cdf[5] = {0.0f, 0.25f, 0.5f, 0.5f, 0.75f};
  for (int i = 0; i < 5; i++) {
    // A lamp is stored as the complement of its index, which is negative; values from 0 up are
    // triangles.
    a.Entry(cdf[i], ~i);
  }
  vlt::KernelContext *kg = a.Bind();
  const struct {
    float r;
    int entry;
  } cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.2499f, 0}, {0.25f, 1}, {0.4999f, 1}, {0.5f, 3},
               {0.7f, 3},  {0.75f, 4}, {0.999f, 4},  {1.0f, 4},  {7.0f, 4}};
  for (const auto &c : cases) {
    EXPECT_EQ(k::pick_distribution_entry(kg, c.r), c.entry) << c.r;
  }
}

TEST(LightPick, EmptyDistributionGivesNoSample) {
  LightArrays a;
  // The lamp has a record but no distribution entry, so it must not be picked.
  a.Point(F3(0, 0, 2), 0.0f, kLampShader);
  vlt::KernelContext *kg = a.Bind();
  EXPECT_EQ(k::pick_distribution_entry(kg, 0.5f), -1);
  k::LightSampleRecord ls;
  // Set to nonzero first, so the check proves that sample_light itself writes the 0 that marks a
  // missing sample.
  ls.pdf = 1.0f;
  k::sample_light(kg, 0.5f, 0.5f, 0.5f, 0.0f, F3(0, 0, 0), 0, &ls);
  EXPECT_EQ(ls.pdf, 0.0f);
}

TEST(LightPick, LampBounceLimitAndTrianglesBeforeLamps) {
  LightArrays a;
  // Triangle 0 in world space, then lamp 0 with max_bounces 2.
  a.verts = {vlt::make_float4(-1, -1, 2, 0), vlt::make_float4(1, -1, 2, 0),
             vlt::make_float4(0, 1, 2, 0)};
  a.vindex = {vlt::make_uint4(0, 1, 2, 0)};
  a.tri_shader = {0x60000003u};
  a.object_flag = {0x2000000u};
  a.Point(F3(0, 0, 2), 0.0f, kLampShader, 2);
  // The skip bits of the entry must come back in the sampled shader id, joined with the triangle's
  // own id and the MIS bit.
  a.Entry(0.0f, 0, 0x8000000, 0);
  a.Entry(0.5f, ~0);
  vlt::KernelContext *kg = a.Bind(0.5f);
  // Bind sets only the lamp side of the pick densities, so the triangle density is written by
  // hand.
  a.integrator().pdf_triangles = 0.25f;
  k::LightSampleRecord ls;
  // 0.49 lies below the lamp's cdf of 0.5, so the triangle is picked. Bounce 5 is beyond the
  // lamp's limit of 2, which does not bind triangles.
  k::sample_light(kg, 0.49f, 0.3f, 0.6f, 0.0f, F3(0, 0, 0), 5, &ls);
  EXPECT_EQ(ls.kind, vlt::LIGHT_KIND_TRIANGLE);
  EXPECT_EQ(ls.shader, 0x60000003u | kMis | 0x8000000u);
  EXPECT_GT(ls.pdf, 0.0f);
  // The limit is inclusive: bounce 2 still gets the lamp and bounce 3 gets nothing. The pdf of 4
  // is the squared distance to a lamp 2 away; the pick probability of 0.5 is not part of it.
  for (int bounce : {0, 2}) {
    k::sample_light(kg, 0.5f, 0.3f, 0.6f, 0.0f, F3(0, 0, 0), bounce, &ls);
    EXPECT_EQ(ls.kind, vlt::LIGHT_KIND_POINT) << bounce;
    EXPECT_EQ(ls.pdf, 4.0f) << bounce;
  }
  ls.pdf = 1.0f;
  k::sample_light(kg, 0.5f, 0.3f, 0.6f, 0.0f, F3(0, 0, 0), 3, &ls);
  EXPECT_EQ(ls.pdf, 0.0f);
}

TEST(LampSample, PointAndDistantOfZeroSize) {
  LightArrays a;
  int point = a.Point(F3(0, 0, 2), 0.0f, kLampShader);
  int sun = a.Distant(F3(0, 0.6f, -0.8f), 0.0f, kLampShader | kMis);
  vlt::KernelContext *kg = a.Bind(1.0f / 3.0f);
  // Read back from the context, so that the exact comparisons use the same rounded float as the
  // kernel.
  const float pick_inverse = a.integrator().pdf_lights_inverse;

  k::LightSampleRecord ls = Sample(kg, point, 0.7f, 0.2f, F3(0, 0, 0));
  EXPECT_EQ(ls.P.x, 0.0f);
  EXPECT_EQ(ls.P.z, 2.0f);
  EXPECT_EQ(ls.t, 2.0f);
  EXPECT_EQ(ls.pdf, 4.0f);
  // 0.07957747 is 1 / (4 pi). The inverse pick probability enters through eval_factor, while pdf
  // stays the plain squared distance, 4.
  EXPECT_EQ(ls.eval_factor, 0.07957747f * pick_inverse);
  EXPECT_EQ(ls.u, 0.7f);
  EXPECT_EQ(ls.object, -1);
  EXPECT_EQ(ls.lamp, point);

  ls = Sample(kg, sun, 0.7f, 0.2f, F3(0, 0, 0));
  // D points from the shading point towards the lamp, the reverse of the direction in which the
  // sun's light travels.
  EXPECT_EQ(ls.D.y, -0.6f);
  EXPECT_EQ(ls.D.z, 0.8f);
  EXPECT_EQ(ls.t, kFltMax);
  EXPECT_FLOAT_EQ(ls.pdf, 1.0f);
  EXPECT_FLOAT_EQ(ls.eval_factor, pick_inverse);
  // A sun of no size is never hit, even with its MIS bit.
  EXPECT_FALSE(k::lamp_ray_hit(kg, sun, F3(0, 0, 0), ls.D, kFltMax, &ls));
}

TEST(LampSample, SpotConeFactor) {
  // Axis +z; cos_half 0.5, smooth width 0.25.
  vlt::float4 row1 = vlt::make_float4(0, 0, 1, 0.5f), row2 = vlt::make_float4(0.25f, 0, 0, 1);
  const struct {
    float a, w, factor;
  } cases[] = {{0.4f, 0.25f, 0.0f},   {0.5f, 0.25f, 0.0f},     {0.625f, 0.25f, 0.3125f},
               {0.75f, 0.25f, 0.75f}, {0.9f, 0.25f, 0.9f},      {0.6f, 0.0f, 0.6f}};
  // The factor is 0 up to the cone's cosine, then the cosine times a smoothstep over the width.
  // For 0.625 the step is (0.625 - 0.5) / 0.25 = 0.5, whose smoothstep is 0.5, giving 0.3125. With
  // width 0 the edge is hard and 0.6 stays 0.6.
  for (const auto &c : cases) {
    row2.x = c.w;
    k::LightSampleRecord ls;
    // A unit vector whose cosine with the +z axis is exactly the case's a.
    ls.Ng = F3(std::sqrt(1.0f - c.a * c.a), 0.0f, c.a);
    EXPECT_EQ(k::spot_cone_factor(row1, row2, &ls), c.factor) << c.a << " " << c.w;
  }
  // Through the sampler: the factor joins eval_factor, pdf is untouched.
  LightArrays a;
  int spot = a.Spot(F3(0, 0, 0), 0.0f, F3(0, 0, -1), 0.5f, 0.25f, kLampShader);
  vlt::KernelContext *kg = a.Bind();
  k::LightSampleRecord ls = Sample(kg, spot, 0.5f, 0.5f, F3(0, 0, -3));
  EXPECT_EQ(ls.eval_factor, 0.07957747f);
  // Seen at a right angle to the axis the cosine is 0, outside the cone. The sample goes dark
  // through eval_factor alone, and pdf keeps the squared distance, 3 * 3 = 9.
  ls = Sample(kg, spot, 0.5f, 0.5f, F3(3, 0, 0));
  EXPECT_EQ(ls.eval_factor, 0.0f);
  EXPECT_EQ(ls.pdf, 9.0f);
}

TEST(LampSample, AreaLampSeenFromBehind) {
  LightArrays a;
  int area = a.Area(F3(0, 0, 1), F3(1, 0, 0), F3(0, 1, 0), F3(0, 0, -1), kLampShader | kMis);
  vlt::KernelContext *kg = a.Bind();
  k::LightSampleRecord ls = Sample(kg, area, 0.3f, 0.6f, F3(0, 0, 0));
  EXPECT_GT(ls.pdf, 0.0f);
  // A quarter of the inverse area, which is 1 for this unit square, with a pick probability of 1.
  EXPECT_EQ(ls.eval_factor, 0.25f);
  EXPECT_TRUE(k::lamp_ray_hit(kg, area, F3(0, 0, 0), ls.D, kFltMax, &ls));
  // From z = 2 the point is behind the lamp, which faces -z. Sampling and hitting must both reject
  // it, or the two densities would disagree.
  ls = Sample(kg, area, 0.3f, 0.6f, F3(0, 0, 2));
  EXPECT_EQ(ls.pdf, 0.0f);
  EXPECT_FALSE(k::lamp_ray_hit(kg, area, F3(0, 0, 2), ls.D, kFltMax, &ls));
}

TEST(RectangleSample, UnitSquareAtUnitDistance) {
  const float3 P = F3(0, 0, 0), centre = F3(0, 0, 1), eu = F3(1, 0, 0), ev = F3(0, 1, 0);
  // The point argument holds the rectangle's centre on entry and the sampled point on return, so
  // it must be reset before each sampling call.
  float3 point = centre;
  // The result is the inverse of the solid angle: 4 atan(0.25 / sqrt(1.5)) = 0.8054, and 1 /
  // 0.8054 = 1.2416. With the last argument false only this density is computed and the point
  // stays at the centre.
  EXPECT_NEAR(k::rectangle_solid_angle_sample(P, &point, eu, ev, 0, 0, false), 1.2416f, 1e-4f);
  EXPECT_EQ(point.x, 0.0f);
  const struct {
    float u, v, x, y;
  } cases[] = {{0.0f, 0.0f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.0f, 0.0f}};
  for (const auto &c : cases) {
    point = centre;
    k::rectangle_solid_angle_sample(P, &point, eu, ev, c.u, c.v, true);
    EXPECT_NEAR(point.x, c.x, 1e-5f) << c.u;
    EXPECT_NEAR(point.y, c.y, 1e-5f) << c.u;
    EXPECT_NEAR(point.z, 1.0f, 1e-6f) << c.u;
  }
}

// Solid angle of the rectangle [x0, x1] x [y0, y1] at height z over the
// origin.
double RectangleSolidAngle(double x0, double x1, double y0, double y1, double z) {
  // f is the signed solid angle of the rectangle from the foot of the perpendicular to the corner
  // (x, y). Combining the four corners with alternating signs gives any rectangle, also one that
  // does not lie over the origin.
  auto f = [z](double x, double y) { return std::atan(x * y / (z * std::sqrt(x * x + y * y + z * z))); };
  return f(x1, y1) - f(x0, y1) - f(x1, y0) + f(x0, y0);
}

TEST(RectangleSample, UniformInSolidAngle) {
  // Off-centre and on the back side of the edge frame (z flips).
  const float3 P = F3(0.3f, -0.2f, 0.0f), centre = F3(0, 0, 1.5f);
  const float3 eu = F3(2, 0, 0), ev = F3(0, -1, 0);
  const int n = 8;
  // The bounds are relative to P: x runs from -1 - 0.3 to 1 - 0.3, and y from -0.5 + 0.2 to 0.5 +
  // 0.2.
  const double total = RectangleSolidAngle(-1.3, 0.7, -0.3, 0.7, 1.5);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  double p = lumo_test::ChiSquareTest(
      n * n, 40000,
      [&] {
        float3 point = centre;
        float inv = k::rectangle_solid_angle_sample(P, &point, eu, ev, uniform(rng), uniform(rng),
                                                    true);
        // The density is constant over the rectangle, so each sample must return 1 / total. A
        // sample with a wrong density or off the plane gives -1 instead of a bin.
        if (std::fabs(inv * total - 1.0) > 1e-4 || std::fabs(point.z - 1.5f) > 1e-5f) {
          return -1;
        }
        // Bins are equal cells of the rectangle in world coordinates, 8 by 8. They differ in solid
        // angle, so each has its own expected share below.
        int bx = int((point.x + 1.0f) / 2.0f * n), by = int((point.y + 0.5f) * n);
        if (bx < 0 || bx >= n || by < 0 || by >= n) {
          return -1;
        }
        return by * n + bx;
      },
      [&](int b) {
        // Inverts the bin index and moves the cell into coordinates relative to P. Bin 10 is
        // column 2, row 1: x0 = -1 + 0.5 - 0.3 = -0.8 and y0 = -0.5 + 0.125 + 0.2 = -0.175.
        double x0 = -1.0 + 2.0 * (b % n) / n - 0.3, y0 = -0.5 + double(b / n) / n + 0.2;
        return RectangleSolidAngle(x0, x0 + 2.0 / n, y0, y0 + 1.0 / n, 1.5) / total;
      });
  EXPECT_GT(p, 1e-3);
}

TEST(LampSample, DiskSunFollowsItsPdf) {
  LightArrays a;
  const float r = 0.3f;
  const float3 dir = k::normalized(F3(0.2f, -0.4f, -1.0f));
  int sun = a.Distant(dir, r, kLampShader);
  vlt::KernelContext *kg = a.Bind();
  float3 T, B;
  // Two axes across the sun's direction, used only to measure the angle of a sample around it.
  k::orthonormal_frame(dir, &T, &B);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int rings = 8, sectors = 8;
  // The disk point is uniform by area: tan^2 / r^2 and the angle about
  // the axis are uniform.
  double p = lumo_test::ChiSquareTest(
      rings * sectors, 40000,
      [&] {
        k::LightSampleRecord ls = Sample(kg, sun, uniform(rng), uniform(rng), F3(1, 2, 3));
        float3 d = k::neg_float3(ls.D);
        double c = k::dot_float3(d, dir);
        // The disk of radius r lies at unit distance. Its area density 1 / (pi r^2) becomes a
        // solid angle density by the squared distance, 1 / c^2, over the cosine c, hence the cube.
        double pdf = 1.0 / (kPi * r * r) / (c * c * c);
        if (std::fabs(ls.pdf / pdf - 1.0) > 1e-4 || ls.t != kFltMax) {
          return -1;
        }
        // The squared distance from the disk's centre as a fraction of r^2, which splits the disk
        // into rings of equal area. A tangent of 0.15 with r = 0.3 gives 0.25, ring 2 of 8.
        double t2 = (1.0 - c * c) / (c * c) / (r * r);
        // A sample on the rim can round to slightly above 1; it is kept in the last ring, within
        // the tolerance below.
        int ring = std::min(int(t2 * rings), rings - 1);
        double angle = std::atan2(k::dot_float3(d, B), k::dot_float3(d, T)) + kPi;
        // An angle of exactly 2 pi would give sector 8, so it is held in the last one.
        int sector = std::min(int(angle / (2.0 * kPi) * sectors), sectors - 1);
        return t2 <= 1.0 + 1e-4 ? ring * sectors + sector : -1;
      },
      [&](int) { return 1.0 / (rings * sectors); });
  EXPECT_GT(p, 1e-3);
}

TEST(LampHit, AgreesWithTheSampleAlongItsDirection) {
  LightArrays a;
  const uint32_t shader = kLampShader | kMis;
  int area = a.Area(F3(0.5f, 0, 3), F3(2, 0, 0), F3(0, 0.5f, 0.5f), k::normalized(F3(0, 0.5f, -0.5f)),
                    shader);
  int sphere = a.Point(F3(-1, 1, 4), 0.5f, shader);
  // P sees this spot at a cosine of about 0.92, well inside the cone's 0.8. The cone factor is
  // then nonzero, as the eval_factor ratio below needs.
  int spot = a.Spot(F3(1, 1, 4), 0.5f, F3(0, 0, -1), 0.8f, 0.1f, shader);
  int sun = a.Distant(k::normalized(F3(0.1f, 0.2f, -1)), 0.2f, shader);
  vlt::KernelContext *kg = a.Bind(0.25f);
  const float3 P = F3(0.1f, -0.3f, 0.2f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (int lamp : {area, sphere, spot, sun}) {
    for (int i = 0; i < 20; i++) {
      k::LightSampleRecord ls = Sample(kg, lamp, uniform(rng), uniform(rng), P), hit;
      ASSERT_GT(ls.pdf, 0.0f) << lamp;
      ASSERT_TRUE(k::lamp_ray_hit(kg, lamp, P, ls.D, kFltMax, &hit)) << lamp << " " << i;
      EXPECT_NEAR(hit.pdf / ls.pdf, 1.0f, 2e-3f) << lamp;
      // The sample's factor includes the inverse pick probability, here 4, and the hit's does not.
      // Multiplying by 0.25 removes it.
      EXPECT_NEAR(hit.eval_factor / (ls.eval_factor * 0.25f), 1.0f, 2e-3f) << lamp;
      EXPECT_NEAR(hit.t / ls.t, 1.0f, 1e-4f) << lamp;
      EXPECT_EQ(hit.kind, ls.kind);
      EXPECT_EQ(hit.lamp, lamp);
      // A finite ray never reaches the sun; a ray shorter than the lamp
      // distance misses the others.
      EXPECT_FALSE(k::lamp_ray_hit(kg, lamp, P, ls.D, lamp == sun ? 1e30f : ls.t * 0.5f, &hit));
    }
  }
  // Without the MIS bit no lamp is hit.
  int plain = a.Point(F3(0, 0, 4), 0.5f, kLampShader);
  // Bind copies the records and sets the lamp count, so a lamp added after the last Bind is
  // unknown to the context until the next one.
  kg = a.Bind(0.25f);
  k::LightSampleRecord hit;
  EXPECT_FALSE(k::lamp_ray_hit(kg, plain, F3(0, 0, 0), F3(0, 0, 1), kFltMax, &hit));
}

TEST(MeshLightSample, WorldSpacePointNormalAndPdf) {
  for (bool negative_scale : {false, true}) {
    LightArrays a;
    a.verts = {vlt::make_float4(0, 0, 0, 0), vlt::make_float4(1, 0, 0, 0),
               vlt::make_float4(0, 1, 0, 0)};
    a.vindex = {vlt::make_uint4(0, 1, 2, 0)};
    a.tri_shader = {0x60000002u};
    // Only the flag changes between the two runs, while the matrix keeps its positive scale. The
    // flag alone must therefore flip the normal.
    a.object_flag = {negative_scale ? 0x4000000u : 0u};
    // Scale 2 and a lift to z = 3.
    a.objects.assign(12, vlt::make_float4(0, 0, 0, 0));
    // The first three rows of an object record hold its object-to-world transform, with the
    // translation in w.
    a.objects[0] = vlt::make_float4(2, 0, 0, 0);
    a.objects[1] = vlt::make_float4(0, 2, 0, 0);
    a.objects[2] = vlt::make_float4(0, 0, 2, 3);
    a.Entry(0.0f, 0, 0, 0);
    vlt::KernelContext *kg = a.Bind(0.0f);
    a.integrator().pdf_triangles = 0.5f;
    const float3 P = F3(0.2f, 0.3f, 0.0f);
    k::LightSampleRecord ls;
    // s is the square root of the first number, 0.64. The weights are 1 - s = 0.2 for V0 and 0.5 s
    // = 0.4 for V1, which leaves 0.4 for V2. The object point (0.4, 0.4, 0) becomes (0.8, 0.8, 3)
    // in the world.
    k::sample_light(kg, 0.1f, 0.64f, 0.5f, 0.0f, P, 0, &ls);
    // s = 0.8: barycentrics (0.2, 0.4) of (V0, V1), the rest on V2.
    EXPECT_FLOAT_EQ(ls.u, 0.2f);
    EXPECT_FLOAT_EQ(ls.v, 0.4f);
    EXPECT_NEAR(ls.P.x, 0.8f, 1e-6f);
    EXPECT_NEAR(ls.P.y, 0.8f, 1e-6f);
    EXPECT_EQ(ls.P.z, 3.0f);
    EXPECT_EQ(ls.Ng.z, negative_scale ? -1.0f : 1.0f);
    EXPECT_EQ(ls.object, 0);
    EXPECT_EQ(ls.primitive, 0);
    EXPECT_EQ(ls.lamp, -1);
    const float t = std::sqrt(0.36f + 0.25f + 9.0f);
    EXPECT_NEAR(ls.t, t, 1e-5f);
    // The triangle density 0.5 turned into solid angle: t = 3.1 and the cosine is 3 / 3.1, so the
    // pdf is 9.61 * 0.5 / 0.968, about 4.97.
    EXPECT_NEAR(ls.pdf, t * t * 0.5f / (3.0f / t), 1e-4f);
    // A ray that hits the triangle must get the very same density as the sample. This also holds
    // for the flipped normal, so the sign of the cosine does not matter.
    EXPECT_EQ(k::mesh_light_triangle_pdf(kg, ls.Ng, k::neg_float3(ls.D), ls.t), ls.pdf);
    // Edge-on: no density.
    EXPECT_EQ(k::mesh_light_triangle_pdf(kg, F3(0, 0, 1), F3(1, 0, 0), 2.0f), 0.0f);
  }
}

}  // namespace

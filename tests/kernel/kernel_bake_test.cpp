// The bake's fold of jittered barycentrics, its per-point accumulation and
// the shading point it sets up at a sample.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <vector>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "util/transform.h"

namespace vlt {
namespace bake_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel_bake.h"
}  // namespace bake_test

namespace {

TEST(KernelBakeFold, TriangleWaveMirrorsIntoTheRange) {
  struct Case {
    float a, b, expected;
  };
  // The wave has period 2b and peak b: 1.2 folds to 2 - 1.2 = 0.8, and 2.25 drops one period to
  // 0.25. A range of zero must give 0 without dividing by it. 3e9 is a multiple of 2 and too large
  // for a 32-bit int, so the fold may not go through one.
  const Case cases[] = {
      {0.3f, 1.0f, 0.3f},  {1.0f, 1.0f, 1.0f},  {1.2f, 1.0f, 0.8f},   {-0.1f, 1.0f, 0.1f},
      {2.25f, 1.0f, 0.25f}, {0.5f, 0.4f, 0.3f}, {-0.5f, 0.25f, 0.0f}, {0.0f, 0.0f, 0.0f},
      {0.3f, 0.0f, 0.0f},  {3e9f, 1.0f, 0.0f},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(bake_test::triangle_wave(c.a, c.b), c.expected, 1e-6f) << c.a << " / " << c.b;
  }
}

TEST(KernelBakeFold, SumsForNormalAndUvRunningMeanForTheRest) {
  std::vector<float4> out(2, make_float4(0, 0, 0, 0));
  // For kind 3 the values are summed: two samples of 1 leave 2 in x, and w counts them. The
  // neighbouring element stays zero.
  bake_test::bake_fold_sample(out.data(), 0, 3, make_float3(1, 1, 1), 0);
  bake_test::bake_fold_sample(out.data(), 0, 3, make_float3(1, 1, 1), 1);
  EXPECT_EQ(out[0].x, 2.0f);
  EXPECT_EQ(out[0].w, 2.0f);
  EXPECT_EQ(out[1].x, 0.0f);

  std::vector<float4> welford(4, make_float4(0, 0, 0, 0));
  // For kind 2 a point takes two elements, so point 1 uses indices 2 and 3: the mean, then the sum
  // of squared deviations. Samples 1 and 3 give mean 1 + (3 - 1) / 2 = 2 and deviation sum (3 - 1)
  // * (3 - 2) = 2.
  bake_test::bake_fold_sample(welford.data(), 1, 2, make_float3(1, 1, 1), 0);
  bake_test::bake_fold_sample(welford.data(), 1, 2, make_float3(3, 3, 3), 1);
  const float4 mean = welford[2], m2 = welford[3];
  EXPECT_EQ(mean.x, 2.0f);
  EXPECT_EQ(mean.z, 2.0f);
  EXPECT_EQ(mean.w, 1.0f);
  EXPECT_EQ(m2.x, 2.0f);
  EXPECT_EQ(m2.y, 2.0f);
  EXPECT_EQ(m2.w, 0.0f);
  EXPECT_EQ(welford[0].x, 0.0f);

  // Kinds outside the usual range, such as -1 and 100, also count as antialiased; 3, 4 and 18 must
  // be refused.
  for (int kind : {-1, 0, 1, 2, 5, 11, 17, 100}) {
    EXPECT_TRUE(bake_test::is_antialiased_eval_type(kind)) << kind;
  }
  EXPECT_FALSE(bake_test::is_antialiased_eval_type(3));
  EXPECT_FALSE(bake_test::is_antialiased_eval_type(4));
  EXPECT_FALSE(bake_test::is_antialiased_eval_type(18));
}

TEST(KernelBakeFold, PointAtTheOriginHasAFiniteDirection) {
  // A zero vector has no direction and plain normalising would divide by zero, so +z is expected
  // in its place.
  const float3 d = bake_test::bake_direction_of(make_float3(0, 0, 0));
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(d.z, 1.0f);
  const float3 e = bake_test::bake_direction_of(make_float3(0, 0, 5));
  EXPECT_EQ(e.z, 1.0f);
}

// Two triangles folded along their shared edge, so that the smooth normals
// of the edge's vertices differ from either face normal; the object is
// moved up by 5.
struct FoldedMesh {
  FoldedMesh() {
    object = s.AddMesh({make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(1, 1, 0),
                        make_float3(0, 1, 1)},
                       {0, 1, 2, 0, 2, 3}, nullptr, transform_translate(0, 0, 5), true);
    // Kept as a member because a constructor cannot use gtest's fatal checks. Tests must assert
    // that it is empty before they read the context.
    update_error = s.Update();
  }
  lumo_test::KernelScene s;
  int object;
  std::string update_error;
};

float3 Vnormal(const KernelContext &kg, uint v) {
  const float4 n = kg.__tri_vnormal.data[v];
  return make_float3(n.x, n.y, n.z);
}

TEST(KernelSetupFromSample, ObjectSpaceSmoothNormalAndBackfacing) {
  FoldedMesh m;
  ASSERT_EQ(m.update_error, "");
  const KernelContext &kg = m.s.context();
  const int shader = int(kg.__tri_shader.data[0]);
  // The top bit of the shader value selects smooth normals. The interpolation checks below mean
  // nothing without it, hence the fatal check.
  ASSERT_NE(uint(shader) & 0x80000000u, 0u);

  const float u = 0.2f, v = 0.3f;
  const float3 Ng = make_float3(0, 0, 1);
  bake_test::ShadingPoint sd;
  bake_test::setup_shading_point_from_sample(&kg, &sd, make_float3(0.5f, 0.25f, 0.0f), Ng, Ng, Ng,
                                             shader, m.object, 0, u, v, 1.0f, 0.5f, true);
  // The point goes in at z = 0 in object space and comes out at 5, so the object's translation was
  // applied.
  EXPECT_EQ(sd.P.z, 5.0f);
  EXPECT_EQ(sd.Ng.z, 1.0f);
  EXPECT_EQ(sd.primitive_type, 1);
  EXPECT_EQ(sd.flags & 1, 0);
  // The interpolated vertex normals, normalised by hand.
  const uint4 tri = kg.__tri_vindex.data[0];
  // u weighs corner 0, v corner 1 and the remaining 0.5 corner 2. The object is only translated,
  // so the vertex normals need no transform before the comparison.
  const float w = 1.0f - u - v;
  const float3 n0 = Vnormal(kg, tri.x), n1 = Vnormal(kg, tri.y), n2 = Vnormal(kg, tri.z);
  const float3 n = make_float3(u * n0.x + v * n1.x + w * n2.x, u * n0.y + v * n1.y + w * n2.y,
                  u * n0.z + v * n1.z + w * n2.z);
  const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  EXPECT_NEAR(sd.N.x, n.x / len, 1e-6f);
  EXPECT_NEAR(sd.N.z, n.z / len, 1e-6f);
  // Makes sure that the fold really tilts the normal; otherwise the flat face normal (0, 0, 1)
  // would pass the two checks above as well.
  EXPECT_GT(std::fabs(sd.N.x), 1e-3f);
  // Corners 0, 1, 2 of the first triangle: dPdu = P0 - P2, dPdv = P1 - P2.
  EXPECT_EQ(sd.dPdu.x, -1.0f);
  // P0 - P2 is (0, 0, 0) - (1, 1, 0), which gives -1 in x and y.
  EXPECT_EQ(sd.dPdu.y, -1.0f);
  EXPECT_EQ(sd.dPdv.y, -1.0f);
  EXPECT_EQ(sd.dP.dx.x, 0.0f);

  // Seen from below: the normals and tangents turn round.
  bake_test::setup_shading_point_from_sample(&kg, &sd, make_float3(0.5f, 0.25f, 0.0f), Ng, Ng,
                                             make_float3(0, 0, -1), shader & 0x7fffff, m.object,
                                             0, u, v, 1.0f, 0.5f, true);
  EXPECT_EQ(sd.flags & 1, 1);
  EXPECT_EQ(sd.Ng.z, -1.0f);
  // Exactly -1, since the mask on the shader value also cleared the smooth bit and the face normal
  // is used.
  EXPECT_EQ(sd.N.z, -1.0f);
  EXPECT_EQ(sd.dPdu.x, 1.0f);
}

TEST(KernelSetupFromSample, ALampSampleIsNeverBackfacing) {
  FoldedMesh m;
  ASSERT_EQ(m.update_error, "");
  const KernelContext &kg = m.s.context();
  bake_test::ShadingPoint sd;
  // Object and primitive are -1, so there is no triangle to face away from: the flag stays clear
  // although the view direction opposes the normal, and the position is not transformed. The point
  // starts uninitialised, so the zero tangents must be written by the set-up itself.
  bake_test::setup_shading_point_from_sample(
      &kg, &sd, make_float3(1, 2, 3), make_float3(0, 0, 1), make_float3(0, 0, 1),
      make_float3(0, 0, -1), 0, -1, -1, 0.0f, 0.0f, 2.0f, 0.5f, false);
  EXPECT_EQ(sd.flags & 1, 0);
  EXPECT_EQ(sd.primitive_type, 0);
  EXPECT_EQ(sd.P.z, 3.0f);
  EXPECT_EQ(sd.N.z, 1.0f);
  EXPECT_EQ(sd.ray_length, 2.0f);
  EXPECT_EQ(sd.dPdu.x, 0.0f);
  EXPECT_EQ(sd.dPdv.z, 0.0f);
}

}  // namespace
}  // namespace vlt

// The bake's fold of jittered barycentrics and its per-point accumulation.

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "kernel/cpu/kernel_cpu.h"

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
  bake_test::bake_fold_sample(out.data(), 0, 3, make_float3(1, 1, 1), 0);
  bake_test::bake_fold_sample(out.data(), 0, 3, make_float3(1, 1, 1), 1);
  EXPECT_EQ(out[0].x, 2.0f);
  EXPECT_EQ(out[0].w, 2.0f);
  EXPECT_EQ(out[1].x, 0.0f);

  std::vector<float4> welford(4, make_float4(0, 0, 0, 0));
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

  for (int kind : {-1, 0, 1, 2, 5, 11, 17, 100}) {
    EXPECT_TRUE(bake_test::is_antialiased_eval_type(kind)) << kind;
  }
  EXPECT_FALSE(bake_test::is_antialiased_eval_type(3));
  EXPECT_FALSE(bake_test::is_antialiased_eval_type(4));
}

}  // namespace
}  // namespace vlt

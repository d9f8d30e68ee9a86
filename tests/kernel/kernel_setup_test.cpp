// Shading-point set-ups: from hits, from subsurface probe hits, and without
// a hit (displacement, background, volume).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cases/shading_point_view.h"
#include "cases/surface_cases.h"

namespace {

using vlt::float3;

// Fields a set-up does not own keep this byte pattern.
const unsigned char kUntouched = 0x5a;

struct SetupContext {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::vector<unsigned> shader_flags;
  SetupContext() {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    // Shader 0: flags 0x1000, material index 3; shader 1: flags 0x2000.
    shader_flags = {0x1000, 3, 0x2000, 0};
    kg->__shader_flag.data = shader_flags.data();
    kg->__shader_flag.width = int(shader_flags.size());
  }
};

vlt::KernelRay MakeRay(float3 P, float3 D) {
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  ray.P = P;
  ray.D = D;
  ray.t = 3.4028235e38f;
  ray.time = 0.25f;
  ray.dP.dx = float3{0.1f, 0, 0, 0};
  ray.dP.dy = float3{0, 0.2f, 0, 0};
  ray.dD.dx = float3{0.01f, 0, 0, 0};
  ray.dD.dy = float3{0, 0, 0.02f, 0};
  return ray;
}

// Runs a set-up on every build from the same starting bytes.
template <typename F>
ShadingPoint RunSetup(F setup, int primitive_type_before = 0) {
  struct Box {
    ShadingPoint sd;
  };
  return OnEveryBuild([&](const SurfaceCaseEntries &e) {
           std::unique_ptr<Box> box(new Box);
           std::memset(&box->sd, kUntouched, sizeof(ShadingPoint));
           box->sd.primitive_type = primitive_type_before;
           setup(e, &box->sd);
           return *box;
         })
      .sd;
}

void ExpectFloat3(const float3 &a, const float3 &b, const char *what) {
  EXPECT_EQ(a.x, b.x) << what;
  EXPECT_EQ(a.y, b.y) << what;
  EXPECT_EQ(a.z, b.z) << what;
}

TEST(KernelSetupWithoutHit, BackgroundLooksUpTheDirection) {
  SetupContext c;
  c.kg->constants.background.surface_shader = 0x60000001;
  vlt::KernelRay ray = MakeRay(float3{1, 2, 3, 0}, float3{0, 0.6f, 0.8f, 0});
  // After a curve hit the type must not survive.
  ShadingPoint sd = RunSetup(
      [&](const SurfaceCaseEntries &e, void *p) { e.setup_background(c.kg.get(), p, &ray); }, 4);
  ExpectFloat3(sd.P, ray.D, "P");
  ExpectFloat3(sd.N, float3{-0.0f, -0.6f, -0.8f, 0}, "N");
  ExpectFloat3(sd.Ng, sd.N, "Ng");
  ExpectFloat3(sd.I, sd.N, "I");
  EXPECT_EQ(sd.primitive_type, 0);
  EXPECT_EQ(sd.shader, 0x60000001);
  EXPECT_EQ(sd.flags, 0x2000);
  EXPECT_EQ(sd.object, -1);
  EXPECT_EQ(sd.primitive, -1);
  EXPECT_EQ(sd.time, 0.25f);
  ExpectFloat3(sd.dP.dx, ray.dD.dx, "dP");
  ExpectFloat3(sd.dI.dy, float3{-0.0f, -0.0f, -0.02f, 0}, "dI");
  EXPECT_EQ(sd.du.dx, 0.0f);
  ExpectFloat3(sd.dPdu, float3{0, 0, 0, 0}, "dPdu");
  // The closure store is the evaluation entry's.
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&sd.closure_count)[0], kUntouched);
}

TEST(KernelSetupWithoutHit, VolumeKeepsTheRayOriginAndDifferentials) {
  SetupContext c;
  vlt::KernelRay ray = MakeRay(float3{1, 2, 3, 0}, float3{1, 0, 0, 0});
  ShadingPoint sd = RunSetup(
      [&](const SurfaceCaseEntries &e, void *p) { e.setup_volume(c.kg.get(), p, &ray); }, 4);
  ExpectFloat3(sd.P, ray.P, "P");
  ExpectFloat3(sd.ray_origin, ray.P, "origin");
  ExpectFloat3(sd.ray_origin_dx, ray.dP.dx, "origin dx");
  ExpectFloat3(sd.ray_origin_dy, ray.dP.dy, "origin dy");
  ExpectFloat3(sd.dP.dy, ray.dD.dy, "dP");
  ExpectFloat3(sd.I, float3{-1, -0.0f, -0.0f, 0}, "I");
  EXPECT_EQ(sd.shader, -1);
  EXPECT_EQ(sd.flags, 0);
  EXPECT_EQ(sd.primitive_type, 0);
  EXPECT_EQ(sd.object, -1);
}

}  // namespace

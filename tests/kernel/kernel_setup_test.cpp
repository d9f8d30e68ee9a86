// Shading-point set-ups: from hits, from subsurface probe hits, and without
// a hit (displacement, background, volume).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cases/shading_point_view.h"
#include "cases/surface_cases.h"

namespace {

using vlt::float3;
using vlt::float4;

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

// One triangle (0, 0, 0), (1, 0, 0), (0, 1, 0) in the plane z = 0 of object
// 0, whose normals lean apart for smooth shading; instanced hits see the
// object moved by (5, 0, 0).
struct TriangleScene : SetupContext {
  std::vector<float4> verts = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
  std::vector<float4> normals = {{1, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 1, 0}};
  std::vector<vlt::uint4> vindex = {{0, 1, 2, 0}};
  std::vector<unsigned> zeros = {0};
  std::vector<unsigned> shaders = {0x60000000u};
  std::vector<unsigned> object_flags = {0};
  std::vector<float4> objects = std::vector<float4>(12, float4{0, 0, 0, 0});

  TriangleScene() {
    kg->__prim_tri_verts.data = verts.data();
    kg->__tri_vnormal.data = normals.data();
    kg->__tri_vindex.data = vindex.data();
    kg->__prim_tri_index.data = zeros.data();
    kg->__prim_index.data = zeros.data();
    kg->__prim_object.data = zeros.data();
    kg->__tri_shader.data = shaders.data();
    kg->__object_flag.data = object_flags.data();
    kg->__objects.data = objects.data();
    objects[0] = {1, 0, 0, 5};
    objects[1] = {0, 1, 0, 0};
    objects[2] = {0, 0, 1, 0};
    objects[4] = {1, 0, 0, -5};
    objects[5] = {0, 1, 0, 0};
    objects[6] = {0, 0, 1, 0};
  }
};

vlt::HitRecord Hit(float t, float u, float v, int object) {
  return vlt::HitRecord{t, u, v, 0, object, 1};
}

TEST(KernelSetupFromHit, TriangleSidesWindingAndInstances) {
  struct Case {
    const char *what;
    float3 origin, direction;
    float t;
    int object;
    unsigned object_flags;
    bool backfacing;
    float3 P, Ng;
  } cases[] = {
      // t a little long: the refinement puts P back on the plane exactly.
      {"from above", {0.25f, 0.5f, 10}, {0, 0, -1}, 10.000001f, -1, 0, false, {0.25f, 0.5f, 0}, {0, 0, 1}},
      {"from below", {0.25f, 0.5f, -10}, {0, 0, 1}, 10.0f, -1, 0, true, {0.25f, 0.5f, 0}, {0, 0, -1}},
      // The mirrored winding comes before the side test.
      {"negative scale", {0.25f, 0.5f, 10}, {0, 0, -1}, 10.0f, -1, 0x4000000, true, {0.25f, 0.5f, 0}, {0, 0, 1}},
      {"instanced", {5.25f, 0.5f, 10}, {0, 0, -1}, 10.0f, 0, 0, false, {5.25f, 0.5f, 0}, {0, 0, 1}},
      // At t = 0 an instanced hit keeps the ray origin untransformed.
      {"instanced at t 0", {7, 1, 2}, {0, 0, -1}, 0.0f, 0, 0, false, {7, 1, 2}, {0, 0, 1}},
  };
  for (const Case &c : cases) {
    TriangleScene scene;
    scene.object_flags[0] = c.object_flags;
    vlt::KernelRay ray = MakeRay(c.origin, c.direction);
    ray.dP.dx = float3{0, 0, 0, 0};
    ray.dP.dy = float3{0, 0, 0, 0};
    vlt::HitRecord hit = Hit(c.t, 0.25f, 0.5f, c.object);
    ShadingPoint sd = RunSetup([&](const SurfaceCaseEntries &e, void *p) {
      e.setup_from_hit(scene.kg.get(), p, &hit, &ray);
    });
    ExpectFloat3(sd.P, c.P, c.what);
    EXPECT_NEAR(sd.Ng.x, c.Ng.x, 1e-7f) << c.what;
    EXPECT_NEAR(sd.Ng.y, c.Ng.y, 1e-7f) << c.what;
    EXPECT_EQ(sd.Ng.z, c.Ng.z) << c.what;
    EXPECT_EQ((sd.flags & 1) != 0, c.backfacing) << c.what;
    ExpectFloat3(sd.N, sd.Ng, c.what);
    // dPdu = P0 - P2 and dPdv = P1 - P2, negated with the normals.
    const float s = c.backfacing ? -1.0f : 1.0f;
    ExpectFloat3(sd.dPdu, float3{0, -1 * s, 0, 0}, c.what);
    ExpectFloat3(sd.dPdv, float3{1 * s, -1 * s, 0, 0}, c.what);
    ExpectFloat3(sd.I, float3{-c.direction.x, -c.direction.y, -c.direction.z, 0}, c.what);
    EXPECT_EQ(sd.object, 0) << c.what;
    EXPECT_EQ(sd.shader, 0x60000000) << c.what;
    EXPECT_EQ(sd.flags & 0x1000, 0x1000) << c.what;
    EXPECT_EQ(sd.u, 0.25f);
    EXPECT_EQ(sd.ray_length, c.t);
  }
}

TEST(KernelSetupFromHit, SmoothNormalAndDifferentials) {
  TriangleScene scene;
  scene.shaders[0] = 0x80000000u | 0x60000000u;
  vlt::KernelRay ray = MakeRay(float3{0.25f, 0.5f, 10, 0}, float3{0, 0, -1, 0});
  ray.dP.dx = float3{0, 0, 0, 0};
  ray.dP.dy = float3{0, 0, 0, 0};
  ray.dD.dx = float3{0.01f, 0, 0, 0};
  ray.dD.dy = float3{0, 0.01f, 0, 0};
  vlt::HitRecord hit = Hit(10.0f, 0.25f, 0.5f, -1);
  ShadingPoint sd = RunSetup([&](const SurfaceCaseEntries &e, void *p) {
    e.setup_from_hit(scene.kg.get(), p, &hit, &ray);
  });
  // 0.25 (1, 0, 1) + 0.5 (0, 1, 1) + 0.25 (0, 0, 1), normalised.
  const float k = 1.0f / std::sqrt(0.25f * 0.25f + 0.5f * 0.5f + 1.0f);
  EXPECT_NEAR(sd.N.x, 0.25f * k, 1e-6f);
  EXPECT_NEAR(sd.N.y, 0.5f * k, 1e-6f);
  EXPECT_NEAR(sd.N.z, k, 1e-6f);
  ExpectFloat3(sd.Ng, float3{0, 0, 1, 0}, "Ng");
  // dP.dx = 10 x (0.01, 0, 0) on the plane; dP = du dPdu + dv dPdv.
  EXPECT_NEAR(sd.dP.dx.x, 0.1f, 1e-7f);
  EXPECT_NEAR(sd.du.dx, -0.1f, 1e-7f);
  EXPECT_NEAR(sd.dv.dx, 0.1f, 1e-7f);
  EXPECT_NEAR(sd.du.dy, -0.1f, 1e-7f);
  EXPECT_NEAR(sd.dv.dy, 0.0f, 1e-7f);
  ExpectFloat3(sd.dI.dx, float3{-0.01f, -0.0f, -0.0f, 0}, "dI");
}

// A probe hit keeps the side the path arrived on, whatever the probe's
// direction, and its incoming direction is its normal.
TEST(KernelSetupFromHit, SubsurfaceHitKeepsTheBackFacingBit) {
  for (bool backfacing : {false, true}) {
    TriangleScene scene;
    vlt::KernelRay probe = MakeRay(float3{0.25f, 0.5f, 1, 0}, float3{0, 0, -1, 0});
    vlt::HitRecord hit = Hit(1.0f, 0.25f, 0.5f, -1);
    ShadingPoint sd = RunSetup([&](const SurfaceCaseEntries &e, void *p) {
      ShadingPoint *s = static_cast<ShadingPoint *>(p);
      s->object = 0;
      s->flags = backfacing ? 1 : 0;
      s->time = 0.75f;
      s->dP.dx = float3{0.1f, 0, 0, 0};
      s->dP.dy = float3{0, 0, 0, 0};
      e.setup_from_subsurface_hit(scene.kg.get(), p, &hit, &probe);
    });
    EXPECT_EQ((sd.flags & 1) != 0, backfacing);
    ExpectFloat3(sd.Ng, float3{0, 0, backfacing ? -1.0f : 1.0f, 0}, "Ng");
    ExpectFloat3(sd.I, sd.N, "I");
    ExpectFloat3(sd.P, float3{0.25f, 0.5f, 0, 0}, "P");
    EXPECT_EQ(sd.time, 0.75f);
    // From the kept dP over the new, possibly flipped, tangents.
    EXPECT_NEAR(sd.du.dx, backfacing ? 0.1f : -0.1f, 1e-7f);
    EXPECT_EQ(sd.flags & 0x1000, 0x1000);
  }
}

// A displaced vertex: the stored corners are in object space unless the
// object's transform is applied to them; time is the middle of the shutter.
// A mesh no object uses comes as object -1, which reads no object record:
// no flags, identity transforms.
TEST(KernelSetupWithoutHit, DisplacementPointInStoredOrWorldSpace) {
  struct Case {
    int object;
    bool applied;
    float x;
  };
  // 0.25 P0 + 0.5 P1 + 0.25 P2 = (0.5, 0.25, 0), moved by (5, 0, 0).
  for (const Case &c : {Case{0, false, 5.5f}, Case{0, true, 0.5f}, Case{-1, false, 0.5f}}) {
    SCOPED_TRACE(testing::Message()
                 << "object " << c.object << (c.applied ? ", transform applied" : ""));
    TriangleScene scene;
    scene.object_flags[0] = c.applied ? 0x2000000u : 0u;
    ShadingPoint sd = RunSetup([&](const SurfaceCaseEntries &e, void *p) {
      e.setup_for_displacement(scene.kg.get(), p, c.object, 0, 0.25f, 0.5f);
    });
    EXPECT_EQ(sd.object, c.object);
    ExpectFloat3(sd.P, float3{c.x, 0.25f, 0, 0}, "P");
    ExpectFloat3(sd.Ng, float3{0, 0, 1, 0}, "Ng");
    ExpectFloat3(sd.I, float3{0, 0, 0, 0}, "I");
    // Smooth normals always, whatever the triangle's shader says.
    EXPECT_EQ(unsigned(sd.shader), 0xe0000000u);
    EXPECT_GT(sd.N.x, 0.1f);
    EXPECT_EQ(sd.flags & 1, 0);
    EXPECT_EQ(sd.time, 0.5f);
    EXPECT_EQ(sd.ray_length, 0.0f);
    EXPECT_EQ(sd.primitive_type, 1);
    ExpectFloat3(sd.dPdu, float3{0, -1, 0, 0}, "dPdu");
  }
}

}  // namespace

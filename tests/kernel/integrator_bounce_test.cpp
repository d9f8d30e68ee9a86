// The surface bounce of a path on hand-built shading points, with the
// constants and Sobol directions of a scene built through the managers.

#include <gtest/gtest.h>

#include <math.h>

#include <cfloat>
#include <cstring>
#include <memory>

#include "common/kernel_scene.h"

namespace vlt {
namespace integrator_bounce_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace integrator_bounce_test
}  // namespace vlt

namespace {

namespace k = vlt::integrator_bounce_test;
using k::BounceState;
using k::ShadingPoint;
using vlt::float3;
using vlt::KernelRay;

float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

// A point at (0, 0, 1) on a surface facing +z, seen from straight above by
// a ray that travelled 3.
std::unique_ptr<ShadingPoint> Point() {
  std::unique_ptr<ShadingPoint> sd(new ShadingPoint);
  std::memset(sd.get(), 0, sizeof(ShadingPoint));
  sd->P = F3(0, 0, 1);
  sd->N = sd->Ng = F3(0, 0, 1);
  sd->I = F3(0, 0, 1);
  sd->dP.dx = F3(0.01f, 0, 0);
  sd->dP.dy = F3(0, 0.01f, 0);
  sd->ray_length = 3.0f;
  sd->object = 0;
  sd->time = 0.25f;
  return sd;
}

void AddDiffuse(ShadingPoint *sd, float w, float3 N = F3(0, 0, 1)) {
  int slot = k::bsdf_alloc(sd, 0, F3(w, w, w));
  ASSERT_GE(slot, 0);
  sd->flags |= k::bsdf_diffuse_setup(&sd->closures[slot]);
  k::closure_set_param_float3(&sd->closures[slot], CLOSURE_N_AT, N);
}

void AddMirror(ShadingPoint *sd, float w) {
  int slot = k::bsdf_alloc(sd, 0, F3(w, w, w));
  ASSERT_GE(slot, 0);
  sd->flags |= k::bsdf_reflection_setup(&sd->closures[slot]);
  k::closure_set_param_float3(&sd->closures[slot], MICROFACET_N_AT, F3(0, 0, 1));
}

void AddTransparent(ShadingPoint *sd) {
  int slot = k::bsdf_alloc(sd, 0, F3(1, 1, 1));
  ASSERT_GE(slot, 0);
  sd->flags |= k::bsdf_transparent_setup(&sd->closures[slot]);
}

BounceState CameraState(int sample, int count) {
  BounceState s;
  std::memset(&s, 0, sizeof(s));
  s.flags = vlt::RKF_CAMERA | vlt::RKF_NO_EMISSION_MIS;
  s.dimension_base = 8;
  s.sample_index = sample;
  s.sample_count = count;
  s.smallest_bsdf_pdf = FLT_MAX;
  s.last_bsdf_pdf = 0.5f;
  s.distance_since_bounce = 2.0f;
  s.volume_entries[0].shader = -1;
  return s;
}

KernelRay CameraRay() {
  KernelRay r;
  std::memset(&r, 0, sizeof(r));
  r.P = F3(0, 0, 4);
  r.D = F3(0, 0, -1);
  r.t = 10.0f;
  r.time = 0.75f;
  return r;
}

struct Bounce {
  // A sample clamp turns the light passes on: the first bounce then
  // records its class weights.
  Bounce() {
    scene.scene().integrator->sample_clamp_direct = 100.0f;
    EXPECT_EQ(scene.Update(), "");
    kg = &scene.context();
    EXPECT_EQ(kg->constants.film.use_light_pass, 1);
    k::radiance_reset(&L, kg->constants.film.use_light_pass);
  }
  bool Run(ShadingPoint *sd) {
    return k::surface_bounce(kg, &hash, sd, &throughput, &state, &L, &ray);
  }
  lumo_test::KernelScene scene;
  vlt::KernelContext *kg;
  k::SampleHash hash = 0x3c6ef372u;
  float3 throughput = F3(1, 1, 1);
  BounceState state = CameraState(3, 16);
  k::RadianceAccumulator L;
  KernelRay ray = CameraRay();
};

TEST(IntegratorSurfaceBounce, PickByWeightAndTheOthersInTheDenominator) {
  // Diffuse of sample weight 1 and a mirror of 3, whose pdf toward any
  // sampled diffuse direction is 0.
  struct Case {
    float pick;
    uint32_t kind_flag;
  };
  const Case cases[] = {
      {0.25f, vlt::RKF_DIFFUSE}, {0.3f, vlt::RKF_SINGULAR}, {1.0f, vlt::RKF_SINGULAR}};
  for (const Case &c : cases) {
    Bounce b;
    auto sd = Point();
    AddDiffuse(sd.get(), 1.0f);
    AddMirror(sd.get(), 3.0f);
    sd->closure_pick = c.pick;
    ASSERT_TRUE(b.Run(sd.get())) << c.pick;
    EXPECT_EQ(b.state.flags & (vlt::RKF_DIFFUSE | vlt::RKF_SINGULAR), c.kind_flag) << c.pick;
    if (c.kind_flag == vlt::RKF_DIFFUSE) {
      // (1 p) / ((1 p) / 4): the mirror still counts in the denominator.
      EXPECT_FLOAT_EQ(b.throughput.x, 4.0f);
      EXPECT_FLOAT_EQ(b.L.class_weight[k::LIGHT_DIFFUSE].x, 4.0f);
      EXPECT_EQ(b.L.class_weight[k::LIGHT_GLOSSY].x, 0.0f);
    }
    else {
      EXPECT_EQ(b.ray.D.x, 0.0f);
      EXPECT_EQ(b.ray.D.z, 1.0f);
    }
  }
}

TEST(IntegratorSurfaceBounce, RealBounceWritesStateAndRay) {
  Bounce b;
  auto sd = Point();
  AddDiffuse(sd.get(), 0.8f);
  sd->closure_pick = 0.5f;
  b.state.smallest_bsdf_pdf = 1e-3f;
  ASSERT_TRUE(b.Run(sd.get()));
  // Lambert over its own pdf: the weight alone.
  EXPECT_FLOAT_EQ(b.throughput.x, 0.8f);
  EXPECT_EQ(b.state.bounces, 1);
  EXPECT_EQ(b.state.dimension_base, 20);
  EXPECT_GT(b.state.last_bsdf_pdf, 0.0f);
  EXPECT_NE(b.state.last_bsdf_pdf, 0.5f);
  EXPECT_EQ(b.state.smallest_bsdf_pdf, 1e-3f);
  EXPECT_EQ(b.state.distance_since_bounce, 0.0f);
  EXPECT_EQ(b.ray.t, FLT_MAX);
  EXPECT_EQ(b.ray.time, 0.75f);
  EXPECT_GT(b.ray.P.z, 1.0f);
  EXPECT_GT(b.ray.D.z, 0.0f);
  EXPECT_NEAR(k::len_squared_float3(b.ray.D), 1.0f, 1e-6f);
  EXPECT_EQ(b.ray.dP.dx.x, 0.01f);
}

TEST(IntegratorSurfaceBounce, TransparentPassBeforeTheFirstBounce) {
  Bounce b;
  auto sd = Point();
  AddTransparent(sd.get());
  ASSERT_TRUE(b.Run(sd.get()));
  EXPECT_EQ(b.state.bounces, 0);
  EXPECT_EQ(b.state.transparent_bounces, 1);
  EXPECT_EQ(b.state.dimension_base, 8);
  EXPECT_EQ(b.state.flags & vlt::RKF_CAMERA, uint32_t(vlt::RKF_CAMERA));
  // The incoming ray goes on from just below the surface with what is left
  // of its length; the pdf fields are the earlier bounce's.
  EXPECT_EQ(b.ray.D.z, -1.0f);
  EXPECT_LT(b.ray.P.z, 1.0f);
  EXPECT_EQ(b.ray.t, 7.0f);
  EXPECT_EQ(b.state.last_bsdf_pdf, 0.5f);
  EXPECT_EQ(b.state.smallest_bsdf_pdf, FLT_MAX);
  EXPECT_EQ(b.state.distance_since_bounce, 2.0f);
  EXPECT_EQ(b.throughput.x, 1.0f);
  EXPECT_EQ(b.L.bounce_weight.x, 0.0f);
}

TEST(IntegratorSurfaceBounce, VolumeBoundaryPassesThrough) {
  Bounce b;
  auto sd = Point();
  sd->flags = k::SHADER_FLAG_VOLUME_ONLY | k::SHADER_FLAG_HAS_VOLUME;
  sd->shader = 5;
  b.throughput = F3(0.5f, 0.25f, 1);
  ASSERT_TRUE(b.Run(sd.get()));
  EXPECT_EQ(b.throughput.y, 0.25f);
  EXPECT_EQ(b.state.dimension_base, 8);
  EXPECT_EQ(b.state.transparent_bounces, 1);
  EXPECT_EQ(b.ray.D.z, -1.0f);
  EXPECT_LT(b.ray.P.z, 1.0f);
  EXPECT_EQ(b.ray.t, 7.0f);
  // Front-facing: the object's volume is entered.
  EXPECT_EQ(b.state.volume_entries[0].object, 0);
  EXPECT_EQ(b.state.volume_entries[0].shader, 5);
  EXPECT_EQ(b.state.volume_entries[1].shader, -1);
}

TEST(IntegratorSurfaceBounce, NothingToSampleEndsThePathUntouched) {
  struct Case {
    const char *what;
    void (*build)(ShadingPoint *);
  };
  const Case cases[] = {
      // The store lost its last closure but kept the flag.
      {"flag without closures", [](ShadingPoint *sd) { sd->flags = k::SHADING_FLAG_BSDF; }},
      // One closure is taken whatever its kind; a subsurface one has no
      // sampling routine.
      {"subsurface alone",
       [](ShadingPoint *sd) {
         int slot = k::bsdf_alloc(sd, 0, F3(1, 1, 1));
         sd->closures[slot].type = k::CLOSURE_SUBSURFACE_GAUSSIAN;
         sd->flags = k::SHADING_FLAG_BSDF;
       }},
      {"no surface closures", [](ShadingPoint *sd) { sd->flags = 0; }},
  };
  for (const Case &c : cases) {
    Bounce b;
    auto sd = Point();
    c.build(sd.get());
    const BounceState before = b.state;
    const KernelRay ray_before = b.ray;
    EXPECT_FALSE(b.Run(sd.get())) << c.what;
    EXPECT_EQ(std::memcmp(&before, &b.state, sizeof(before)), 0) << c.what;
    EXPECT_EQ(std::memcmp(&ray_before, &b.ray, sizeof(ray_before)), 0) << c.what;
    EXPECT_EQ(b.throughput.x, 1.0f) << c.what;
  }
}

TEST(IntegratorSurfaceBounce, BranchedSampleMovesIntoItsOwnSequence) {
  for (int i = 0; i < 4; i++) {
    Bounce b;
    auto sd = Point();
    AddDiffuse(sd.get(), 1.0f);
    AddMirror(sd.get(), 1.0f);
    b.state = CameraState(5, 16);
    b.state.smallest_bsdf_pdf = 1e-3f;
    // The mirror: a glossy reflection.
    ASSERT_TRUE(k::branched_closure_bounce(b.kg, &b.hash, sd.get(), 1, i, 4, &b.throughput,
                                           &b.state, &b.L, &b.ray));
    EXPECT_EQ(b.state.sample_index, 20 + i);
    EXPECT_EQ(b.state.sample_count, 64);
    EXPECT_EQ(b.state.dimension_base, 8 + 24);
    EXPECT_EQ(b.state.smallest_bsdf_pdf, 1e6f);
    EXPECT_EQ(b.ray.time, 0.25f);
    EXPECT_EQ(b.ray.t, FLT_MAX);

    // The diffuse closure draws u, v at index 20 + i of 64.
    Bounce d;
    d.state = CameraState(5, 16);
    auto sd2 = Point();
    AddDiffuse(sd2.get(), 1.0f);
    ASSERT_TRUE(k::branched_closure_bounce(d.kg, &d.hash, sd2.get(), 0, i, 4, &d.throughput,
                                           &d.state, &d.L, &d.ray));
    float u, v;
    k::sample_2d(d.kg, &d.hash, 20 + i, 64, 8, &u, &v);
    float3 omega;
    float pdf;
    k::cosine_hemisphere_sample(F3(0, 0, 1), u, v, &omega, &pdf);
    EXPECT_FLOAT_EQ(d.ray.D.x, omega.x) << i;
    EXPECT_FLOAT_EQ(d.ray.D.y, omega.y) << i;
    EXPECT_EQ(d.state.last_bsdf_pdf, pdf);
  }
  // A transparent label resets the pdf fields too.
  Bounce t;
  auto sd = Point();
  AddTransparent(sd.get());
  ASSERT_TRUE(k::branched_closure_bounce(t.kg, &t.hash, sd.get(), 0, 0, 2, &t.throughput,
                                         &t.state, &t.L, &t.ray));
  EXPECT_EQ(t.state.dimension_base, 8 + 12);
  EXPECT_EQ(t.state.last_bsdf_pdf, 1.0f);
  EXPECT_EQ(t.state.distance_since_bounce, 0.0f);
}

}  // namespace

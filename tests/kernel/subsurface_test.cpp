// Subsurface probes and the steps that use them, at one shading point: the
// closure choice, the probe frame and axis, the weights of kept hits, the
// exits' colour blend, and the saved rays of the path step.

#include <gtest/gtest.h>

#include <math.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "light_scene.h"
#include "render/integrator.h"

namespace vlt {
namespace subsurface_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace subsurface_test
}  // namespace vlt

namespace {

namespace k = vlt::subsurface_test;
using k::BounceState;
using k::ShadingPoint;
using light_scene::F3;
using lumo_test::KernelScene;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;

// The cubic profile of radius R and sharpness 0 per unit area.
double CubicPdf(double R, double r) {
  return r >= R ? 0.0 : 10.0 * std::pow(R - r, 3) / (kPi * std::pow(R, 5));
}

std::unique_ptr<ShadingPoint> EmptyPoint() {
  std::unique_ptr<ShadingPoint> sd(new ShadingPoint());
  std::memset(sd.get(), 0, sizeof(ShadingPoint));
  sd->N = sd->Ng = sd->I = F3(0, 0, 1);
  return sd;
}

// A cubic closure of sharpness 0, set up as the node sets it up.
int AddCubic(ShadingPoint *sd, float3 weight, float radius, float sample_weight) {
  int slot = k::bssrdf_alloc(sd, weight);
  EXPECT_GE(slot, 0);
  vlt::ClosureRecord *sc = &sd->closures[slot];
  sc->sample_weight = sample_weight;
  k::closure_set_param_float(sc, SUBSURFACE_RADIUS_AT, radius);
  k::closure_set_param_float(sc, SUBSURFACE_SHARPNESS_AT, 0.0f);
  k::closure_set_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT, 0.0f);
  k::closure_set_param_float(sc, SUBSURFACE_ALBEDO_AT, 0.8f);
  k::closure_set_param_float3(sc, SUBSURFACE_N_AT, sd->N);
  sd->flags |= k::bssrdf_setup(sc, vlt::CLOSURE_SUBSURFACE_CUBIC);
  return slot;
}

void AddDiffuse(ShadingPoint *sd, float w) {
  int slot = k::bsdf_alloc(sd, 0, F3(w, w, w));
  ASSERT_GE(slot, 0);
  k::closure_set_param_float3(&sd->closures[slot], CLOSURE_N_AT, sd->N);
  sd->flags |= k::bsdf_diffuse_setup(&sd->closures[slot]);
}

TEST(SubsurfaceChoice, SharesOfBsdfAndSubsurfaceClosures) {
  struct Case {
    const char *what;
    float bsdf, sss, pick;
    int chosen;
    float factor, pick_after;
  };
  const Case cases[] = {
      {"all subsurface", 0.0f, 2.0f, 0.3f, 0, 1.0f, 0.3f},
      {"1:3 at 0.5 takes the BSDF", 3.0f, 1.0f, 0.5f, -1, 4.0f / 3.0f, 2.0f / 3.0f},
      {"1:3 at 0.9 takes the subsurface", 3.0f, 1.0f, 0.9f, 1, 4.0f, 0.6f},
  };
  for (const Case &c : cases) {
    std::unique_ptr<ShadingPoint> sd = EmptyPoint();
    if (c.bsdf > 0) {
      AddDiffuse(sd.get(), c.bsdf);
    }
    AddCubic(sd.get(), F3(c.sss, c.sss, c.sss), 1.0f, c.sss);
    sd->closure_pick = c.pick;
    float factor = -1;
    const int chosen = k::select_subsurface_closure(sd.get(), &factor);
    EXPECT_EQ(chosen, c.chosen) << c.what;
    EXPECT_FLOAT_EQ(factor, c.factor) << c.what;
    EXPECT_NEAR(sd->closure_pick, c.pick_after, 1e-6f) << c.what;
  }
}

TEST(SubsurfaceProbe, FrameAndAxis) {
  // Three equal components take the other tangent, still perpendicular.
  for (float c : {0.57735026f, -0.57735026f}) {
    float3 T, B;
    k::subsurface_probe_frame(F3(c, c, c), &T, &B);
    EXPECT_NEAR(k::dot_float3(T, F3(c, c, c)), 0.0f, 1e-6f) << c;
    EXPECT_NEAR(k::length_float3(T), 1.0f, 1e-6f) << c;
    EXPECT_NEAR(k::length_float3(B), 1.0f, 1e-6f) << c;
  }
  struct Case {
    const char *what;
    float x;
    bool all;
    float u0;
    int axis;  // 0 Ng, 1 T, 2 B
    float u;
  };
  const Case cases[] = {
      {"below 0.5", 0.49f, false, 0.3f, 0, 0.3f},
      {"0.5 takes T", 0.5f, false, 0.3f, 1, 0.3f},
      {"0.75 takes B", 0.75f, false, 0.3f, 2, 0.3f},
      {"all, u0 0.6 takes T", 0.1f, true, 0.6f, 1, 0.4f},
      {"all, u0 0.2", 0.9f, true, 0.2f, 0, 0.4f},
      {"all, u0 0.8", 0.1f, true, 0.8f, 2, 0.2f},
  };
  const float3 Ng = F3(0, 0, 1);
  float3 T, B;
  k::subsurface_probe_frame(Ng, &T, &B);
  const float3 frame[3] = {Ng, T, B};
  for (const Case &c : cases) {
    float3 axis[3];
    float prob[3];
    const float u = k::subsurface_probe_axis(Ng, c.x, c.all, c.u0, axis, prob);
    EXPECT_EQ(axis[0].x, frame[c.axis].x) << c.what;
    EXPECT_EQ(axis[0].y, frame[c.axis].y) << c.what;
    EXPECT_EQ(axis[0].z, frame[c.axis].z) << c.what;
    EXPECT_EQ(prob[0], c.axis == 0 ? 0.5f : 0.25f) << c.what;
    EXPECT_NEAR(u, c.u, 1e-6f) << c.what;
  }
}

TEST(SubsurfaceExit, ColourPowerAndBlurredWeight) {
  struct Case {
    float3 c;
    float e;
    float3 expected;
  };
  const Case cases[] = {
      {F3(0.25f, -1.0f, 4.0f), 1.0f, F3(0.25f, 0.0f, 4.0f)},
      {F3(0.25f, -1.0f, 4.0f), 0.5f, F3(0.5f, 0.0f, 2.0f)},
      {F3(0.25f, 0.0f, 8.0f), 1.0f / 3.0f, F3(0.62996054f, 0.0f, 2.0f)},
  };
  for (const Case &c : cases) {
    const float3 p = k::clamped_color_power(c.c, c.e);
    EXPECT_NEAR(p.x, c.expected.x, 1e-6f) << c.e;
    EXPECT_EQ(p.y, c.expected.y) << c.e;
    EXPECT_NEAR(p.z, c.expected.z, 1e-6f) << c.e;
  }
  // An entry channel of 0 with blur gives a 0 channel, not a NaN.
  EXPECT_EQ(k::subsurface_blur_ratio(0.3f, 0.0f), 0.0f);
}

// The closures' values at the exit over the chance of the disk radius: a
// closure that cannot reach the exit does not count as a way to find it.
TEST(SubsurfaceProbe, ProfileRatio) {
  std::unique_ptr<ShadingPoint> sd = EmptyPoint();
  AddCubic(sd.get(), F3(1, 0, 0), 1.0f, 1.0f);
  AddCubic(sd.get(), F3(0, 1, 0), 0.1f, 1.0f);
  struct Case {
    float dist, r;
    bool all;
    double x, y;
  };
  const Case cases[] = {
      // On a plane dist is r; both closures reach.
      {0.05f, 0.05f, false, CubicPdf(1, 0.05) / (0.5 * (CubicPdf(1, 0.05) + CubicPdf(0.1, 0.05))),
       CubicPdf(0.1, 0.05) / (0.5 * (CubicPdf(1, 0.05) + CubicPdf(0.1, 0.05)))},
      {0.05f, 0.05f, true, CubicPdf(1, 0.05) / (CubicPdf(1, 0.05) + CubicPdf(0.1, 0.05)),
       CubicPdf(0.1, 0.05) / (CubicPdf(1, 0.05) + CubicPdf(0.1, 0.05))},
      // Curved: the narrow closure's probe spans only 0.1 around the entry.
      {0.5f, 0.05f, false, CubicPdf(1, 0.5) / (0.5 * CubicPdf(1, 0.05)), 0.0},
      {2.0f, 0.05f, false, 0.0, 0.0},
  };
  for (const Case &c : cases) {
    const float3 q = k::subsurface_profile_ratio(sd.get(), c.dist, c.r, c.all);
    EXPECT_NEAR(q.x, c.x, 1e-5 * (1 + c.x)) << c.dist << " " << c.all;
    EXPECT_NEAR(q.y, c.y, 1e-5 * (1 + c.y)) << c.dist << " " << c.all;
    EXPECT_EQ(q.z, 0.0f);
  }
}

// Squares stacked below the entry at depths 0, 0.1, ... as one object; the
// default surface. A sample clamp turns the light passes on.
struct Stack {
  explicit Stack(int layers, bool light_passes = false) {
    if (light_passes) {
      s.scene().integrator->sample_clamp_direct = 100.0f;
    }
    std::vector<float3> verts;
    std::vector<int> tris;
    for (int i = 0; i < layers; i++) {
      const float z = -0.1f * float(i);
      const int b = int(verts.size());
      for (float3 v : {F3(-5, -5, z), F3(5, -5, z), F3(5, 5, z), F3(-5, 5, z)}) {
        verts.push_back(v);
      }
      for (int t : {0, 1, 2, 0, 2, 3}) {
        tris.push_back(b + t);
      }
    }
    s.AddMesh(verts, tris);
    EXPECT_EQ(s.Update(), "");
    kg = &s.context();
    // The entry, set up from a hit as a path would.
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.P = F3(0.05f, 0.02f, 1.0f);
    ray.D = F3(0, 0, -1);
    ray.t = 10.0f;
    vlt::HitRecord isect;
    EXPECT_TRUE(k::intersect_closest_hit(kg, &ray, ~0u, &isect, nullptr, 0.0f, 0.0f));
    sd = EmptyPoint();
    k::setup_shading_point_from_hit(kg, sd.get(), &isect, &ray);
  }
  KernelScene s;
  vlt::KernelContext *kg;
  std::unique_ptr<ShadingPoint> sd;
};

// Along the normal every crossing within reach is found; five of them keep
// four, each weighing 5/4 more. Every hit lies straight below the disk
// point, so its weight is 2 (the normal axis's one-sample weight) times
// the profile at its distance over the profile at the disk radius.
TEST(SubsurfaceProbe, CrossingsKeptAndWeighed) {
  for (int layers : {1, 4, 5}) {
    Stack st(layers);
    AddCubic(st.sd.get(), F3(1, 1, 1), 1.0f, 1.0f);
    st.sd->closure_pick = 0.25f;
    k::SubsurfaceProbe probe;
    uint lcg = 12345u;
    const int m = k::subsurface_probe_hits(st.kg, &probe, st.sd.get(), 0, &lcg, 0.3f, 0.02f, false);
    ASSERT_EQ(m, std::min(layers, 4)) << layers;
    EXPECT_EQ(probe.hits.hit_count, layers);
    const double r = probe.disk_radius;
    const double extra = layers > 4 ? 1.25 : 1.0;
    for (int i = 0; i < m; i++) {
      k::ShadingPoint exit = *st.sd;
      float3 P;
      ASSERT_TRUE(k::subsurface_hit_position(st.kg, &exit, &probe.hits.hits[i], &probe.ray, &P));
      const double depth = -P.z;
      const double expected =
          2.0 * extra * CubicPdf(1, std::sqrt(r * r + depth * depth)) / CubicPdf(1, r);
      EXPECT_NEAR(probe.weight[i].x, expected, 1e-4 * expected) << layers << " hit " << i;
    }
    // The first exit becomes a diffuse point of that weight.
    BounceState state;
    std::memset(&state, 0, sizeof(state));
    k::subsurface_setup_exit(st.kg, &probe, 0, st.sd.get(), &state, 0u);
    EXPECT_EQ(st.sd->closure_count, 1);
    EXPECT_EQ(st.sd->closures[0].type, vlt::CLOSURE_SUBSURFACE_DIFFUSE);
    EXPECT_EQ(st.sd->flags & 0x5FE, 0xC);
  }
}

TEST(SubsurfaceProbe, SingleHitWithoutExitLeavesNoClosure) {
  // A tangent axis runs along the plane and finds nothing.
  Stack st(1);
  AddCubic(st.sd.get(), F3(1, 1, 1), 1.0f, 1.0f);
  AddDiffuse(st.sd.get(), 1.0f);
  st.sd->closure_pick = 0.6f;
  BounceState state;
  std::memset(&state, 0, sizeof(state));
  uint lcg = 1u;
  k::subsurface_probe_one(st.kg, st.sd.get(), &state, 0u, 0, &lcg, 0.3f, 0.5f);
  EXPECT_EQ(st.sd->closure_count, 0);
  EXPECT_EQ(st.sd->flags & 0x5FE, 0);
  // Along the normal it moves to the plane below the disk point.
  Stack st2(1);
  AddCubic(st2.sd.get(), F3(1, 1, 1), 1.0f, 1.0f);
  st2.sd->closure_pick = 0.2f;
  k::subsurface_probe_one(st2.kg, st2.sd.get(), &state, 0u, 0, &lcg, 0.3f, 0.5f);
  EXPECT_EQ(st2.sd->closure_count, 1);
  EXPECT_EQ(st2.sd->closures[0].type, vlt::CLOSURE_SUBSURFACE_DIFFUSE);
  EXPECT_NEAR(st2.sd->P.z, 0.0f, 1e-6f);
}

BounceState PathState(int bounces) {
  BounceState s;
  std::memset(&s, 0, sizeof(s));
  s.flags = vlt::RKF_CAMERA | vlt::RKF_NO_EMISSION_MIS;
  s.dimension_base = 20;
  s.sample_index = 3;
  s.sample_count = 16;
  s.bounces = bounces;
  s.smallest_bsdf_pdf = FLT_MAX;
  s.volume_entries[0].shader = -1;
  return s;
}

// Saved rays come back last first, each with 12 dimensions per slot below
// it on top of the 12 of saving.
TEST(SubsurfaceSavedRays, TakenLastFirstWithTheirDimensions) {
  k::SubsurfaceRaySet set;
  k::subsurface_ray_set_clear(&set);
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  L.primary = F3(1, 0, 0);
  for (int i = 0; i < 4; i++) {
    set.states[i] = PathState(1);
    set.states[i].dimension_base = 20 + 12;
    k::radiance_reset(&set.radiance[i], 0);
    set.radiance[i].primary = F3(0, float(i + 1), 0);
    set.throughputs[i] = F3(float(i), 0, 0);
    std::memset(&set.rays[i], 0, sizeof(set.rays[i]));
  }
  set.count = 4;
  // An ordinary path end merges nothing.
  k::subsurface_merge_radiance(&set, &L);
  EXPECT_EQ(L.primary.x, 1.0f);
  const int slots[] = {3, 2, 1, 0};
  const int raised[] = {48, 36, 24, 12};
  for (int n = 0; n < 4; n++) {
    BounceState state;
    vlt::KernelRay ray;
    float3 t;
    k::subsurface_next_saved_ray(nullptr, &set, &state, &ray, &L, &t);
    EXPECT_EQ(t.x, float(slots[n]));
    EXPECT_EQ(state.dimension_base, 20 + raised[n]);
    k::subsurface_merge_radiance(&set, &L);
  }
  EXPECT_EQ(L.primary.x, 1.0f);
  EXPECT_EQ(L.primary.y, 10.0f);
}

// A step after the path's first bounce with the light passes on: the saved
// ray takes the path's class and bounce weights and none of its gathered
// light, which stays with the path to be split once.
TEST(SubsurfaceSavedRays, CarryThePathsClassWeightsAfterTheFirstBounce) {
  Stack st(1, true);
  ASSERT_EQ(st.kg->constants.film.use_light_pass, 1);
  AddCubic(st.sd.get(), F3(1, 1, 1), 1.0f, 1.0f);
  st.sd->closure_pick = 0.2f;
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 1);
  L.class_weight[k::LIGHT_GLOSSY] = F3(0.5f, 0.5f, 0.5f);
  L.bounce_weight = F3(0.5f, 0.5f, 0.5f);
  L.late_light = F3(0.25f, 0.25f, 0.25f);
  BounceState state = PathState(1);
  k::SampleHash hash = 0x9e3779b9u;
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  ray.P = F3(0, 0, 1);
  ray.D = F3(0, 0, -1);
  ray.t = 1.0f;
  float3 throughput = F3(0.5f, 0.5f, 0.5f);
  k::SubsurfaceRaySet set;
  k::subsurface_ray_set_clear(&set);
  std::unique_ptr<ShadingPoint> scratch(new ShadingPoint());
  ASSERT_TRUE(k::path_subsurface_scatter(st.kg, st.sd.get(), scratch.get(), &L, &state, &hash,
                                         &ray, &throughput, &set));
  ASSERT_EQ(set.count, 1);
  const k::RadianceAccumulator &slot = set.radiance[0];
  EXPECT_EQ(slot.class_weight[k::LIGHT_GLOSSY].x, 0.5f);
  EXPECT_EQ(slot.bounce_weight.x, 0.5f);
  EXPECT_EQ(slot.late_light.x, 0.0f);
  EXPECT_EQ(L.late_light.x, 0.25f);
  EXPECT_EQ(set.states[0].dimension_base, 20 + 12 + 12);
}

TEST(BranchedSubsurface, NoSamplesNoProbe) {
  Stack st(1);
  AddCubic(st.sd.get(), F3(1, 1, 1), 1.0f, 1.0f);
  st.kg->constants.integrator.subsurface_samples = 0;
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  BounceState state = PathState(0);
  k::SampleHash hash = 1u;
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  std::unique_ptr<ShadingPoint> a(new ShadingPoint()), b(new ShadingPoint());
  k::branched_subsurface_scatter(st.kg, st.sd.get(), a.get(), b.get(), &L, &state, &hash, &ray,
                                 F3(1, 1, 1));
  EXPECT_EQ(L.primary.x, 0.0f);
  EXPECT_EQ(L.primary.y, 0.0f);
}

}  // namespace

namespace {

// A subsurface box moved by its object's transform, alone or with a second
// instance of its mesh; the probe's entry is set up from a hit on its top.
struct MovedBox {
  explicit MovedBox(bool instanced) {
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::SubsurfaceScatteringNode *n = g->create_node<vlt::SubsurfaceScatteringNode>();
    n->color = F3(0.8f, 0.5f, 0.3f);
    n->falloff = vlt::CLOSURE_SUBSURFACE_CUBIC;
    n->scale = 1.0f;
    n->radius = F3(0.3f, 0.2f, 0.1f);
    g->connect(n->output("BSSRDF"), g->output()->input("Surface"));
    vlt::Shader *shader = s.AddShader(g, "subsurface");
    std::vector<float3> v;
    for (int i = 0; i < 8; i++) {
      v.push_back(F3((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f));
    }
    // Outward-facing quads of the unit box.
    const std::vector<int> tris = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                   2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    const int o = s.AddMesh(v, tris, shader, vlt::transform_translate(2, 0, 0));
    if (instanced) {
      s.AddInstance(o, vlt::transform_translate(-2, 0, 0));
    }
    EXPECT_EQ(s.Update(), "");
    kg = &s.context();
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.P = F3(2.1f, 0.05f, 3.0f);
    ray.D = F3(0, 0, -1);
    ray.t = 10.0f;
    vlt::HitRecord isect;
    EXPECT_TRUE(k::intersect_closest_hit(kg, &ray, ~0u, &isect, nullptr, 0.0f, 0.0f));
    sd = EmptyPoint();
    k::setup_shading_point_from_hit(kg, sd.get(), &isect, &ray);
    BounceState state;
    std::memset(&state, 0, sizeof(state));
    k::evaluate_surface_shader(kg, sd.get(), nullptr, &state, 0.1f, 0);
  }
  KernelScene s;
  vlt::KernelContext *kg;
  std::unique_ptr<ShadingPoint> sd;
};

// A single user of a subsurface mesh keeps its transform and a hierarchy of
// its own, so its probes walk only it and record it, as a twice-instanced
// copy's do.
TEST(SubsurfaceProbe, SingleUserMeshProbesAsAnInstance) {
  MovedBox alone(false), twice(true);
  EXPECT_EQ(alone.kg->__object_flag.data[0] & OBJECT_FLAG_TRANSFORM_APPLIED, 0u);
  ASSERT_TRUE(alone.sd->flags & 0x10);
  ASSERT_EQ(alone.sd->object, 0);
  for (float u1 : {0.1f, 0.5f, 0.9f}) {
    k::SubsurfaceProbe a, b;
    uint lcg_a = 7u, lcg_b = 7u;
    alone.sd->closure_pick = twice.sd->closure_pick = 0.25f;
    const int m = k::subsurface_probe_hits(alone.kg, &a, alone.sd.get(), 0, &lcg_a, 0.3f, u1, false);
    ASSERT_EQ(k::subsurface_probe_hits(twice.kg, &b, twice.sd.get(), 0, &lcg_b, 0.3f, u1, false), m);
    ASSERT_GE(m, 1) << u1;
    for (int i = 0; i < m; i++) {
      EXPECT_EQ(a.hits.hits[i].object, 0) << u1;
      EXPECT_EQ(b.hits.hits[i].object, 0) << u1;
      EXPECT_NEAR(a.weight[i].x, b.weight[i].x, 1e-6f * (1 + b.weight[i].x)) << u1;
      EXPECT_GT(a.weight[i].x, 0.0f) << u1;
    }
  }
}

}  // namespace

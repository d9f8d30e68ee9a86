// Direct light at a white Lambert receiver over real scenes: irradiance of
// each light kind against its closed form, light sampling and BSDF hits
// combined by MIS, the weights of the all-lights connection, the skip
// rules, and ambient occlusion.

#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "light_arrays.h"
#include "light_scene.h"

namespace vlt {
namespace direct_light_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace direct_light_test
}  // namespace vlt


namespace {

namespace k = vlt::direct_light_test;
using light_scene::F3;
using lumo_test::KernelScene;
using vlt::float3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kFltMax = 3.4028235e38f;
constexpr uint32_t kHash = 0x9e3779b9u;

k::BounceState State(int index, int count, int bounces = 0) {
  k::BounceState state;
  std::memset(&state, 0, sizeof(state));
  state.dimension_base = k::SAMPLE_FIRST_BOUNCE;
  state.sample_index = index;
  state.sample_count = count;
  state.bounces = bounces;
  state.volume_entries[0].shader = -1;
  return state;
}

// A white Lambert point at P with geometric normal Ng and closure normal N,
// and a scratch point for the lights and occluders.
struct Receiver {
  Receiver(float3 P, float3 Ng, float3 N) : sd(new k::ShadingPoint()), esd(new k::ShadingPoint()) {
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    sd->P = P;
    sd->Ng = Ng;
    sd->N = N;
    sd->I = Ng;
    sd->object = -1;
    sd->primitive = 0;
    sd->primitive_type = PRIM_TRIANGLE;
    int slot = k::bsdf_alloc(sd.get(), 0, F3(1, 1, 1));
    k::closure_set_param_float3(&sd->closures[slot], CLOSURE_N_AT, N);
    sd->flags |= k::bsdf_diffuse_setup(&sd->closures[slot]);
  }
  explicit Receiver(float3 P = F3(0, 0, 0)) : Receiver(P, F3(0, 0, 1), F3(0, 0, 1)) {}
  std::unique_ptr<k::ShadingPoint> sd, esd;
};

// pi times the mean light the receiver reflects: its irradiance. Light
// sampling alone, or with the BSDF's own hits of emitters and background.
double Irradiance(KernelScene &s, Receiver &r, int n, bool bsdf_hits) {
  vlt::KernelContext *kg = &s.context();
  const k::SampleHash hash = kHash;
  const float3 one = F3(1, 1, 1);
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  double bsdf_sum = 0.0;
  for (int i = 0; i < n; i++) {
    k::BounceState state = State(i, n);
    k::connect_one_light(kg, &hash, r.sd.get(), r.esd.get(), &one, &state, &L);
    if (!bsdf_hits) {
      continue;
    }
    float u, v, pdf;
    k::path_sample_2d(kg, &hash, &state, k::SAMPLE_BSDF_U, &u, &v);
    k::ClosureEvalSums eval;
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    k::bsdf_sample_shading_point(kg, r.sd.get(), u, v, &eval, &ray.D, &ray.dD, &pdf);
    if (!(pdf > 0.0f)) {
      continue;
    }
    float3 throughput = k::scale_float3(eval.value[k::EVAL_DIFFUSE], 1.0f / pdf);
    ray.P = k::offset_ray_origin(r.sd->P, r.sd->Ng);
    ray.t = kFltMax;
    state.flags = vlt::RKF_DIFFUSE | vlt::RKF_REFLECT;
    state.last_bsdf_pdf = pdf;
    state.bounces = 1;
    vlt::HitRecord hit;
    float3 E;
    if (k::intersect_closest_hit(kg, &ray, vlt::RKF_DIFFUSE | vlt::RKF_REFLECT, &hit, nullptr, 0.0f,
                                 0.0f)) {
      k::setup_shading_point_from_hit(kg, r.esd.get(), &hit, &ray);
      k::evaluate_surface_shader(kg, r.esd.get(), nullptr, &state, 0.0f, int(state.flags));
      E = k::indirect_surface_emission(kg, r.esd.get(), hit.t, state.flags, pdf);
    }
    else {
      E = k::background_seen_by_ray(kg, r.esd.get(), &state, &ray);
    }
    bsdf_sum += double(throughput.x) * E.x;
  }
  return kPi * (double(L.primary.x) + bsdf_sum) / n;
}

// Geometry far below every receiver, so that the hierarchy is not empty.
void AddFloor(KernelScene &s) { s.AddSquare(0, 0, -50, 1); }

TEST(DirectLight, LampIrradianceMatchesClosedForms) {
  const float S = 10.0f, H = 2.0f;
  enum Kind { kPoint, kSpot, kArea };
  const struct {
    Kind kind;
    float x;
  } cases[] = {{kPoint, 0.0f}, {kPoint, 1.5f}, {kSpot, 0.0f}, {kSpot, 0.8f},
               {kSpot, 2.5f},  {kArea, 0.0f},  {kArea, 1.2f}};
  for (const auto &c : cases) {
    KernelScene s;
    AddFloor(s);
    vlt::Shader *emitter = light_scene::EmissionShader(s, S);
    const float3 co = F3(c.x, 0.0f, H);
    const double d2 = double(c.x) * c.x + double(H) * H, cosine = H / std::sqrt(d2);
    double expected = S * cosine / (4.0 * kPi * d2);
    if (c.kind == kArea) {
      const float a = 1.0f, b = 2.0f;
      light_scene::AddArea(s, co, a, b, emitter);
      const std::vector<float3> corners = {F3(c.x - a / 2, -b / 2, H), F3(c.x + a / 2, -b / 2, H),
                                           F3(c.x + a / 2, b / 2, H), F3(c.x - a / 2, b / 2, H)};
      expected = S / (4.0 * a * b) *
                 light_scene::PolygonCosineSolidAngle(F3(0, 0, 0), F3(0, 0, 1), corners);
    }
    else {
      vlt::Light *light = light_scene::AddPoint(s, co, 0.01f * H, emitter);
      if (c.kind == kSpot) {
        // Cone half angle 0.6 (cos 0.825), hard edge: the factor is the
        // cosine to the axis inside, 0 outside.
        light->type = vlt::LIGHT_SPOT;
        light->dir = F3(0, 0, -1);
        light->spot_angle = 1.2f;
        light->spot_smooth = 0.0f;
        expected *= cosine > std::cos(0.6) ? cosine : 0.0;
      }
    }
    ASSERT_EQ(s.Update(), "");
    Receiver r;
    const double E = Irradiance(s, r, 100000, false);
    EXPECT_NEAR(E, expected, 0.01 * expected + 1e-9) << c.kind << " at " << c.x;
  }
}

TEST(DirectLight, TriangleAndBackgroundUnderMis) {
  const float S = 3.0f;
  {
    KernelScene s;
    const std::vector<float3> verts = {F3(-0.5f, -0.5f, 1.5f), F3(1.0f, -0.3f, 1.5f),
                                       F3(0.0f, 1.0f, 1.2f)};
    s.AddMesh(verts, {0, 1, 2}, light_scene::EmissionShader(s, S));
    ASSERT_EQ(s.Update(), "");
    ASSERT_EQ(s.context().constants.integrator.direct_light_enabled, 1);
    Receiver r;
    const double expected =
        S * light_scene::PolygonCosineSolidAngle(F3(0, 0, 0), F3(0, 0, 1), verts);
    EXPECT_NEAR(Irradiance(s, r, 100000, true), expected, 0.01 * expected);
  }
  {
    // A uniform sky through an importance map of its own.
    KernelScene s;
    AddFloor(s);
    const float C = 0.5f;
    s.scene().background->shader = light_scene::BackgroundShader(s, F3(C, C, C));
    ASSERT_EQ(s.Update(), "");
    vlt::KernelContext &kg = s.context();
    light_arrays::LightArrays lights;
    lights.Background(uint(kg.constants.background.surface_shader) | 0x50000000u);
    lights.Entry(0.0f, ~0);
    lights.Map(8, std::vector<float3>(64, F3(C, C, C)));
    lights.BindLights(&kg, 1.0f);
    Receiver r(F3(0.3f, -0.2f, 0.0f));
    const double expected = kPi * C;
    EXPECT_NEAR(Irradiance(s, r, 100000, true), expected, 0.01 * expected);
  }
}

// Radius-0 point lamps give the same sample every time.
struct LampRow {
  KernelScene s;
  std::vector<double> irradiance;
  LampRow(const std::vector<float3> &positions, const std::vector<int> &samples, float S = 10.0f) {
    AddFloor(s);
    emitter = light_scene::EmissionShader(s, S);
    for (size_t i = 0; i < positions.size(); i++) {
      vlt::Light *light = light_scene::AddPoint(s, positions[i], 0.0f, emitter);
      light->samples = samples[i];
      const float3 p = positions[i];
      const double d2 = double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z;
      irradiance.push_back(S * (p.z / std::sqrt(d2)) / (4.0 * kPi * d2));
    }
  }
  vlt::Shader *emitter;
};

double AllLights(KernelScene &s, Receiver &r, float scale, int index = 0, int count = 1) {
  const k::SampleHash hash = kHash;
  const float3 one = F3(1, 1, 1);
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  k::BounceState state = State(index, count);
  k::connect_lights_all(&s.context(), &hash, r.sd.get(), r.esd.get(), &state, &one, scale, &L, 1, false);
  return kPi * L.primary.x;
}

// The light one sample of connect_one_light adds at the receiver.
float OneLight(KernelScene &s, Receiver &r) {
  const k::SampleHash hash = kHash;
  const float3 one = F3(1, 1, 1);
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  k::BounceState state = State(0, 1);
  k::connect_one_light(&s.context(), &hash, r.sd.get(), r.esd.get(), &one, &state, &L);
  return L.primary.x;
}

TEST(ConnectLightsAll, SampleCountsAndWeights) {
  const struct {
    int samples;
    float scale;
    int n;
  } counts[] = {{1, 1.0f / 3.0f, 1}, {2, 1.0f / 3.0f, 1}, {3, 1.0f / 3.0f, 1},
                {4, 1.0f / 3.0f, 2}, {0, 1.0f, 0},        {5, 0.5f, 3}};
  for (const auto &c : counts) {
    EXPECT_EQ(k::light_sample_count_scaled(c.samples, c.scale), c.n) << c.samples;
  }

  // Lamp 0 has no samples but still counts in the divisor of the others.
  LampRow row({F3(0, 0, 2), F3(1, 0, 2), F3(0, 1, 3)}, {0, 2, 3});
  ASSERT_EQ(row.s.Update(), "");
  Receiver r;
  const double expected = row.irradiance[1] + row.irradiance[2];
  EXPECT_NEAR(AllLights(row.s, r, 1.0f), expected, 1e-5 * expected);
  EXPECT_NEAR(AllLights(row.s, r, 1.0f / 3.0f), expected / 3.0, 1e-5 * expected);
}

TEST(ConnectLightsAll, LampsAndTrianglesShareTheWeight) {
  // A tiny bright triangle: nearly one point, and MIS leaves its light
  // samples whole.
  const float S = 1e5f;
  const float3 tri[3] = {F3(0.05f, 0, 1), F3(0.051f, 0, 1), F3(0.05f, 0.001f, 1)};
  const double tri_irradiance =
      S * light_scene::PolygonCosineSolidAngle(F3(0, 0, 0), F3(0, 0, 1), {tri[0], tri[1], tri[2]});
  for (bool lamps : {true, false}) {
    LampRow row(lamps ? std::vector<float3>{F3(0, 0, 2), F3(1, 0, 2)} : std::vector<float3>{},
                lamps ? std::vector<int>{1, 2} : std::vector<int>{});
    row.s.AddMesh({tri[0], tri[1], tri[2]}, {0, 1, 2}, light_scene::EmissionShader(row.s, S));
    row.s.scene().integrator->mesh_light_samples = 2;
    ASSERT_EQ(row.s.Update(), "");
    Receiver r;
    double expected = tri_irradiance;
    for (double e : row.irradiance) {
      expected += e;
    }
    for (int i = 0; i < 8; i++) {
      EXPECT_NEAR(AllLights(row.s, r, 1.0f, i, 8), expected, 2e-3 * expected) << lamps << " " << i;
    }
  }
}

TEST(ConnectLightsAll, OneLightFormEqualsConnectOneLight) {
  LampRow row({F3(0, 0, 2), F3(1, 0, 2)}, {1, 1});
  row.s.AddMesh({F3(-1, -1, 1.5f), F3(1, -1, 1.5f), F3(0, 1, 1.5f)}, {0, 1, 2},
                light_scene::EmissionShader(row.s, 2.0f));
  ASSERT_EQ(row.s.Update(), "");
  Receiver r;
  const k::SampleHash hash = kHash;
  const float3 one = F3(1, 1, 1);
  for (int i = 0; i < 16; i++) {
    k::RadianceAccumulator a, b;
    k::radiance_reset(&a, 0);
    k::radiance_reset(&b, 0);
    k::BounceState sa = State(i, 16), sb = State(i, 16);
    k::connect_one_light(&row.s.context(), &hash, r.sd.get(), r.esd.get(), &one, &sa, &a);
    k::connect_lights_all(&row.s.context(), &hash, r.sd.get(), r.esd.get(), &sb, &one, 1.0f, &b, 0, false);
    EXPECT_EQ(std::memcmp(&a.primary, &b.primary, sizeof(float3)), 0) << i;
  }
  // A point without evaluable closures takes no light at all.
  r.sd->flags &= ~k::SHADING_FLAG_BSDF_EVAL;
  EXPECT_EQ(AllLights(row.s, r, 1.0f), 0.0);
}

TEST(ConnectLight, ShadowsAndTheShadowPass) {
  for (bool cast_shadow : {true, false}) {
    LampRow row({F3(0, 0, 2)}, {1});
    row.s.scene().lights[0]->cast_shadow = cast_shadow;
    // An opaque square between the receiver and the lamp.
    row.s.AddSquare(0, 0, 1, 0.5f);
    ASSERT_EQ(row.s.Update(), "");
    vlt::KernelContext &kg = row.s.context();
    kg.constants.film.use_light_pass = 1;
    Receiver r;
    const k::SampleHash hash = kHash;
    const float3 one = F3(1, 1, 1);
    for (int bounces : {0, 1}) {
      k::RadianceAccumulator L;
      k::radiance_reset(&L, 1);
      k::BounceState state = State(0, 1, bounces);
      k::connect_one_light(&kg, &hash, r.sd.get(), r.esd.get(), &one, &state, &L);
      const double light =
          kPi * (bounces == 0 ? L.class_direct[k::LIGHT_DIFFUSE].x : L.late_light.x);
      // No shadow ray without cast_shadow: the full light arrives.
      EXPECT_NEAR(light, cast_shadow ? 0.0 : row.irradiance[0], 1e-5) << bounces;
      EXPECT_EQ(L.shadow_sum.x, bounces == 0 && !cast_shadow ? 1.0f : 0.0f) << bounces;
    }
  }
}

// Neither a lamp the receiver does not respond to (behind it) nor one an
// opaque square hides runs the light's shader: the response and the
// shadow come first. The scratch point keeps the shader it had.
TEST(ConnectLight, ALampTheReceiverCannotSeeRunsNoShader) {
  const struct {
    float z;
    bool occluder;
  } cases[] = {{2.0f, false}, {-2.0f, false}, {2.0f, true}};
  for (const auto &c : cases) {
    LampRow row({F3(0, 0, c.z)}, {1});
    if (c.occluder) {
      row.s.AddSquare(0, 0, 1, 1);
    }
    ASSERT_EQ(row.s.Update(), "");
    Receiver r;
    r.esd->shader = -7;
    const float light = OneLight(row.s, r);
    const bool seen = c.z > 0.0f && !c.occluder;
    EXPECT_EQ(r.esd->shader != -7, seen) << c.z << " " << c.occluder;
    EXPECT_NEAR(kPi * light, seen ? row.irradiance[0] : 0.0, 1e-5) << c.z;
  }
}

// A light's shader runs for its emission alone: the diffuse BSDF beside
// the emission in its program makes no closure, and the light is the
// emission's.
TEST(ConnectLight, ALightsShaderMakesOnlyItsEmission) {
  const float S = 10.0f;
  KernelScene s;
  AddFloor(s);
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = graph->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = F3(1, 1, 1);
  vlt::EmissionNode *emission = graph->create_node<vlt::EmissionNode>();
  emission->color = F3(1, 1, 1);
  emission->strength = S;
  vlt::AddClosureNode *add = graph->create_node<vlt::AddClosureNode>();
  graph->connect(diffuse->output("BSDF"), add->input("Closure1"));
  graph->connect(emission->output("Emission"), add->input("Closure2"));
  graph->connect(add->output("Closure"), graph->output()->input("Surface"));
  light_scene::AddPoint(s, F3(0, 0, 2), 0.0f, s.AddShader(graph, "diffuse and emission"));
  ASSERT_EQ(s.Update(), "");
  Receiver r;
  const float light = OneLight(s, r);
  ASSERT_EQ(r.esd->closure_count, 1);
  EXPECT_EQ(r.esd->closures[0].type, vlt::CLOSURE_EMISSION);
  EXPECT_NEAR(kPi * light, S / (4.0 * kPi * 4.0), 1e-5);
}

TEST(ConnectLight, TransparentSheetsOverTheReceiver) {
  // A distant lamp of radius 0 straight above, through n black sheets of
  // opacity 0.5; the default budget of 8 transparent surfaces.
  double open = 0.0;
  for (int n = 0; n <= 9; n++) {
    KernelScene s;
    AddFloor(s);
    vlt::Light *sun = light_scene::AddLight(s, vlt::LIGHT_DISTANT, light_scene::EmissionShader(s, 4.0f));
    sun->dir = F3(0, 0, -1);
    vlt::Shader *sheet = light_scene::SheetShader(s, 0.5f);
    for (int i = 1; i <= n; i++) {
      s.AddSquare(0, 0, float(i), 1.0f, sheet);
    }
    s.scene().integrator->transparent_shadows = true;
    s.scene().integrator->transparent_max_bounce = 8;
    ASSERT_EQ(s.Update(), "");
    // Off the sheets' diagonals: one surface per sheet.
    Receiver r(F3(0.3f, -0.2f, 0));
    const float light = OneLight(s, r);
    if (n == 0) {
      open = light;
      EXPECT_NEAR(kPi * open, 4.0, 1e-5);
    }
    EXPECT_EQ(light, n <= 8 ? float(open * std::ldexp(1.0, -n)) : 0.0f) << n;
  }
}

TEST(EmissionSkip, RulesPerRayKind) {
  const uint32_t diffuse = 0x8000000u, glossy = 0x4000000u, transmit = 0x2000000u,
                 camera = 0x1000000u, scatter = 0x800000u;
  const struct {
    uint32_t shader, flags;
    bool background, hidden;
  } cases[] = {
      {diffuse, vlt::RKF_DIFFUSE | vlt::RKF_REFLECT, false, true},
      {diffuse, vlt::RKF_GLOSSY | vlt::RKF_REFLECT, false, false},
      {glossy, vlt::RKF_GLOSSY | vlt::RKF_REFLECT, false, true},
      // A glossy refraction still sees a light that skips glossy rays.
      {glossy, vlt::RKF_GLOSSY | vlt::RKF_TRANSMIT, false, false},
      {transmit, vlt::RKF_GLOSSY | vlt::RKF_TRANSMIT, false, true},
      {scatter, vlt::RKF_VOLUME_SCATTER, false, true},
      {camera, vlt::RKF_CAMERA, false, false},
      {camera, vlt::RKF_CAMERA, true, true},
      {0u, 0xffffu, true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(k::light_hidden_from_path(c.shader, c.flags, c.background), c.hidden)
        << std::hex << c.shader << " " << c.flags;
  }
}

TEST(EmissionHit, SurfaceWeights) {
  KernelScene s;
  AddFloor(s);
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext &kg = s.context();
  kg.constants.integrator.pdf_triangles = 0.5f;
  k::ShadingPoint sd;
  std::memset(&sd, 0, sizeof(sd));
  sd.Ng = F3(0, 0, 1);
  sd.I = F3(0, 0.6f, 0.8f);
  sd.flags = vlt::SHADER_FLAG_USE_MIS;
  sd.primitive_type = PRIM_TRIANGLE;
  int slot = k::closure_alloc(&sd, vlt::CLOSURE_EMISSION, F3(2, 2, 2));
  ASSERT_EQ(slot, 0);
  // q = t^2 pick / |cos| = 4 * 0.5 / 0.8; weight b^2 / (q^2 + b^2).
  const float q = 2.5f, b = 1.5f;
  float3 L = k::indirect_surface_emission(&kg, &sd, 2.0f, 0u, b);
  EXPECT_NEAR(L.x, 2.0f * b * b / (q * q + b * b), 1e-6f);
  EXPECT_EQ(k::indirect_surface_emission(&kg, &sd, 2.0f, vlt::RKF_NO_EMISSION_MIS, b).x, 2.0f);
  // Edge-on: no density to weigh against (and no emission either way).
  sd.I = F3(1, 0, 0);
  EXPECT_EQ(k::indirect_surface_emission(&kg, &sd, 2.0f, 0u, b).x, 0.0f);
}

TEST(AmbientOcclusion, DistanceDirectionsAndNormals) {
  KernelScene s;
  AddFloor(s);
  // A roof over the receiver, so wide that no cosine-weighted direction
  // (escaping with probability cos^2 of its edge angle, 4e-8) passes it.
  s.AddSquare(0, 0, 1, 1e4f);
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext &kg = s.context();
  kg.constants.background.ao_factor = 0.5f;
  const k::SampleHash hash = kHash;
  const float3 one = F3(1, 1, 1);
  auto run = [&](Receiver &r, float distance, bool branched, int n) {
    kg.constants.background.ao_distance = distance;
    kg.constants.integrator.ao_samples = 4;
    k::RadianceAccumulator L;
    k::radiance_reset(&L, 0);
    for (int i = 0; i < n; i++) {
      k::BounceState state = State(i, n);
      if (branched) {
        k::branched_ambient_occlusion(&kg, r.sd.get(), r.esd.get(), &L, &state, &hash, one);
      }
      else {
        k::path_ambient_occlusion(&kg, r.sd.get(), r.esd.get(), &L, &state, &hash, one);
      }
    }
    return double(L.primary.x);
  };
  Receiver up;
  // Distance 0 tests nothing: the full term, roof or not.
  EXPECT_NEAR(run(up, 0.0f, false, 16), 16 * 0.5, 1e-5);
  EXPECT_NEAR(run(up, 0.0f, true, 16), 16 * 0.5, 1e-5);
  EXPECT_EQ(run(up, 1e5f, false, 16), 0.0);
  EXPECT_NEAR(run(up, 0.5f, false, 16), 16 * 0.5, 1e-5);

  // The AO normal lies in the surface: the half of the lobe below Ng adds
  // nothing.
  Receiver sideways(F3(0, 0, 0), F3(0, 0, 1), F3(1, 0, 0));
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 0);
  k::BounceState state = State(0, 1);
  const float3 color = F3(0.5f, 0.5f, 0.5f);
  k::ambient_occlusion_sample(&kg, sideways.sd.get(), sideways.esd.get(), &L, &state, one, color,
                              one, F3(1, 0, 0), 0.25f, 0.5f);
  EXPECT_EQ(L.primary.x, 0.5f);
  k::ambient_occlusion_sample(&kg, sideways.sd.get(), sideways.esd.get(), &L, &state, one, color,
                              one, F3(1, 0, 0), 0.75f, 0.5f);
  EXPECT_EQ(L.primary.x, 0.5f);
  const double half = run(sideways, 0.0f, false, 256) / 256.0;
  EXPECT_NEAR(half, 0.25, 0.05);

  // A normal with equal components takes the other tangent.
  const float a = 0.57735026f;
  Receiver diagonal(F3(0, 0, 0), F3(a, a, a), F3(a, a, a));
  EXPECT_NEAR(run(diagonal, 0.0f, false, 16), 16 * 0.5, 1e-5);
}

}  // namespace

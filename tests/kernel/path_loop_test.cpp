// The path loop of a camera sample and the loop of a continued path, on
// small scenes built through the managers: which numbers they draw, what
// they write, and the steps that belong to camera paths alone.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "common/ray_scenes.h"
#include "render/background.h"
#include "render/camera.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"

namespace vlt {
namespace path_loop_test {
namespace {

// Reads of the sample directions and of the node program pass through
// here, so a test sees which dimensions a step draws and whether a shader
// ran at all.
struct FetchLog {
  bool on = false;
  // Dimension of every direction read, consecutive repeats folded.
  std::vector<int> dimensions;
  int shader_reads = 0;
};
FetchLog fetch_log;

template <typename T>
T logged_fetch(const char *name, T i) {
  if (fetch_log.on) {
    if (std::strcmp(name, "__sobol_directions") == 0) {
      const int d = int(i) / 32;
      if (fetch_log.dimensions.empty() || fetch_log.dimensions.back() != d) {
        fetch_log.dimensions.push_back(d);
      }
    }
    else if (std::strcmp(name, "__svm_nodes") == 0) {
      fetch_log.shader_reads++;
    }
  }
  return i;
}

}  // namespace

#undef kernel_fetch
#define kernel_fetch(kg, name, i) ((kg)->name.data[logged_fetch(#name, (i))])
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
#undef kernel_fetch
#define kernel_fetch(kg, name, i) ((kg)->name.data[(i)])

}  // namespace path_loop_test
}  // namespace vlt

namespace {

namespace k = vlt::path_loop_test;
using k::BounceState;
using k::RadianceAccumulator;
using k::ShadingPoint;
using vlt::float3;
using vlt::float4;
using vlt::KernelRay;

float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

const float kUntouched = 7.0f;

vlt::Shader *Surface(lumo_test::KernelScene &s, vlt::ShaderNode *node, const char *socket,
                     vlt::ShaderGraph *graph, const char *name) {
  graph->connect(node->output(socket), graph->output()->input("Surface"));
  return s.AddShader(graph, name);
}

vlt::Shader *Diffuse(lumo_test::KernelScene &s, float albedo) {
  return lumo_test::DiffuseSurfaceIn(&s.scene(), albedo);
}

vlt::Shader *Emission(lumo_test::KernelScene &s, float strength) {
  return lumo_test::EmissionSurfaceIn(&s.scene(), strength);
}

vlt::Shader *Transparent(lumo_test::KernelScene &s, float c) {
  return lumo_test::TransparentSurfaceIn(&s.scene(), c);
}

// A sharp mirror: roughness 0 turns into the singular kind.
vlt::Shader *Mirror(lumo_test::KernelScene &s) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::GlossyBsdfNode *n = g->create_node<vlt::GlossyBsdfNode>();
  n->color = F3(1, 1, 1);
  n->roughness = 0.0f;
  return Surface(s, n, "BSDF", g, "mirror");
}

void SetBackground(lumo_test::KernelScene &s, float3 c) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::BackgroundNode *n = g->create_node<vlt::BackgroundNode>();
  n->color = c;
  n->strength = 1.0f;
  vlt::Shader *shader = Surface(s, n, "Background", g, "world");
  s.scene().background->shader = shader;
  s.scene().background->tag_update(&s.scene());
}

// A square in the plane z facing down (-z).
int AddSquareFacingDown(lumo_test::KernelScene &s, float z, float half, vlt::Shader *shader) {
  return s.AddMesh({F3(-half, -half, z), F3(half, -half, z), F3(half, half, z),
                    F3(-half, half, z)},
                   {0, 2, 1, 0, 3, 2}, shader);
}

vlt::Light *AddPointLamp(lumo_test::KernelScene &s, float3 co, float radius, float strength) {
  vlt::Light *light = vlt::create_node<vlt::Light>();
  light->type = vlt::LIGHT_POINT;
  light->shader = Emission(s, strength);
  light->co = co;
  light->size = radius;
  light->use_mis = true;
  s.scene().lights.push_back(light);
  return light;
}


// The state of a path that left a diffuse bounce (the bounce's own
// dimensions start at base).
BounceState AfterDiffuseBounce(int bounces, int base, int sample) {
  BounceState s;
  std::memset(&s, 0, sizeof(s));
  s.flags = vlt::RKF_REFLECT | vlt::RKF_DIFFUSE | vlt::RKF_AFTER_DIFFUSE;
  s.dimension_base = base;
  s.sample_index = sample;
  s.sample_count = 64;
  s.bounces = bounces;
  s.diffuse_bounces = bounces;
  s.smallest_bsdf_pdf = 0.3f;
  s.last_bsdf_pdf = 0.3f;
  s.volume_entries[0].shader = -1;
  return s;
}

float Sum(float3 v) { return v.x + v.y + v.z; }

// A scene, its context and one pixel of its film (every float starts at
// kUntouched, so a test sees what was written).
struct PathScene {
  PathScene() : sd(new ShadingPoint), light_sd(new ShadingPoint) {}
  ~PathScene() {
    if (kg) {
      std::free(kg->scratch.shadow_hits);
      std::free(kg->scratch.volume_steps[0]);
      std::free(kg->scratch.volume_steps[1]);
      std::memset(&kg->scratch, 0, sizeof(kg->scratch));
    }
  }
  // Returns the update's error, empty on success.
  std::string Update() {
    std::string error = s.Update();
    kg = &s.context();
    pixel.assign(size_t(kg->constants.film.pass_stride), kUntouched);
    return error;
  }
  float4 Camera(const KernelRay &ray, int sample = 0, k::SampleHash hash = 0x9e3779b9u) {
    return k::run_path_loop(kg, &hash, sample, &ray, pixel.data());
  }
  // A continued path; the accumulator and state are left for the test.
  void Continue(KernelRay ray, float3 throughput, int num_samples, k::SampleHash hash) {
    k::trace_indirect_path(kg, sd.get(), light_sd.get(), &hash, &ray, &throughput, num_samples,
                           &state, &L);
  }

  lumo_test::KernelScene s;
  vlt::KernelContext *kg = nullptr;
  std::vector<float> pixel;
  std::unique_ptr<ShadingPoint> sd, light_sd;
  BounceState state;
  RadianceAccumulator L;
};

TEST(PathPixelSetup, DrawsOnlyTheNumbersTheCameraUses) {
  struct Case {
    int sample;
    float aperture, shutter;
    bool draws;
  };
  const Case cases[] = {
      {0, 0.0f, -1.0f, false},
      {1, 0.0f, -1.0f, true},
      {0, 0.05f, -1.0f, true},
      {0, 0.0f, 1.0f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "sample " << c.sample << " aperture " << c.aperture
                                    << " shutter " << c.shutter);
    PathScene p;
    ASSERT_EQ(p.Update(), "");
    vlt::KernelContext *kg = p.kg;
    ASSERT_EQ(kg->constants.integrator.sampling_pattern, 0);
    kg->constants.cam.aperturesize = c.aperture;
    kg->constants.cam.shuttertime = c.shutter;
    // Any table serves as the shutter's: only whether a number is drawn
    // is looked at.
    kg->constants.cam.shutter_table_offset = kg->constants.film.filter_table_offset;
    k::SampleHash hash = 0;
    KernelRay ray;
    k::fetch_log = k::FetchLog();
    k::fetch_log.on = true;
    k::setup_pixel_sample(kg, 0x1234567u, c.sample, 2, 3, &hash, &ray);
    k::fetch_log.on = false;
    EXPECT_EQ(hash, 0x1234567u ^ uint32_t(kg->constants.integrator.seed));
    EXPECT_EQ(!k::fetch_log.dimensions.empty(), c.draws);
    if (!c.draws) {
      // The pixel centre, the lens centre and the middle of the shutter.
      KernelRay expected;
      k::generate_camera_ray(kg, 2, 3, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, &expected);
      EXPECT_EQ(ray.time, 0.5f);
      EXPECT_EQ(std::memcmp(&ray.P, &expected.P, sizeof(float3)), 0);
      EXPECT_EQ(std::memcmp(&ray.D, &expected.D, sizeof(float3)), 0);
      EXPECT_EQ(ray.t, expected.t);
    }
  }
}

TEST(PathSample, PanoramaPixelOutsideTheImageWritesOnlyAZeroCombined) {
  const int side = 8;
  PathScene p;
  vlt::Scene &scene = p.s.scene();
  vlt::Camera *cam = scene.camera;
  cam->type = vlt::CAMERA_PANORAMA;
  cam->panorama_type = vlt::PANORAMA_FISHEYE_EQUIDISTANT;
  cam->width = cam->full_width = side;
  cam->height = cam->full_height = side;
  cam->tag_update();
  vlt::Pass::add(vlt::PASS_DEPTH, scene.film->passes);
  vlt::Pass::add(vlt::PASS_NORMAL, scene.film->passes);
  scene.film->tag_update(&scene);
  SetBackground(p.s, F3(0.5f, 0.5f, 0.5f));
  ASSERT_EQ(p.Update(), "");
  const int stride = p.kg->constants.film.pass_stride;
  ASSERT_GT(stride, 4);
  std::vector<float> buffer(size_t(side * side * stride), kUntouched);
  std::vector<uint32_t> rng(size_t(side * side), 0u);
  // The corner lies outside the fisheye's circle, the centre inside.
  for (int sample = 0; sample < 2; sample++) {
    k::trace_sample(p.kg, buffer.data(), rng.data(), sample, 0, 0, 0, side);
    k::trace_sample(p.kg, buffer.data(), rng.data(), sample, 4, 4, 0, side);
  }
  const float *corner = buffer.data();
  for (int i = 0; i < stride; i++) {
    EXPECT_EQ(corner[i], i < 4 ? 0.0f : kUntouched) << "float " << i;
  }
  const float *centre = buffer.data() + size_t(4 + 4 * side) * stride;
  EXPECT_EQ(centre[3], 2.0f);
  EXPECT_NEAR(centre[0], 1.0f, 1e-6f);
}

TEST(PathSample, MissOfACameraRayAndTheFilmTransparency) {
  struct Case {
    bool transparent, background_pass;
    float rgb, alpha, background;
    bool evaluated;
  };
  const Case cases[] = {
      {false, false, 0.25f, 1.0f, kUntouched, true},
      {true, false, 0.0f, 0.0f, kUntouched, false},
      // The pass still gets the background; the combined pass does not.
      {true, true, 0.0f, 0.0f, 0.25f, true},
      {false, true, 0.25f, 1.0f, 0.25f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "transparent " << c.transparent << " pass "
                                    << c.background_pass);
    PathScene p;
    vlt::Scene &scene = p.s.scene();
    SetBackground(p.s, F3(0.25f, 0.25f, 0.25f));
    scene.background->transparent = c.transparent;
    if (c.background_pass) {
      vlt::Pass::add(vlt::PASS_BACKGROUND, scene.film->passes);
      scene.film->tag_update(&scene);
    }
    ASSERT_EQ(p.Update(), "");
    k::fetch_log = k::FetchLog();
    k::fetch_log.on = true;
    const float4 r = p.Camera(ray_scenes::MakeRay(F3(0, 0, 0), F3(0, 0, 1)));
    k::fetch_log.on = false;
    EXPECT_EQ(r.x, c.rgb);
    EXPECT_EQ(r.z, c.rgb);
    EXPECT_EQ(r.w, c.alpha);
    EXPECT_EQ(k::fetch_log.shader_reads > 0, c.evaluated);
    if (c.background_pass) {
      EXPECT_EQ(p.pixel[size_t(p.kg->constants.film.pass_background)], c.background);
    }
  }
}

TEST(PathSample, LampsSeenByTheCameraAreLeftToTheLampSampling) {
  // A lamp straight ahead of the camera ray, behind two clear sheets, or
  // in a mirror below the camera.
  struct Case {
    int sheets;
    bool mirror;
    bool lit;
  };
  const Case cases[] = {{0, false, false}, {2, false, false}, {0, true, true}, {2, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sheets << " sheets, mirror " << c.mirror);
    PathScene p;
    SetBackground(p.s, F3(0, 0, 0));
    AddPointLamp(p.s, F3(0, 0, 3), 0.5f, 10.0f);
    vlt::Shader *sheet = Transparent(p.s, 1.0f);
    for (int i = 0; i < c.sheets; i++) {
      p.s.AddSquare(0, 0, 1.0f + float(i), 1.0f, sheet);
    }
    if (c.mirror) {
      p.s.AddSquare(0, 0, -1.0f, 1.0f, Mirror(p.s));
    }
    ASSERT_EQ(p.Update(), "");
    ASSERT_EQ(p.kg->constants.integrator.lamp_mis_enabled, 1);
    const float4 r = p.Camera(ray_scenes::MakeRay(F3(0, 0, 0), F3(0, 0, c.mirror ? -1.0f : 1.0f)));
    if (c.lit) {
      EXPECT_GT(r.x, 0.0f);
    }
    else {
      EXPECT_EQ(r.x, 0.0f);
    }
    EXPECT_EQ(r.w, 1.0f);
  }
}

TEST(PathSample, HoldoutObjectEndsTheCameraPathBeforeItsPasses) {
  // An emissive square at z = 2 facing up; the camera at z = 5 looks at
  // it straight down, through a half-clear sheet at z = 3.5 or not, or up
  // into a mirror at z = 8 that shows it. The normal pass tells which hit
  // wrote the data passes: the square and the sheet face up, the mirror
  // down.
  struct Case {
    bool holdout, transparent, sheet, via_mirror;
    float rgb, alpha, normal_z;
  };
  const Case cases[] = {
      {false, false, false, false, 1.0f, 1.0f, 1.0f},
      {true, false, false, false, 0.0f, 1.0f, kUntouched},
      {true, true, false, false, 0.0f, 0.0f, kUntouched},
      // Transparent by the mean throughput that reaches the holdout.
      {true, true, true, false, 0.0f, 0.5f, 1.0f},
      // In a reflection the object is shaded like any other.
      {true, true, false, true, 1.0f, 1.0f, -1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "holdout " << c.holdout << " transparent "
                                    << c.transparent << " sheet " << c.sheet << " mirror "
                                    << c.via_mirror);
    PathScene p;
    vlt::Scene &scene = p.s.scene();
    SetBackground(p.s, F3(0, 0, 0));
    scene.background->transparent = c.transparent;
    vlt::Pass::add(vlt::PASS_NORMAL, scene.film->passes);
    scene.film->tag_update(&scene);
    const int square = p.s.AddSquare(0, 0, 2.0f, 1.0f, Emission(p.s, 1.0f));
    scene.objects[size_t(square)]->use_holdout = c.holdout;
    if (c.sheet) {
      p.s.AddSquare(0, 0, 3.5f, 1.0f, Transparent(p.s, 0.5f));
    }
    if (c.via_mirror) {
      AddSquareFacingDown(p.s, 8.0f, 1.0f, Mirror(p.s));
    }
    ASSERT_EQ(p.Update(), "");
    const float4 r = p.Camera(ray_scenes::MakeRay(F3(0, 0, 5), F3(0, 0, c.via_mirror ? 1.0f : -1.0f)));
    EXPECT_NEAR(r.x, c.rgb, 1e-6f);
    EXPECT_NEAR(r.y, c.rgb, 1e-6f);
    EXPECT_EQ(r.w, c.alpha);
    EXPECT_EQ(p.pixel[size_t(p.kg->constants.film.pass_normal) + 2], c.normal_z);
  }
}

TEST(PathGlossyFilter, RoughnessFloorFromTheSmallestPdf) {
  // filter_glossy is stored as its inverse, FLT_MAX for a setting of 0.
  struct Case {
    float stored, smallest_pdf, alpha, expected;
  };
  const Case cases[] = {
      {FLT_MAX, 0.36f, 0.1f, 0.1f},
      // Even a pdf of 0 does not floor with the filter off.
      {FLT_MAX, 0.0f, 0.1f, 0.1f},
      {1.0f, 0.36f, 0.1f, 0.4f},
      {1.0f, 0.36f, 0.6f, 0.6f},
      // A camera hit: the smallest pdf is still FLT_MAX.
      {1.0f, FLT_MAX, 0.1f, 0.1f},
      {2.0f, 0.5f, 0.1f, 0.1f},
  };
  lumo_test::KernelScene s;
  ASSERT_EQ(s.Update(), "");
  vlt::KernelContext *kg = &s.context();
  std::unique_ptr<ShadingPoint> sd(new ShadingPoint);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << " pdf " << c.smallest_pdf);
    std::memset(sd.get(), 0, sizeof(ShadingPoint));
    sd->N = sd->Ng = sd->I = F3(0, 0, 1);
    const int slot = k::bsdf_alloc(sd.get(), 0, F3(1, 1, 1));
    ASSERT_GE(slot, 0);
    vlt::ClosureRecord *sc = &sd->closures[slot];
    k::closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, c.alpha);
    k::closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, c.alpha);
    k::closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
    k::closure_set_param_float3(sc, MICROFACET_N_AT, sd->N);
    sc->type = vlt::CLOSURE_REFLECTION_GGX;
    kg->constants.integrator.filter_glossy = c.stored;
    BounceState state = AfterDiffuseBounce(1, 20, 0);
    state.smallest_bsdf_pdf = c.smallest_pdf;
    k::path_filter_glossy(kg, sd.get(), &state);
    EXPECT_FLOAT_EQ(k::closure_param_float(sc, MICROFACET_ALPHA_X_AT), c.expected);
    EXPECT_FLOAT_EQ(k::closure_param_float(sc, MICROFACET_ALPHA_Y_AT), c.expected);
  }
}

// A white Lambert floor at z = 0 under a uniform sky of 1, continued from
// a ray straight down from z = 1.
struct Floor : PathScene {
  explicit Floor(float albedo = 1.0f, float3 sky = F3(1, 1, 1)) {
    SetBackground(s, sky);
    s.AddSquare(0, 0, 0, 4.0f, Diffuse(s, albedo));
  }
};

TEST(PathIndirect, RouletteCountsTheBranchSamplesOfTheThroughput) {
  // Both keep the path with p 0.4 (0.05 x 8 and 0.4 x 1) and then see the
  // sky through the white floor: a survivor brings throughput / p.
  struct Case {
    int num_samples;
    float throughput, survivor;
  };
  const Case cases[] = {{8, 0.05f, 0.125f}, {1, 0.4f, 1.0f}};
  Floor f;
  ASSERT_EQ(f.Update(), "");
  vlt::IntegratorConstants &ic = f.kg->constants.integrator;
  ic.min_bounce = 1;
  ic.max_bounce = ic.max_diffuse_bounce = 100;
  std::vector<bool> survived[2];
  for (int i = 0; i < 2; i++) {
    const Case &c = cases[i];
    for (int sample = 0; sample < 16; sample++) {
      SCOPED_TRACE(testing::Message() << "num_samples " << c.num_samples << " sample " << sample);
      f.state = AfterDiffuseBounce(2, 32, sample);
      k::radiance_reset(&f.L, 0);
      f.Continue(ray_scenes::MakeRay(F3(0.1f, 0.2f, 1), F3(0, 0, -1)), F3(c.throughput, c.throughput, c.throughput),
                 c.num_samples, 0x2545f491u);
      const float got = f.L.primary.x;
      if (got != 0.0f) {
        EXPECT_NEAR(got, c.survivor, 1e-5f * c.survivor);
      }
      survived[i].push_back(got != 0.0f);
    }
  }
  // The same numbers against the same probability: the same survivors.
  EXPECT_EQ(survived[0], survived[1]);
  int n = 0;
  for (bool b : survived[0]) {
    n += b;
  }
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 16);
}

TEST(PathIndirect, LampTestSpansTheSegmentsSinceTheLastBounce) {
  // From a bounce at the origin straight up to a point lamp at z = 3; a
  // black ceiling at z = 4 ends the path. Through two clear sheets the
  // lamp is weighted by its distance from the bounce, as without them; a
  // lamp test from the last sheet would see it at distance 1.
  struct Result {
    float value, distance;
  };
  auto run = [](int sheets, float lamp_z) {
    PathScene p;
    SetBackground(p.s, F3(0, 0, 0));
    AddPointLamp(p.s, F3(0, 0, lamp_z), 0.25f, 10.0f);
    vlt::Shader *sheet = Transparent(p.s, 1.0f);
    for (int i = 0; i < sheets; i++) {
      p.s.AddSquare(0, 0, 1.0f + float(i), 1.0f, sheet);
    }
    AddSquareFacingDown(p.s, 4.0f, 1.0f, Diffuse(p.s, 0.0f));
    EXPECT_EQ(p.Update(), "");
    vlt::IntegratorConstants &ic = p.kg->constants.integrator;
    EXPECT_EQ(ic.lamp_mis_enabled, 1);
    // Transparent passes keep the weighting against the last bounce.
    ic.transparent_shadows = 1;
    ic.min_bounce = 2;
    p.state = AfterDiffuseBounce(1, 20, 3);
    p.state.last_bsdf_pdf = 4.0f;
    k::radiance_reset(&p.L, 0);
    p.Continue(ray_scenes::MakeRay(F3(0, 0, 0), F3(0, 0, 1)), F3(1, 1, 1), 1, 0x68e31da4u);
    return Result{p.L.primary.x, p.state.distance_since_bounce};
  };
  const Result open = run(0, 3.0f), sheets = run(2, 3.0f), near = run(0, 1.0f);
  EXPECT_GT(open.value, 0.0f);
  EXPECT_NEAR(sheets.value, open.value, 1e-4f * open.value);
  // The weight depends on the distance enough to tell the two apart.
  EXPECT_GT(near.value, 1.5f * open.value);
  // The sheets' hit distances add up to the ceiling's.
  EXPECT_NEAR(sheets.distance, 4.0f, 1e-4f);
  EXPECT_NEAR(open.distance, 4.0f, 1e-4f);
}

TEST(PathLoops, TransparentPassesMoveOnlyThePickAndRouletteDimensions) {
  // A slanted ray through a small half-clear sheet at z = 1 onto a mirror
  // floor, which sends it past the sheet out of the scene, with AO on. The
  // sheet keeps p 1; the floor draws its roulette (p 0.5) under the
  // transparent bounds. The floor's pick and roulette are 12 further on;
  // AO and the bounce stay at the bounce's first two dimensions.
  struct Case {
    bool camera;
    int base;
  };
  const Case cases[] = {{true, 8}, {false, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.camera ? "camera loop" : "continued path");
    PathScene p;
    SetBackground(p.s, F3(0, 0, 0));
    p.s.AddSquare(0, 0, 1.0f, 0.5f, Transparent(p.s, 0.5f));
    p.s.AddSquare(0, 0, 0, 4.0f, Mirror(p.s));
    ASSERT_EQ(p.Update(), "");
    vlt::IntegratorConstants &ic = p.kg->constants.integrator;
    ic.min_bounce = 1;
    ic.transparent_min_bounce = 0;
    ic.use_ambient_occlusion = 1;
    p.kg->constants.background.ao_distance = 0.5f;
    ASSERT_GE(ic.sobol_dimensions, c.base + 24);
    const int b = c.base;
    int survivors = 0;
    for (int sample = 0; sample < 8; sample++) {
      SCOPED_TRACE(testing::Message() << "sample " << sample);
      k::fetch_log = k::FetchLog();
      k::fetch_log.on = true;
      const KernelRay ray = ray_scenes::MakeRay(F3(-0.75f, 0, 2), F3(0.6f, 0, -0.8f));
      if (c.camera) {
        p.Camera(ray, sample);
      }
      else {
        p.state = AfterDiffuseBounce(1, b, sample);
        k::radiance_reset(&p.L, 0);
        p.Continue(ray, F3(1, 1, 1), 1, 0x9e3779b9u);
      }
      k::fetch_log.on = false;
      const std::vector<int> &d = k::fetch_log.dimensions;
      auto at = [&](int dim) { return std::find(d.begin(), d.end(), dim); };
      // The sheet's pick, then the floor's pick and roulette.
      ASSERT_NE(at(b + 2), d.end());
      ASSERT_NE(at(b + 14), d.end());
      ASSERT_NE(at(b + 19), d.end());
      EXPECT_LT(at(b + 2), at(b + 14));
      EXPECT_EQ(at(b + 7), d.end());
      // Nothing moves the direction numbers.
      EXPECT_EQ(at(b + 12), d.end());
      EXPECT_EQ(at(b + 13), d.end());
      // A survivor's AO ray and bounce come after the roulette.
      const auto after = at(b + 19) + 1;
      if (after != d.end()) {
        survivors++;
        EXPECT_EQ(std::count(after, d.end(), b), 2);
        EXPECT_EQ(std::count(after, d.end(), b + 1), 2);
      }
    }
    EXPECT_GT(survivors, 0);
  }
}

TEST(PathIndirect, OcclusionColourJoinsTheLightButNeverTheAoPass) {
  // An unblocked AO ray at the floor (albedo 0.5, AO factor 0.5) brings
  // 0.25 by the bounce's class; the sky is black.
  struct Case {
    int bounces;
    bool split;
  };
  const Case cases[] = {{0, true}, {1, true}, {3, true}, {0, false}, {2, false}};
  Floor f(0.5f, F3(0, 0, 0));
  f.s.scene().background->use_ao = true;
  f.s.scene().background->ao_factor = 0.5f;
  f.s.scene().background->ao_distance = 0.5f;
  f.s.scene().background->tag_update(&f.s.scene());
  ASSERT_EQ(f.Update(), "");
  ASSERT_EQ(f.kg->constants.integrator.use_ambient_occlusion, 1);
  f.kg->constants.integrator.min_bounce = 10;
  f.kg->constants.integrator.max_bounce = f.kg->constants.integrator.max_diffuse_bounce = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "bounces " << c.bounces << " split " << c.split);
    f.state = AfterDiffuseBounce(c.bounces, 20, 1);
    // The kernel resets its accumulator from the film's flag, and the
    // closures' sums follow the same flag: they must agree.
    f.kg->constants.film.use_light_pass = c.split ? 1 : 0;
    k::radiance_reset(&f.L, c.split ? 1 : 0);
    f.Continue(ray_scenes::MakeRay(F3(0.1f, 0.2f, 1), F3(0, 0, -1)), F3(1, 1, 1), 1, 0x51ed270bu);
    EXPECT_EQ(Sum(f.L.occlusion), 0.0f);
    const float3 expected = F3(0.25f, 0.25f, 0.25f);
    const float3 got = !c.split        ? f.L.primary
                       : c.bounces == 0 ? f.L.class_direct[k::LIGHT_DIFFUSE]
                                        : f.L.late_light;
    EXPECT_EQ(got.x, expected.x);
    EXPECT_EQ(got.z, expected.z);
  }
}

}  // namespace

// Closed-form scenes rendered and baked through the session and the bake
// manager on the CPU device, checked against the spread of their samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "common/program.h"
#include "common/session_render.h"
#include "device/device_cpu.h"
#include "render/background.h"
#include "render/bake.h"
#include "render/buffers.h"
#include "render/camera.h"
#include "render/curves.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "util/task.h"

namespace {

using vlt::float3;
using vlt::make_float3;

const int kSide = lumo_test::SessionRender::kSide;

// Lambert of the given albedo, plus emission when it is not zero.
vlt::Shader *Material(vlt::Scene *scene, float albedo, float emission) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = make_float3(albedo, albedo, albedo);
  vlt::ShaderOutput *out = diffuse->output("BSDF");
  if (emission > 0.0f) {
    vlt::EmissionNode *e = g->create_node<vlt::EmissionNode>();
    e->color = make_float3(1.0f, 1.0f, 1.0f);
    e->strength = emission;
    vlt::AddClosureNode *add = g->create_node<vlt::AddClosureNode>();
    g->connect(out, add->input("Closure1"));
    g->connect(e->output("Emission"), add->input("Closure2"));
    out = add->output("Closure");
  }
  g->connect(out, g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "material");
}

// A uniform background of radiance L; with importance, a background light
// samples it too.
void UniformBackground(vlt::Scene *scene, float3 L, bool importance) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::BackgroundNode *b = g->create_node<vlt::BackgroundNode>();
  b->color = L;
  b->strength = 1.0f;
  g->connect(b->output("Background"), g->output()->input("Surface"));
  vlt::Shader *shader = lumo_test::AddShaderTo(scene, g, "sky");
  scene->background->shader = shader;
  scene->background->tag_update(scene);
  if (importance) {
    vlt::Light *light = vlt::create_node<vlt::Light>();
    light->type = vlt::LIGHT_BACKGROUND;
    light->shader = shader;
    light->map_resolution = 4;
    scene->lights.push_back(light);
  }
}

using Render = lumo_test::SessionRender;
using lumo_test::Estimate;
using lumo_test::ExpectWithin3Sigma;
using lumo_test::OverPixels;

// A camera inside a closed cube of emissive diffuse walls: emission plus
// D + 1 orders of scattering, each half the one before.
void EmissiveCube(vlt::Scene *scene, int diffuse_bounces, bool light_passes) {
  vlt::Shader *walls = Material(scene, 0.5f, 1.0f);
  lumo_test::AddBoxTo(scene, make_float3(0, 0, 0), 1.0f, walls);
  vlt::Integrator *integrator = scene->integrator;
  integrator->max_bounce = 1000;
  integrator->max_diffuse_bounce = diffuse_bounces;
  integrator->tag_update(scene);
  if (light_passes) {
    vlt::Pass::add(vlt::PASS_DIFFUSE_DIRECT, scene->film->passes);
    scene->film->tag_update(scene);
  }
}

TEST(IntegratorRender, EmissiveCubeSumsItsScatteringOrders) {
  struct Case {
    int D;
    bool light_passes;
    double expected;
  };
  const Case cases[] = {{0, false, 1.5}, {4, false, 1.96875}, {64, false, 2.0},
                        {4, true, 1.96875}, {64, true, 2.0}};
  for (const Case &c : cases) {
    // Quasi-random samples of neighbouring pixels are not independent:
    // enough of them keep the spread over pixels an honest error.
    Render r(512, 8, [&](vlt::Scene *s) { EmissiveCube(s, c.D, c.light_passes); });
    for (int ch = 0; ch < 3; ch++) {
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, ch), c.expected,
                         "D " + std::to_string(c.D) + (c.light_passes ? " passes" : ""));
    }
    EXPECT_EQ(r.Mean(3, 3, 3), 1.0f);
  }
}

// The branched method with every light or one, and one or four branches
// per closure class.
struct Method {
  bool branched;
  bool all_lights;
  int class_samples;
};

std::string Describe(const Method &m) {
  if (!m.branched) {
    return "path";
  }
  return std::string("branched, ") + (m.all_lights ? "all lights" : "one light") + ", " +
         std::to_string(m.class_samples) + " per class";
}

void SetMethod(vlt::Scene *scene, const Method &m) {
  vlt::Integrator *integrator = scene->integrator;
  if (m.branched) {
    integrator->method = vlt::Integrator::BRANCHED_PATH;
  }
  integrator->sample_all_lights_direct = m.all_lights;
  integrator->sample_all_lights_indirect = m.all_lights;
  integrator->diffuse_samples = m.class_samples;
  integrator->glossy_samples = m.class_samples;
  integrator->transmission_samples = m.class_samples;
  integrator->tag_update(scene);
}

const Method kMethods[] = {{false, true, 1},
                           {true, true, 1},
                           {true, false, 1},
                           {true, true, 4},
                           {true, false, 4}};

// Branched samples carry class_samples branches each: fewer of them give
// as many paths.
int SamplesFor(const Method &m, int path_samples) {
  return m.branched ? path_samples / m.class_samples : path_samples;
}

TEST(IntegratorRender, BranchedEmissiveCubeSumsTheSameOrders) {
  for (const Method &m : kMethods) {
    for (int D : {0, 1, 4}) {
      double expected = 0, term = 1;
      for (int k = 0; k <= D + 1; k++, term *= 0.5) {
        expected += term;
      }
      Render r(SamplesFor(m, 512), 8, [&](vlt::Scene *s) {
        EmissiveCube(s, D, false);
        SetMethod(s, m);
      });
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, 0), expected,
                         Describe(m) + ", D " + std::to_string(D));
      EXPECT_EQ(r.Mean(3, 3, 3), 1.0f) << Describe(m);
    }
  }
}

// White walls of half diffuse, half translucent reflection: light leaves
// through the walls to the sky and comes back the same way.
vlt::Shader *DiffuseTranslucent(vlt::Scene *scene) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = make_float3(1, 1, 1);
  vlt::TranslucentBsdfNode *translucent = g->create_node<vlt::TranslucentBsdfNode>();
  translucent->color = make_float3(1, 1, 1);
  vlt::MixClosureNode *mix = g->create_node<vlt::MixClosureNode>();
  mix->fac = 0.5f;
  g->connect(diffuse->output("BSDF"), mix->input("Closure1"));
  g->connect(translucent->output("BSDF"), mix->input("Closure2"));
  g->connect(mix->output("Closure"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "diffuse translucent");
}

void SkyCube(vlt::Scene *scene, float3 L, bool map) {
  UniformBackground(scene, L, map);
  lumo_test::AddBoxTo(scene, make_float3(0, 0, 0), 1.0f, DiffuseTranslucent(scene));
  vlt::Integrator *integrator = scene->integrator;
  integrator->max_bounce = 64;
  integrator->max_diffuse_bounce = 64;
  integrator->max_transmission_bounce = 64;
  integrator->tag_update(scene);
}

// Light sampling of a mapped sky and the walls' bounces must share their
// MIS weights; with one pdf for the light and another for the bounce the
// walls come out dark.
TEST(IntegratorRender, DiffuseTranslucentCubeInASkyShowsTheSky) {
  const float3 L = make_float3(1.0f, 0.5f, 0.25f);
  for (const Method &m : kMethods) {
    Render r(SamplesFor(m, 64), 8, [&](vlt::Scene *s) {
      SkyCube(s, L, true);
      SetMethod(s, m);
    });
    for (int ch = 0; ch < 3; ch++) {
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, ch), (&L.x)[ch], Describe(m));
    }
  }
  // Without one class the camera hits keep only the other's half; the
  // continued paths still bounce both ways.
  for (int skipped = 0; skipped < 2; skipped++) {
    Render r(16, 8, [&](vlt::Scene *s) {
      SkyCube(s, L, false);
      SetMethod(s, {true, true, 2});
      (skipped ? s->integrator->transmission_samples : s->integrator->diffuse_samples) = 0;
    });
    for (int ch = 0; ch < 3; ch++) {
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, ch), 0.5 * (&L.x)[ch],
                         skipped ? "no transmission branches" : "no diffuse branches");
    }
  }
}

// A square of the given half size at depth z, facing the camera.
int Wall(vlt::Scene *scene, float z, float half, vlt::Shader *shader) {
  return lumo_test::AddMeshTo(scene,
                              {make_float3(-half, -half, z), make_float3(-half, half, z),
                               make_float3(half, half, z), make_float3(half, -half, z)},
                              {0, 1, 2, 0, 2, 3}, shader);
}

vlt::Shader *Transparent(vlt::Scene *scene) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::TransparentBsdfNode *t = g->create_node<vlt::TransparentBsdfNode>();
  t->color = make_float3(1, 1, 1);
  g->connect(t->output("BSDF"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "transparent");
}

// A volume without a surface that absorbs nothing: white absorption.
vlt::Shader *VolumeOnly(vlt::Scene *scene) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::AbsorptionVolumeNode *v = g->create_node<vlt::AbsorptionVolumeNode>();
  v->color = make_float3(1, 1, 1);
  g->connect(v->output("Volume"), g->output()->input("Volume"));
  return lumo_test::AddShaderTo(scene, g, "volume");
}

// Where the branched camera ray stops: an emissive wall (E = 2) at depth
// 10 behind what each case puts in front, under a sky of 0.25.
TEST(IntegratorRender, BranchedCameraRayPassesOnlyThroughTransparency) {
  const float E = 2.0f, sky = 0.25f;
  struct Case {
    const char *what;
    std::function<void(vlt::Scene *)> front;
    float rgb, alpha;
  };
  auto planes = [](int count, int max_bounce) {
    return [=](vlt::Scene *s) {
      vlt::Shader *t = Transparent(s);
      for (int i = 0; i < count; i++) {
        Wall(s, 2.0f + float(i), 50.0f, t);
      }
      s->integrator->transparent_min_bounce = max_bounce;
      s->integrator->transparent_max_bounce = max_bounce;
      s->integrator->tag_update(s);
    };
  };
  const Case cases[] = {
      {"nothing in front", [](vlt::Scene *) {}, E, 1.0f},
      {"a clip length of 0 makes no ray",
       [](vlt::Scene *s) {
         s->camera->farclip = s->camera->nearclip;
         s->camera->tag_update();
       },
       0.0f, 0.0f},
      {"M = 2 lets 3 planes pass", planes(3, 2), E, 1.0f},
      {"M = 2 stops at the fourth", planes(4, 2), 0.0f, 1.0f},
      {"an opaque black plane ends the ray",
       [](vlt::Scene *s) { Wall(s, 5.0f, 50.0f, Material(s, 0.0f, 0.0f)); }, 0.0f, 1.0f},
      {"a volume-only box is passed",
       [](vlt::Scene *s) { lumo_test::AddBoxTo(s, make_float3(0, 0, 5), 2.0f, VolumeOnly(s)); },
       E, 1.0f},
      {"a holdout object ends the sample",
       [](vlt::Scene *s) {
         int o = Wall(s, 5.0f, 50.0f, Material(s, 1.0f, 0.0f));
         s->objects[size_t(o)]->use_holdout = true;
       },
       0.0f, 1.0f},
      {"a holdout object with a transparent film",
       [](vlt::Scene *s) {
         int o = Wall(s, 5.0f, 50.0f, Material(s, 1.0f, 0.0f));
         s->objects[size_t(o)]->use_holdout = true;
         s->background->transparent = true;
         s->background->tag_update(s);
       },
       0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    Render r(4, 2, [&](vlt::Scene *s) {
      UniformBackground(s, make_float3(sky, sky, sky), false);
      Wall(s, 10.0f, 50.0f, Material(s, 0.0f, E));
      c.front(s);
      SetMethod(s, {true, true, 1});
    });
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_NEAR(r.Mean(3, 3, ch), c.rgb, 1e-5f) << c.what;
    }
    EXPECT_EQ(r.Mean(3, 3, 3), c.alpha) << c.what;
  }
}

// A camera ray that leaves the scene under a transparent film: alpha 0, no
// sky in the combined colour; the background pass alone receives it.
TEST(IntegratorRender, BranchedMissOnATransparentFilm) {
  const float3 L = make_float3(0.5f, 0.25f, 2.0f);
  for (bool pass : {false, true}) {
    Render r(2, 2, [&](vlt::Scene *s) {
      UniformBackground(s, L, false);
      // Behind the camera, so that the hierarchy is not empty.
      Wall(s, -10.0f, 1.0f, Material(s, 0.5f, 0.0f));
      s->background->transparent = true;
      s->background->tag_update(s);
      if (pass) {
        vlt::Pass::add(vlt::PASS_BACKGROUND, s->film->passes);
        s->film->tag_update(s);
      }
      SetMethod(s, {true, true, 1});
    });
    for (int c = 0; c < 4; c++) {
      EXPECT_EQ(r.Mean(2, 5, c), 0.0f) << c;
    }
    if (pass) {
      vlt::RenderBuffers *b = r.session->buffers;
      const int offset = r.session->scene->dscene.data.film.pass_background;
      const float *p = b->buffer.host() + size_t(2 + 5 * kSide) * b->params.get_passes_size();
      for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(p[offset + c] / 2.0f, (&L.x)[c], 1e-6f) << c;
      }
    }
  }
}

TEST(IntegratorRender, DiffuseSphereUnderAUniformSky) {
  const float3 L = make_float3(0.8f, 0.4f, 0.2f);
  for (float albedo : {1.0f, 0.5f}) {
    Render r(16, 4, [&](vlt::Scene *s) {
      UniformBackground(s, L, false);
      lumo_test::AddSphereTo(s, make_float3(0, 0, 3), 1.0f, 24, Material(s, albedo, 0.0f));
    });
    // The centre sees the sphere, a corner the sky; a convex surface
    // reflects the sky alone.
    for (int ch = 0; ch < 3; ch++) {
      const double sky = (&L.x)[ch];
      ExpectWithin3Sigma(OverPixels(r, 3, 3, 5, 5, ch), albedo * sky, "sphere");
      ExpectWithin3Sigma(OverPixels(r, 0, 0, 2, 2, ch), sky, "sky");
    }
  }
}

TEST(IntegratorRender, SameBitsForEveryThreadCountOrderAndBuild) {
  for (bool branched : {false, true}) {
  auto build = [&](vlt::Scene *s) {
    EmissiveCube(s, 4, false);
    if (branched) {
      SetMethod(s, {true, true, 2});
    }
  };
  std::vector<float> first;
  for (int threads : {1, 2, 8}) {
    for (int order = vlt::TILE_ORDER_CENTER; order <= vlt::TILE_ORDER_HILBERT_SPIRAL; order++) {
      for (int isa = 0; isa < vlt::KERNEL_ISA_COUNT; isa++) {
        if (!vlt::kernel_isa_runs_here(vlt::KernelIsa(isa))) {
          continue;
        }
        Render r(4, threads, build, vlt::TileOrder(order), isa);
        const std::vector<float> floats = r.Floats();
        if (first.empty()) {
          first = floats;
        }
        ASSERT_EQ(floats, first) << (branched ? "branched, " : "path, ") << threads
                                 << " threads, order " << order << ", isa " << isa;
      }
    }
  }
  }
}

// Two crossing layers of strands of the given albedo under a sky of 1,
// thin enough to be widened and thinned at this resolution.
void StrandLayers(vlt::Scene *s, int primitive, float albedo) {
  UniformBackground(s, make_float3(1, 1, 1), true);
  std::vector<lumo_test::CurveStrand> strands;
  for (int i = 0; i < 40; i++) {
    const float x = -1.0f + 0.05f * float(i);
    lumo_test::CurveStrand a, b;
    for (int k = 0; k < 5; k++) {
      const float t = -1.0f + 0.5f * float(k);
      a.keys.push_back(vlt::make_float4(x + 0.1f * t * t, t, 3.0f + 0.2f * t, 0.012f));
      b.keys.push_back(vlt::make_float4(t, x, 3.3f - 0.1f * t * t, 0.02f - 0.002f * float(k)));
    }
    strands.push_back(a);
    strands.push_back(b);
  }
  lumo_test::AddCurvesTo(s, strands, Material(s, albedo, 0.0f));
  s->curve_system_manager->primitive = primitive;
  s->curve_system_manager->minimum_width = 1.0f;
  s->curve_system_manager->maximum_width = 0.05f;
  s->curve_system_manager->tag_update(s);
  s->integrator->max_bounce = 1000;
  s->integrator->max_diffuse_bounce = 1000;
  s->integrator->tag_update(s);
}

// Every pixel sees 1, strand or sky, whatever the widening and thinning of
// thin strands do.
TEST(IntegratorRender, WhiteStrandsUnderAUniformSkyGiveOne) {
  for (const int primitive : {1, 2, 3}) {
    for (const float albedo : {1.0f, 0.0f}) {
      Render r(64, 4, [&](vlt::Scene *s) { StrandLayers(s, primitive, albedo); });
      if (albedo == 0.0f) {
        // Black strands show how much of the image they cover.
        EXPECT_LT(OverPixels(r, 0, 0, kSide, kSide, 0).mean, 0.8) << "shape " << primitive;
        continue;
      }
      for (int ch = 0; ch < 3; ch++) {
        const Estimate all = OverPixels(r, 0, 0, kSide, kSide, ch);
        ExpectWithin3Sigma(all, 1.0, "strands " + std::to_string(primitive));
        // A pixel's own spread is about that of the whole image times kSide.
        const double pixel_sigma = all.sigma * kSide;
        for (int y = 0; y < kSide; y++) {
          for (int x = 0; x < kSide; x++) {
            EXPECT_LE(std::fabs(r.Mean(x, y, ch) - 1.0), 6.0 * pixel_sigma + 1e-5)
                << "pixel " << x << " " << y << " shape " << primitive;
          }
        }
      }
    }
  }
}

TEST(IntegratorRender, StrandsGiveTheSameBitsForEveryThreadCountAndBuild) {
  for (const int primitive : {1, 2, 3}) {
    std::vector<float> first;
    for (int threads : {1, 3}) {
      for (int isa = 0; isa < vlt::KERNEL_ISA_COUNT; isa++) {
        if (!vlt::kernel_isa_runs_here(vlt::KernelIsa(isa))) {
          continue;
        }
        Render r(4, threads, [&](vlt::Scene *s) { StrandLayers(s, primitive, 0.7f); },
                 vlt::TILE_ORDER_CENTER, isa);
        const std::vector<float> floats = r.Floats();
        if (first.empty()) {
          first = floats;
        }
        ASSERT_EQ(floats, first) << "shape " << primitive << ", " << threads << " threads, isa " << isa;
      }
    }
  }
}

// A bake of kind 11, filter 507, over texels of an up-facing plane.
struct PlaneBake {
  PlaneBake(float albedo, float3 L, bool importance, bool light_passes, int samples,
            float emission = 0.0f) {
    vlt::TaskScheduler::init(4);
    vlt::register_node_types();
    device.reset(static_cast<vlt::CPUDevice *>(vlt::Device::create(info, stats, true)));
    scene.reset(new vlt::Scene(vlt::SceneParams(), info));
    UniformBackground(scene.get(), L, importance);
    lumo_test::AddMeshTo(scene.get(),
                         {make_float3(-1, -1, 0), make_float3(1, -1, 0), make_float3(1, 1, 0),
                          make_float3(-1, 1, 0)},
                         {0, 1, 2, 0, 2, 3}, Material(scene.get(), albedo, emission));
    if (light_passes) {
      vlt::Pass::add(vlt::PASS_DIFFUSE_DIRECT, scene->film->passes);
    }
    scene->integrator->aa_samples = samples;
    scene->device_update(device.get(), progress);
  }
  // Any scene whose first mesh is the baked plane above.
  PlaneBake(const std::function<void(vlt::Scene *)> &build, int samples) {
    vlt::TaskScheduler::init(4);
    vlt::register_node_types();
    device.reset(static_cast<vlt::CPUDevice *>(vlt::Device::create(info, stats, true)));
    scene.reset(new vlt::Scene(vlt::SceneParams(), info));
    build(scene.get());
    scene->integrator->aa_samples = samples;
    scene->device_update(device.get(), progress);
  }
  ~PlaneBake() {
    scene.reset();
    device.reset();
    vlt::TaskScheduler::exit();
  }
  // Texels at the given points of the plane's first triangle, whose
  // corners are (-1, -1), (1, -1) and (1, 1): y <= x.
  void BakeAt(const std::vector<vlt::float2> &points, std::vector<vlt::float4> *mean,
              std::vector<vlt::float4> *variance, int kind = 11, int filter = 507) {
    delete previous_data;
    const size_t n = points.size();
    vlt::BakeData *data = scene->bake_manager->init(0, 0, n);
    previous_data = data;
    for (size_t i = 0; i < n; i++) {
      const float u = 0.5f * (1.0f - points[i].x);
      const float v = 0.5f * (points[i].x - points[i].y);
      data->set(i, 0, vlt::make_float2(u, v), 0, 0, 0, 0);
    }
    mean->assign(n, vlt::make_float4(0, 0, 0, 0));
    variance->assign(n, vlt::make_float4(0, 0, 0, 0));
    EXPECT_TRUE(scene->bake_manager->bake(device.get(), &scene->dscene, scene.get(), progress,
                                          kind, filter, data, mean->data(), variance->data()));
  }
  void Bake(int n, std::vector<vlt::float4> *mean, std::vector<vlt::float4> *variance,
            int kind = 11, int filter = 507) {
    // The caller deletes the previous bake data; the manager deletes the last.
    delete previous_data;
    vlt::BakeData *data = scene->bake_manager->init(0, 0, size_t(n));
    previous_data = data;
    for (int i = 0; i < n; i++) {
      const float u = 0.1f + 0.8f * float(i) / float(n);
      data->set(size_t(i), i % 2, vlt::make_float2(u, 0.5f * (1.0f - u)), 0, 0, 0, 0);
    }
    mean->assign(size_t(n), vlt::make_float4(0, 0, 0, 0));
    variance->assign(size_t(n), vlt::make_float4(0, 0, 0, 0));
    EXPECT_TRUE(scene->bake_manager->bake(device.get(), &scene->dscene, scene.get(), progress,
                                          kind, filter, data, mean->data(), variance->data()));
  }

  vlt::DeviceInfo info;
  vlt::Stats stats;
  vlt::Progress progress;
  vlt::BakeData *previous_data = nullptr;
  std::unique_ptr<vlt::CPUDevice> device;
  std::unique_ptr<vlt::Scene> scene;
};

TEST(IntegratorRender, BakedPlaneUnderAUniformSkyReflectsIt) {
  const float3 L = make_float3(1.0f, 0.5f, 0.25f);
  const float albedo = 0.5f;
  for (bool importance : {false, true}) {
    for (bool light_passes : {false, true}) {
      PlaneBake bake(albedo, L, importance, light_passes, 64);
      std::vector<vlt::float4> mean, variance;
      bake.Bake(16, &mean, &variance);
      // Pooled over the texels: their means are independent estimates.
      for (int ch = 0; ch < 3; ch++) {
        double sum = 0, var = 0;
        for (size_t i = 0; i < mean.size(); i++) {
          sum += (&mean[i].x)[ch];
          var += (&variance[i].x)[ch];
        }
        const double n = double(mean.size());
        const Estimate e = {sum / n, std::sqrt(var) / n};
        ExpectWithin3Sigma(e, albedo * (&L.x)[ch],
                           std::string(importance ? "map" : "no map") +
                               (light_passes ? ", passes" : ""));
      }
    }
  }
}

TEST(IntegratorRender, BakeKindsReadTheirSums) {
  // An emissive plane (E = 0.25) of albedo 0.5 under the sky (1, 0.5,
  // 0.25), light passes on; without a sky light every sample is exact.
  const float3 L = make_float3(1.0f, 0.5f, 0.25f);
  const float rho = 0.5f, E = 0.25f;
  struct Case {
    int kind, filter;
    float3 value;
  };
  const float3 reflected = make_float3(rho * L.x, rho * L.y, rho * L.z);
  const Case cases[] = {
      {11, 507, make_float3(reflected.x + E, reflected.y + E, reflected.z + E)},
      {11, 0x9, reflected},
      {11, 0x80, make_float3(E, E, E)},
      // The AO step runs, but no component is asked for.
      {11, 0x104, make_float3(0, 0, 0)},
      {10, 0x100, make_float3(1, 1, 1)},
      {13, 0x4, make_float3(rho, rho, rho)},
      {13, 0x5, reflected},
      {13, 0x1, L},
  };
  PlaneBake bake(rho, L, false, true, 4, E);
  for (const Case &c : cases) {
    std::vector<vlt::float4> mean, variance;
    bake.Bake(4, &mean, &variance, c.kind, c.filter);
    for (size_t i = 0; i < mean.size(); i++) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << " filter " << c.filter);
      EXPECT_NEAR(mean[i].x, c.value.x, 1e-5f);
      EXPECT_NEAR(mean[i].y, c.value.y, 1e-5f);
      EXPECT_NEAR(mean[i].z, c.value.z, 1e-5f);
    }
  }
  // The same hash and sample give the same bits.
  std::vector<vlt::float4> a, b, va, vb;
  PlaneBake sky(rho, L, true, true, 8);
  sky.Bake(6, &a, &va);
  sky.Bake(6, &b, &vb);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(a[i])), 0) << i;
  }
}

// The mean of texels [begin, end) and its standard error from their spread.
Estimate OverTexels(const std::vector<vlt::float4> &mean, size_t begin, size_t end) {
  double sum = 0, sq = 0;
  const double n = double(end - begin);
  for (size_t i = begin; i < end; i++) {
    sum += mean[i].x;
  }
  for (size_t i = begin; i < end; i++) {
    sq += (mean[i].x - sum / n) * (mean[i].x - sum / n);
  }
  return {sum / n, std::sqrt(sq / (n - 1) / n)};
}

vlt::Shader *Emitter(vlt::Scene *scene, float strength) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::EmissionNode *e = g->create_node<vlt::EmissionNode>();
  e->color = make_float3(1, 1, 1);
  e->strength = strength;
  g->connect(e->output("Emission"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "emitter");
}

// An emissive quad whose right edge moves 16 pixels across the 8-pixel
// frame during the shutter: each column receives the quad's radiance for
// the share of the shutter the edge spends past its centre, a linear ramp
// of slope 1/16 per pixel.
TEST(IntegratorRender, MovingQuadGivesALinearCoverageRamp) {
  const float Le = 2.0f;
  const float d = 1.0f;
  const int samples = 64;
  Render r(samples, 2, [&](vlt::Scene *s) {
    const int quad = lumo_test::AddMeshTo(s,
                                          {make_float3(-30, -5, 1), make_float3(-30, 5, 1),
                                           make_float3(0, 5, 1), make_float3(0, -5, 1)},
                                          {0, 1, 2, 0, 2, 3}, Emitter(s, Le));
    vlt::Object *ob = s->objects[size_t(quad)];
    ob->motion.pre = vlt::transform_translate(-d, 0, 0);
    ob->motion.mid = vlt::transform_identity();
    ob->motion.post = vlt::transform_translate(d, 0, 0);
    ob->use_motion = true;
    // The edge moves 2 d at depth 1, twice the frame's width there.
    s->camera->fov = 2.0f * std::atan(d / 4.0f);
    s->camera->tag_update();
    lumo_test::UseMotionBlurIn(s, 1.0f);
    s->integrator->max_bounce = 0;
    s->integrator->tag_update(s);
  });
  // Where the camera puts the edge at the shutter's open and close, and
  // on which side of it the quad lies.
  const vlt::Transform &w2r = r.session->scene->camera->world_to_raster;
  const double r0 = vlt::transform_perspective(w2r, make_float3(-d, 0, 1)).x;
  const double r1 = vlt::transform_perspective(w2r, make_float3(d, 0, 1)).x;
  const double inside = vlt::transform_perspective(w2r, make_float3(-1, 0, 1)).x;
  ASSERT_NEAR(std::fabs(r1 - r0), 16.0, 1e-3);
  const double side = inside < 0.5 * (r0 + r1) ? -1.0 : 1.0;
  for (int x = 0; x < kSide; x++) {
    // The share of t in [0, 1] with the column's centre on the quad's side
    // of r0 + (r1 - r0) t.
    const double t_cross = (x + 0.5 - r0) / (r1 - r0);
    const bool covered_before = side * (x + 0.5 - r0) > 0;
    const double share = covered_before ? t_cross : 1.0 - t_cross;
    // Each sample sees Le or nothing: the spread of the column's 8 pixel
    // means is itself uncertain, so the binomial spread bounds it below.
    Estimate e = OverPixels(r, x, 0, x + 1, kSide, 0);
    e.sigma = std::max(e.sigma, Le * std::sqrt(share * (1.0 - share) / (kSide * samples)));
    ExpectWithin3Sigma(e, Le * share, "column " + std::to_string(x));
  }
}

// A white floor baked under an emissive unit square at height 1 (its
// centre receives Le times the form factor 0.239456) and under a point
// lamp at height H (S / (4 pi^2 H^2) (H^2 / (H^2 + x^2))^(3/2) at x).
TEST(IntegratorRender, BakedWhiteFloorUnderASquareAndALamp) {
  const float Le = 3.0f, S = 20.0f, H = 1.5f;
  const double kPi = 3.14159265358979323846;
  const int samples = 256;
  for (const Method &m : kMethods) {
    for (bool lamp : {false, true}) {
      PlaneBake bake(
          [&](vlt::Scene *s) {
            lumo_test::AddMeshTo(s,
                                 {make_float3(-1, -1, 0), make_float3(1, -1, 0),
                                  make_float3(1, 1, 0), make_float3(-1, 1, 0)},
                                 {0, 1, 2, 0, 2, 3}, Material(s, 1.0f, 0.0f));
            if (lamp) {
              vlt::Light *light = vlt::create_node<vlt::Light>();
              light->type = vlt::LIGHT_POINT;
              light->co = make_float3(0, 0, H);
              light->size = 0.0f;
              light->shader = Emitter(s, S);
              s->lights.push_back(light);
            }
            else {
              // Facing the floor.
              lumo_test::AddMeshTo(s,
                                   {make_float3(-0.5f, -0.5f, 1), make_float3(-0.5f, 0.5f, 1),
                                    make_float3(0.5f, 0.5f, 1), make_float3(0.5f, -0.5f, 1)},
                                   {0, 1, 2, 0, 2, 3}, Emitter(s, Le));
            }
            s->integrator->max_bounce = 0;
            s->integrator->tag_update(s);
            SetMethod(s, m);
          },
          SamplesFor(m, samples));
      const std::vector<float> xs = lamp ? std::vector<float>{0.0f, 0.4f, 0.8f}
                                         : std::vector<float>{0.0f};
      // Texels at one point draw on their own hashes: the spread of their
      // means is an honest error, which one texel's quasi-random samples
      // do not give.
      const int kTexels = 16;
      std::vector<vlt::float2> points;
      for (float x : xs) {
        for (int t = 0; t < kTexels; t++) {
          points.push_back(vlt::make_float2(x, 0.0f));
        }
      }
      std::vector<vlt::float4> mean, variance;
      bake.BakeAt(points, &mean, &variance);
      for (size_t i = 0; i < xs.size(); i++) {
        const double x = xs[i];
        const double expected =
            lamp ? S / (4 * kPi * kPi * H * H) * std::pow(H * H / (H * H + x * x), 1.5)
                 : Le * 0.239456;
        ExpectWithin3Sigma(OverTexels(mean, i * kTexels, (i + 1) * kTexels), expected,
                           Describe(m) + (lamp ? ", lamp at x " + std::to_string(x) : ", square"));
      }
    }
  }
}

// The branched bake point casts ao_samples rays of a quarter each: under a
// wall that hides half the sky, every sample is a multiple of 0.25, and
// some lie between 0 and 1.
TEST(IntegratorRender, BranchedBakeCastsEveryOcclusionRay) {
  PlaneBake bake(
      [](vlt::Scene *s) {
        lumo_test::AddMeshTo(s,
                             {make_float3(-1, -1, 0), make_float3(1, -1, 0), make_float3(1, 1, 0),
                              make_float3(-1, 1, 0)},
                             {0, 1, 2, 0, 2, 3}, Material(s, 0.5f, 0.0f));
        lumo_test::AddMeshTo(s,
                             {make_float3(0, -50, 0.5f), make_float3(0, 50, 0.5f),
                              make_float3(50, 50, 0.5f), make_float3(50, -50, 0.5f)},
                             {0, 1, 2, 0, 2, 3}, Material(s, 0.5f, 0.0f));
        // The occlusion sum is kept with light passes.
        vlt::Pass::add(vlt::PASS_DIFFUSE_DIRECT, s->film->passes);
        s->integrator->ao_samples = 4;
        SetMethod(s, {true, true, 1});
      },
      1);
  std::vector<vlt::float2> points;
  for (int i = 0; i < 12; i++) {
    points.push_back(vlt::make_float2(0.05f * float(i), 0.0f));
  }
  std::vector<vlt::float4> mean, variance;
  bake.BakeAt(points, &mean, &variance, 10, 0x100);
  int between = 0;
  for (const vlt::float4 &v : mean) {
    const float quarters = v.x * 4.0f;
    EXPECT_NEAR(quarters, std::round(quarters), 1e-5f) << v.x;
    between += v.x > 0.1f && v.x < 0.9f;
  }
  EXPECT_GT(between, 0);
}

// The emissive cube and the diffuse + translucent sky cube, baked: the
// emissive walls face in (a closed room), the sky cube's out; either side
// of a sky-cube wall sends L.
TEST(IntegratorRender, BakedCubesMatchTheirClosedForms) {
  const float3 sky = make_float3(1.0f, 0.5f, 0.25f);
  for (const Method &m : kMethods) {
    for (int D : {-1, 0, 1, 4}) {
      PlaneBake bake(
          [&](vlt::Scene *s) {
            if (D < 0) {
              SkyCube(s, sky, true);
            }
            else {
              std::vector<float3> verts;
              for (int i = 0; i < 8; i++) {
                verts.push_back(make_float3((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f,
                                            (i & 4) ? 1.0f : -1.0f));
              }
              // Every face wound toward the inside.
              const int quads[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                       {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
              std::vector<int> triangles;
              for (const auto &q : quads) {
                triangles.insert(triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
              }
              lumo_test::AddMeshTo(s, verts, triangles, Material(s, 0.5f, 1.0f));
              s->integrator->max_bounce = 1000;
              s->integrator->max_diffuse_bounce = D;
              s->integrator->tag_update(s);
            }
            SetMethod(s, m);
          },
          SamplesFor(m, 64));
      std::vector<vlt::float4> mean, variance;
      bake.Bake(24, &mean, &variance);
      double expected = 0, term = 1;
      for (int k = 0; k <= D + 1; k++, term *= 0.5) {
        expected += term;
      }
      const Estimate e = OverTexels(mean, 0, mean.size());
      ExpectWithin3Sigma(e, D < 0 ? sky.x : expected,
                         Describe(m) + (D < 0 ? ", sky cube" : ", D " + std::to_string(D)));
    }
  }
}

// The floor scenes seen by a camera half a unit above the floor's centre,
// looking down with so narrow a field that every pixel sees the centre:
// the square's form factor, and the lamp at horizontal offsets x.
TEST(IntegratorRender, WhiteFloorSeenFromAboveUnderASquareAndALamp) {
  const float Le = 3.0f, S = 20.0f, H = 1.5f;
  const double kPi = 3.14159265358979323846;
  struct Case {
    const char *what;
    bool lamp;
    float x;
  };
  const Case cases[] = {{"square", false, 0.0f}, {"lamp above", true, 0.0f},
                        {"lamp at 0.8", true, 0.8f}};
  for (const Method &m : kMethods) {
    for (const Case &c : cases) {
      Render r(SamplesFor(m, 64), 4, [&](vlt::Scene *s) {
        lumo_test::AddMeshTo(s,
                             {make_float3(-10, -10, 0), make_float3(10, -10, 0),
                              make_float3(10, 10, 0), make_float3(-10, 10, 0)},
                             {0, 1, 2, 0, 2, 3}, Material(s, 1.0f, 0.0f));
        if (c.lamp) {
          vlt::Light *light = vlt::create_node<vlt::Light>();
          light->type = vlt::LIGHT_POINT;
          light->co = make_float3(c.x, 0, H);
          light->size = 0.0f;
          light->shader = Emitter(s, S);
          s->lights.push_back(light);
        }
        else {
          Wall(s, 1.0f, 0.5f, Emitter(s, Le));
        }
        s->camera->matrix = vlt::transform_translate(0.0f, 0.0f, 0.5f) *
                            vlt::transform_rotate(3.14159265f, make_float3(1, 0, 0));
        s->camera->fov = 0.01f;
        s->camera->tag_update();
        s->integrator->max_bounce = 0;
        s->integrator->tag_update(s);
        SetMethod(s, m);
      });
      const double x = c.x;
      const double expected =
          c.lamp ? S / (4 * kPi * kPi * H * H) * std::pow(H * H / (H * H + x * x), 1.5)
                 : Le * 0.239456;
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, 0), expected,
                         Describe(m) + ", " + c.what);
    }
  }
}

// The directional albedo of isotropic GGX with Smith shadowing, in double:
// the integral of D G1(o) G1(i) / (4 cos o) over the hemisphere of omega_in.
double GgxAlbedo(double alpha, double theta_o) {
  const double kPi = 3.14159265358979323846;
  const double a2 = alpha * alpha;
  const double ox = std::sin(theta_o), oz = std::cos(theta_o);
  auto g1 = [&](double c) {
    double t2 = (1 - c * c) / (c * c);
    return 2 / (1 + std::sqrt(1 + a2 * t2));
  };
  const int n = 1500;
  double sum = 0;
  for (int i = 0; i < n; i++) {
    // cos theta_i = u^2 puts more points near the horizon.
    const double u0 = (i + 0.5) / n;
    const double ci = u0 * u0, dci = 2 * u0 / n;
    const double si = std::sqrt(1 - ci * ci);
    for (int j = 0; j < n; j++) {
      const double phi = (j + 0.5) / n * 2 * kPi;
      double hx = si * std::cos(phi) + ox, hy = si * std::sin(phi), hz = ci + oz;
      const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
      const double cm = hz / hl;
      const double t = a2 + (1 - cm * cm) / (cm * cm);
      const double D = a2 / (kPi * cm * cm * cm * cm * t * t);
      sum += D * g1(oz) * g1(ci) / (4 * oz) * dci * (2 * kPi / n);
    }
  }
  return sum;
}

// A white GGX plane of roughness 0.5 under a uniform sky, seen at 0 and 60
// degrees through so narrow a field that every pixel sees one point: the
// sky times the lobe's albedo.
TEST(IntegratorRender, WhiteGgxPlaneUnderAUniformSkyReflectsItsAlbedo) {
  const float3 L = make_float3(0.8f, 0.4f, 0.2f);
  for (float degrees : {0.0f, 60.0f}) {
    const float theta = degrees * 3.14159265f / 180.0f;
    Render r(64, 4, [&](vlt::Scene *s) {
      UniformBackground(s, L, false);
      vlt::ShaderGraph *g = new vlt::ShaderGraph();
      vlt::GlossyBsdfNode *glossy = g->create_node<vlt::GlossyBsdfNode>();
      glossy->color = make_float3(1, 1, 1);
      glossy->distribution = vlt::CLOSURE_REFLECTION_GGX;
      glossy->roughness = 0.5f;
      g->connect(glossy->output("BSDF"), g->output()->input("Surface"));
      lumo_test::AddMeshTo(s,
                           {make_float3(-100, -100, 0), make_float3(100, -100, 0),
                            make_float3(100, 100, 0), make_float3(-100, 100, 0)},
                           {0, 1, 2, 0, 2, 3}, lumo_test::AddShaderTo(s, g, "ggx"));
      s->camera->matrix =
          vlt::transform_translate(0.0f, 2.0f * std::sin(theta), 2.0f * std::cos(theta)) *
          vlt::transform_rotate(3.14159265f - theta, make_float3(1, 0, 0));
      s->camera->fov = 0.01f;
      s->camera->tag_update();
    });
    const double albedo = GgxAlbedo(0.5, theta);
    for (int ch = 0; ch < 3; ch++) {
      ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, ch), albedo * (&L.x)[ch],
                         "view " + std::to_string(int(degrees)));
    }
  }
}

}  // namespace

// Subsurface scattering under a uniform sky: light that enters a surface
// leaves it nearby on a diffuse exit, so an unlit white exit gives the sky
// back and a coloured profile gives colour x sky, wherever all of the
// profile's support lies on the surface.

struct Profile {
  const char *name;
  vlt::ClosureKind falloff;
  float3 radius;
  float sharpness;
};

const Profile kProfiles[] = {
    {"cubic", vlt::CLOSURE_SUBSURFACE_CUBIC, make_float3(0.3f, 0.3f, 0.3f), 0.0f},
    {"cubic, sharpness 1", vlt::CLOSURE_SUBSURFACE_CUBIC, make_float3(0.15f, 0.15f, 0.15f), 1.0f},
    // A wide channel's probe finds exits that the narrow ones' could not.
    {"cubic, channel radii apart", vlt::CLOSURE_SUBSURFACE_CUBIC, make_float3(1.5f, 0.1f, 0.05f),
     0.0f},
    {"gaussian", vlt::CLOSURE_SUBSURFACE_GAUSSIAN, make_float3(0.5f, 0.5f, 0.5f), 0.0f},
    {"burley", vlt::CLOSURE_SUBSURFACE_BURLEY, make_float3(0.5f, 0.5f, 0.5f), 0.0f},
    // Too small to scatter: a Lambert of the colour.
    {"radius 0", vlt::CLOSURE_SUBSURFACE_CUBIC, make_float3(0, 0, 0), 0.0f},
};

vlt::Shader *SubsurfaceMaterial(vlt::Scene *scene, float3 color, const Profile &p) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::SubsurfaceScatteringNode *s = g->create_node<vlt::SubsurfaceScatteringNode>();
  s->color = color;
  s->falloff = p.falloff;
  s->scale = 1.0f;
  s->radius = p.radius;
  s->sharpness = p.sharpness;
  g->connect(s->output("BSSRDF"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "subsurface");
}

const float3 kSubsurfaceColor = make_float3(0.9f, 0.5f, 0.25f);

TEST(IntegratorRender, SubsurfaceUnderAUniformSkyGivesColourTimesSky) {
  const float3 L = make_float3(1.0f, 0.8f, 0.6f);
  const Method methods[] = {{false, true, 1}, {true, true, 1}};
  for (const Method &m : methods) {
    for (const Profile &p : kProfiles) {
      for (bool sphere : {false, true}) {
        Render r(64, 4, [&](vlt::Scene *s) {
          UniformBackground(s, L, false);
          vlt::Shader *shader = SubsurfaceMaterial(s, kSubsurfaceColor, p);
          if (sphere) {
            // Every profile reaches less than the diameter; the sphere
            // fills the frame.
            lumo_test::AddSphereTo(s, make_float3(0, 0, 1.3f), 1.0f, 48, shader);
          }
          else {
            Wall(s, 3.0f, 50.0f, shader);
          }
          SetMethod(s, m);
        });
        for (int ch = 0; ch < 3; ch++) {
          ExpectWithin3Sigma(OverPixels(r, 0, 0, kSide, kSide, ch),
                             (&kSubsurfaceColor.x)[ch] * (&L.x)[ch],
                             Describe(m) + ", " + p.name + (sphere ? ", sphere" : ", square"));
        }
      }
    }
  }
}

// The same on a baked square: texels far from its edges against the profile
// reach, whose means are independent estimates. Filter 0x43 takes the
// subsurface class alone, where the exits' light belongs.
TEST(IntegratorRender, BakedSubsurfaceSquareUnderAUniformSkyGivesColourTimesSky) {
  const float3 L = make_float3(1.0f, 0.8f, 0.6f);
  const std::vector<vlt::float2> points = {
      vlt::make_float2(0.5f, -0.5f), vlt::make_float2(0.2f, -0.4f), vlt::make_float2(0.6f, 0.1f),
      vlt::make_float2(0.0f, -0.7f), vlt::make_float2(0.7f, -0.2f), vlt::make_float2(0.3f, 0.0f)};
  for (bool branched : {false, true}) {
    for (const Profile &p : kProfiles) {
      // A tenth of the render's reach keeps every texel's disk on the square.
      Profile small = p;
      small.radius = make_float3(0.1f * p.radius.x, 0.1f * p.radius.y, 0.1f * p.radius.z);
      PlaneBake bake(
          [&](vlt::Scene *s) {
            UniformBackground(s, L, false);
            lumo_test::AddMeshTo(s,
                                 {make_float3(-1, -1, 0), make_float3(1, -1, 0),
                                  make_float3(1, 1, 0), make_float3(-1, 1, 0)},
                                 {0, 1, 2, 0, 2, 3}, SubsurfaceMaterial(s, kSubsurfaceColor, small));
            // Light passes keep the classes apart, for filter 0x43.
            vlt::Pass::add(vlt::PASS_DIFFUSE_DIRECT, s->film->passes);
            SetMethod(s, {branched, true, 1});
          },
          64);
      for (int filter : {507, 0x43}) {
        std::vector<vlt::float4> mean, variance;
        bake.BakeAt(points, &mean, &variance, 11, filter);
        for (int ch = 0; ch < 3; ch++) {
          double sum = 0, var = 0;
          for (size_t i = 0; i < mean.size(); i++) {
            sum += (&mean[i].x)[ch];
            var += (&variance[i].x)[ch];
          }
          const double n = double(mean.size());
          ExpectWithin3Sigma({sum / n, std::sqrt(var) / n},
                             (&kSubsurfaceColor.x)[ch] * (&L.x)[ch],
                             std::string(branched ? "branched, " : "path, ") + p.name +
                                 ", filter " + std::to_string(filter));
        }
      }
    }
  }
}

TEST(IntegratorRender, SubsurfaceGivesTheSameBitsForEveryThreadCountAndBuild) {
  for (bool branched : {false, true}) {
    auto build = [&](vlt::Scene *s) {
      UniformBackground(s, make_float3(1.0f, 0.8f, 0.6f), true);
      lumo_test::AddSphereTo(s, make_float3(0, 0, 1.3f), 1.0f, 24,
                             SubsurfaceMaterial(s, kSubsurfaceColor, kProfiles[4]));
      SetMethod(s, {branched, true, 1});
    };
    std::vector<float> first;
    for (int threads : {1, 4}) {
      for (int isa = 0; isa < vlt::KERNEL_ISA_COUNT; isa++) {
        if (!vlt::kernel_isa_runs_here(vlt::KernelIsa(isa))) {
          continue;
        }
        Render r(4, threads, build, vlt::TILE_ORDER_CENTER, isa);
        const std::vector<float> floats = r.Floats();
        if (first.empty()) {
          first = floats;
        }
        ASSERT_EQ(floats, first) << (branched ? "branched, " : "path, ") << threads
                                 << " threads, isa " << isa;
      }
    }
  }
}

// A closed slab between lo and hi, outward-facing.
int AddSlab(vlt::Scene *scene, float3 lo, float3 hi, vlt::Shader *shader) {
  std::vector<float3> v;
  for (int i = 0; i < 8; i++) {
    v.push_back(make_float3((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z));
  }
  const float3 centre = 0.5f * (lo + hi);
  const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
  std::vector<int> tris;
  for (const auto &f : faces) {
    const float3 n = vlt::cross(v[size_t(f[1])] - v[size_t(f[0])], v[size_t(f[2])] - v[size_t(f[0])]);
    const bool out = vlt::dot(n, v[size_t(f[0])] - centre) > 0.0f;
    const int kept[6] = {0, 1, 2, 0, 2, 3}, flipped[6] = {0, 2, 1, 0, 3, 2};
    for (int t : out ? kept : flipped) {
      tris.push_back(f[t]);
    }
  }
  return lumo_test::AddMeshTo(scene, v, tris, shader);
}

// A subsurface slab thinner than the profile's reach, so that a probe
// finds exits on both faces, under a uniform sky, with light passes and a
// clamp that clips nothing. Seen in a mirror the subsurface step runs
// after the path's first bounce, and every saved ray's light must still
// reach the combined value and the passes: the passes sum to the combined
// value, which equals the slab seen directly (its exits are diffuse, so it
// looks the same from every side).
TEST(IntegratorRender, SubsurfaceSeenInAMirrorKeepsItsLightInThePasses) {
  const float3 L = make_float3(1.0f, 0.8f, 0.6f);
  const vlt::PassType kinds[] = {
      vlt::PASS_DIFFUSE_DIRECT,   vlt::PASS_DIFFUSE_INDIRECT,      vlt::PASS_GLOSSY_DIRECT,
      vlt::PASS_GLOSSY_INDIRECT,  vlt::PASS_TRANSMISSION_DIRECT,   vlt::PASS_TRANSMISSION_INDIRECT,
      vlt::PASS_SUBSURFACE_DIRECT, vlt::PASS_SUBSURFACE_INDIRECT, vlt::PASS_EMISSION,
      vlt::PASS_BACKGROUND};
  for (bool branched : {false, true}) {
    Estimate seen[2][3];
    for (bool mirrored : {false, true}) {
      Render r(128, 4, [&](vlt::Scene *s) {
        UniformBackground(s, L, false);
        vlt::Shader *slab = SubsurfaceMaterial(s, kSubsurfaceColor, kProfiles[0]);
        if (!mirrored) {
          AddSlab(s, make_float3(-50, -50, 3.0f), make_float3(50, 50, 3.2f), slab);
        }
        else {
          vlt::ShaderGraph *g = new vlt::ShaderGraph();
          vlt::GlossyBsdfNode *mirror = g->create_node<vlt::GlossyBsdfNode>();
          mirror->color = make_float3(1, 1, 1);
          mirror->distribution = vlt::CLOSURE_REFLECTION_SHARP;
          g->connect(mirror->output("BSDF"), g->output()->input("Surface"));
          // Facing the camera at 45 degrees and sending its rays down; seen
          // by camera rays alone, so the slab sees only sky.
          const float3 c = make_float3(0, 0, 3), X = make_float3(4, 0, 0),
                       Y = make_float3(0, 2.828427f, -2.828427f);
          const int m = lumo_test::AddMeshTo(s, {c - X - Y, c - X + Y, c + X + Y, c + X - Y},
                                             {0, 1, 2, 0, 2, 3},
                                             lumo_test::AddShaderTo(s, g, "mirror"));
          s->objects[size_t(m)]->visibility = vlt::RKF_CAMERA;
          AddSlab(s, make_float3(-50, -4.2f, -50), make_float3(50, -4.0f, 50), slab);
        }
        for (vlt::PassType kind : kinds) {
          vlt::Pass::add(kind, s->film->passes);
        }
        s->film->tag_update(s);
        s->integrator->sample_clamp_direct = 1000.0f;
        s->integrator->sample_clamp_indirect = 1000.0f;
        SetMethod(s, {branched, true, 1});
      });
      const vlt::FilmConstants &film = r.session->scene->dscene.data.film;
      const int offsets[] = {film.pass_diffuse_direct,      film.pass_diffuse_indirect,
                             film.pass_glossy_direct,       film.pass_glossy_indirect,
                             film.pass_transmission_direct, film.pass_transmission_indirect,
                             film.pass_subsurface_direct,   film.pass_subsurface_indirect,
                             film.pass_emission,            film.pass_background};
      vlt::RenderBuffers *b = r.session->buffers;
      for (int y = 0; y < kSide; y++) {
        for (int x = 0; x < kSide; x++) {
          const float *p = b->buffer.host() + size_t(x + y * kSide) * b->params.get_passes_size();
          for (int ch = 0; ch < 3; ch++) {
            double sum = 0;
            for (int o : offsets) {
              sum += p[o + ch];
            }
            EXPECT_NEAR(sum, p[ch], 1e-4 * p[ch] + 1e-6)
                << (branched ? "branched" : "path") << (mirrored ? ", mirrored" : "") << " pixel "
                << x << " " << y << " " << ch;
          }
        }
      }
      for (int ch = 0; ch < 3; ch++) {
        seen[mirrored][ch] = OverPixels(r, 0, 0, kSide, kSide, ch);
      }
    }
    for (int ch = 0; ch < 3; ch++) {
      const Estimate &d = seen[0][ch], &m = seen[1][ch];
      EXPECT_LE(std::fabs(m.mean - d.mean), 3.0 * std::hypot(m.sigma, d.sigma))
          << (branched ? "branched" : "path") << " channel " << ch << ": direct " << d.mean
          << " +- " << d.sigma << ", in the mirror " << m.mean << " +- " << m.sigma;
    }
  }
}

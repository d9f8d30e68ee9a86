// Closed-form scenes rendered and baked through the session and the bake
// manager on the CPU device, checked against the spread of their samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "common/program.h"
#include "device/device_cpu.h"
#include "render/background.h"
#include "render/bake.h"
#include "render/buffers.h"
#include "render/curves.h"
#include "render/film.h"
#include "render/graph.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/nodes.h"
#include "render/nodes_closure.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader.h"
#include "util/task.h"

namespace {

using vlt::float3;
using vlt::make_float3;

const int kSide = 8;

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

// A background render of kSide x kSide pixels; build fills the scene.
struct Render {
  Render(int samples, int threads, const std::function<void(vlt::Scene *)> &build,
         vlt::TileOrder order = vlt::TILE_ORDER_CENTER, int isa = -1) {
    vlt::register_node_types();
    params.background = true;
    // Whole-frame buffers, which the test reads back.
    params.progressive = true;
    params.samples = samples;
    params.tile_size = vlt::make_int2(4, 4);
    params.tile_order = order;
    params.threads = threads;
    // A background session keeps whole-frame buffers only for an image.
    params.output_path = dir.Path("render.exr");
    session.reset(new vlt::Session(params));
    if (isa >= 0) {
      static_cast<vlt::CPUDevice *>(session->device)->pinned_isa = vlt::KernelIsa(isa);
    }
    session->scene = new vlt::Scene(vlt::SceneParams(), params.device);
    build(session->scene);
    vlt::BufferParams buffer_params;
    buffer_params.width = buffer_params.full_width = kSide;
    buffer_params.height = buffer_params.full_height = kSide;
    // The buffers hold the film's passes, as the application lays them out.
    buffer_params.passes = session->scene->film->passes;
    session->reset(buffer_params, samples);
    session->start();
    session->wait();
    EXPECT_EQ(session->progress.get_error_message(), "");
    EXPECT_TRUE(session->buffers->copy_from_device());
  }

  // The whole buffer, every pass of every pixel.
  std::vector<float> Floats() const {
    vlt::RenderBuffers *b = session->buffers;
    const float *p = b->buffer.host();
    return std::vector<float>(p, p + size_t(kSide * kSide) * b->params.get_passes_size());
  }
  // Channel c of the combined pass of pixel (x, y), per sample.
  float Mean(int x, int y, int c) const {
    vlt::RenderBuffers *b = session->buffers;
    const float *p = b->buffer.host() + size_t(x + y * kSide) * b->params.get_passes_size();
    return p[c] / float(params.samples);
  }

  lumo_test::TempDir dir;
  vlt::SessionParams params;
  std::unique_ptr<vlt::Session> session;
};

// Mean and its standard error over the pixels of a block.
struct Estimate {
  double mean, sigma;
};

Estimate OverPixels(const Render &r, int x0, int y0, int x1, int y1, int c) {
  std::vector<double> v;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      v.push_back(r.Mean(x, y, c));
    }
  }
  double sum = 0, sq = 0;
  for (double x : v) {
    sum += x;
  }
  const double mean = sum / v.size();
  for (double x : v) {
    sq += (x - mean) * (x - mean);
  }
  return {mean, v.size() > 1 ? std::sqrt(sq / (v.size() - 1) / v.size()) : 0.0};
}

void ExpectWithin3Sigma(const Estimate &e, double expected, const std::string &what) {
  EXPECT_LE(std::fabs(e.mean - expected), 3.0 * e.sigma + 1e-5 * expected)
      << what << ": mean " << e.mean << " sigma " << e.sigma << " expected " << expected;
}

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
  auto build = [](vlt::Scene *s) { EmissiveCube(s, 4, false); };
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
        ASSERT_EQ(floats, first) << threads << " threads, order " << order << ", isa " << isa;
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
  ~PlaneBake() {
    scene.reset();
    device.reset();
    vlt::TaskScheduler::exit();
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

}  // namespace

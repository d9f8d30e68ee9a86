// Media rendered through a session on the CPU device, against closed
// forms: Beer-Lambert attenuation, single scattering in a slab, and a
// scattering sphere in a uniform sky; and the sampling techniques of a
// slab under a lamp against each other.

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
#include "render/film.h"
#include "render/image.h"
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
#include "render/shader/nodes_input.h"
#include "util/task.h"

namespace {

using vlt::float3;
using vlt::make_float3;

constexpr double kPi = 3.14159265358979323846;
const int kSide = lumo_test::SessionRender::kSide;

using lumo_test::Estimate;
using lumo_test::ExpectWithin3Sigma;
using lumo_test::OverPixels;

// Four threads, as every render here.
struct Render : lumo_test::SessionRender {
  Render(int samples, const std::function<void(vlt::Scene *)> &build)
      : SessionRender(samples, 4, build) {}
};

vlt::Shader *Emitter(vlt::Scene *scene, float strength) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::EmissionNode *e = g->create_node<vlt::EmissionNode>();
  e->color = make_float3(1, 1, 1);
  e->strength = strength;
  g->connect(e->output("Emission"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "emitter");
}

vlt::Shader *White(vlt::Scene *scene) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *d = g->create_node<vlt::DiffuseBsdfNode>();
  d->color = make_float3(1, 1, 1);
  g->connect(d->output("BSDF"), g->output()->input("Surface"));
  return lumo_test::AddShaderTo(scene, g, "white");
}

// A volume without a surface: absorption sigma_a per channel, scattering
// sigma_s of anisotropy g (either may be 0).
vlt::Shader *Medium(vlt::Scene *scene, float3 sigma_a, float sigma_s, float g,
                    int sampling = 0) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::ShaderOutput *out = nullptr;
  if (sigma_a.x > 0 || sigma_a.y > 0 || sigma_a.z > 0) {
    vlt::AbsorptionVolumeNode *a = graph->create_node<vlt::AbsorptionVolumeNode>();
    // The node absorbs (1 - colour) x density.
    const float density = std::fmax(sigma_a.x, std::fmax(sigma_a.y, sigma_a.z));
    a->density = density;
    a->color = make_float3(1 - sigma_a.x / density, 1 - sigma_a.y / density,
                           1 - sigma_a.z / density);
    out = a->output("Volume");
  }
  if (sigma_s > 0) {
    vlt::ScatterVolumeNode *s = graph->create_node<vlt::ScatterVolumeNode>();
    s->color = make_float3(1, 1, 1);
    s->density = sigma_s;
    s->anisotropy = g;
    if (out) {
      vlt::AddClosureNode *add = graph->create_node<vlt::AddClosureNode>();
      graph->connect(out, add->input("Closure1"));
      graph->connect(s->output("Volume"), add->input("Closure2"));
      out = add->output("Closure");
    }
    else {
      out = s->output("Volume");
    }
  }
  graph->connect(out, graph->output()->input("Volume"));
  vlt::Shader *shader = lumo_test::AddShaderTo(scene, graph, "medium");
  shader->volume_sampling_method = sampling;
  return shader;
}

// A closed box [x0, x1] x [y0, y1] x [z0, z1] with outward-facing
// triangles.
int Slab(vlt::Scene *scene, float half, float z0, float z1, vlt::Shader *shader) {
  std::vector<float3> verts;
  for (int i = 0; i < 8; i++) {
    verts.push_back(make_float3((i & 1) ? half : -half, (i & 2) ? half : -half,
                                (i & 4) ? z1 : z0));
  }
  const int quads[6][4] = {{2, 3, 1, 0}, {5, 7, 6, 4}, {1, 5, 4, 0},
                           {6, 7, 3, 2}, {4, 6, 2, 0}, {3, 7, 5, 1}};
  std::vector<int> triangles;
  for (const auto &q : quads) {
    triangles.insert(triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
  }
  return lumo_test::AddMeshTo(scene, verts, triangles, shader);
}

// Gives the object's mesh a "density" grid: a built-in 2 x 2 x 2 float
// image of the given value, in the scene's image manager.
void ConstantDensityGrid(vlt::Scene *scene, int object, float value) {
  vlt::ImageManager *images = scene->image_manager;
  images->builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width,
                                     int &height, int &depth, int &components) {
    is_float = true;
    width = height = depth = 2;
    components = 1;
  };
  images->builtin_float_pixels_callback = [value](const std::string &, void *, float *pixels) {
    for (int i = 0; i < 8; i++) {
      pixels[i] = value;
    }
    return true;
  };
  static int tag;
  bool is_float = false, is_linear = false;
  const int slot = images->add_image("density grid", &tag, false, 0.0f, is_float, is_linear, 0, 1,
                                     true);
  ASSERT_NE(slot, -1);
  vlt::Mesh *mesh = scene->objects[size_t(object)]->mesh;
  vlt::Attribute *attr = mesh->attributes.add_standard(vlt::ATTR_STD_VOLUME_DENSITY);
  ASSERT_NE(attr, nullptr);
  const vlt::VoxelAttribute voxel = {images, slot};
  std::memcpy(attr->data(), &voxel, sizeof(voxel));
}

// Absorption (1 - colour) x the grid's density.
vlt::Shader *GridAbsorption(vlt::Scene *scene, float3 color) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::AttributeNode *density = g->create_node<vlt::AttributeNode>();
  density->attribute = vlt::ustring("density");
  vlt::AbsorptionVolumeNode *a = g->create_node<vlt::AbsorptionVolumeNode>();
  a->color = color;
  g->connect(density->output("Fac"), a->input("Density"));
  g->connect(a->output("Volume"), g->output()->input("Volume"));
  vlt::Shader *shader = lumo_test::AddShaderTo(scene, g, "grid");
  // Attribute requests are gathered on update.
  shader->tag_update(scene);
  return shader;
}

void Black(vlt::Scene *scene, float L = 0.0f) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::BackgroundNode *b = g->create_node<vlt::BackgroundNode>();
  b->color = make_float3(L, L, L);
  b->strength = 1.0f;
  g->connect(b->output("Background"), g->output()->input("Surface"));
  scene->background->shader = lumo_test::AddShaderTo(scene, g, "sky");
  scene->background->tag_update(scene);
}

// An orthographic camera at height z looking down -z.
void LookDown(vlt::Scene *scene, float z) {
  scene->camera->type = vlt::CAMERA_ORTHOGRAPHIC;
  scene->camera->matrix = vlt::transform_translate(0.0f, 0.0f, z) *
                          vlt::transform_rotate(float(kPi), make_float3(1, 0, 0));
  scene->camera->compute_auto_viewplane();
  scene->camera->tag_update();
}

// Shadow rays pass media only as transparent shadows, as the application
// sets them.
void Sun(vlt::Scene *scene, float mu, float S) {
  scene->integrator->transparent_shadows = true;
  vlt::Light *light = vlt::create_node<vlt::Light>();
  light->type = vlt::LIGHT_DISTANT;
  light->dir = make_float3(std::sqrt(1 - mu * mu), 0, -mu);
  light->size = 0.0f;
  light->shader = Emitter(scene, S);
  scene->lights.push_back(light);
}

// Through a constant medium and through a voxel grid of constant density,
// which the renderer marches as a heterogeneous medium.
// Absorption sigma_a and scattering sigma_s of anisotropy g, both times
// the grid's density.
vlt::Shader *GridMedium(vlt::Scene *scene, float sigma_a, float sigma_s, float g, int sampling) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::AttributeNode *density = graph->create_node<vlt::AttributeNode>();
  density->attribute = vlt::ustring("density");
  vlt::AbsorptionVolumeNode *a = graph->create_node<vlt::AbsorptionVolumeNode>();
  a->color = make_float3(1 - sigma_a, 1 - sigma_a, 1 - sigma_a);
  vlt::ScatterVolumeNode *s = graph->create_node<vlt::ScatterVolumeNode>();
  s->color = make_float3(sigma_s, sigma_s, sigma_s);
  s->anisotropy = g;
  graph->connect(density->output("Fac"), a->input("Density"));
  graph->connect(density->output("Fac"), s->input("Density"));
  vlt::AddClosureNode *add = graph->create_node<vlt::AddClosureNode>();
  graph->connect(a->output("Volume"), add->input("Closure1"));
  graph->connect(s->output("Volume"), add->input("Closure2"));
  graph->connect(add->output("Closure"), graph->output()->input("Volume"));
  vlt::Shader *shader = lumo_test::AddShaderTo(scene, graph, "grid medium");
  shader->volume_sampling_method = sampling;
  shader->tag_update(scene);
  return shader;
}

TEST(VolumeRender, BeerLambertBeforeAnEmitter) {
  const float3 sigma = make_float3(0.5f, 1.0f, 2.0f);
  for (bool grid : {false, true}) {
  Render r(2, [&](vlt::Scene *s) {
    Black(s);
    s->camera->type = vlt::CAMERA_ORTHOGRAPHIC;
    s->camera->compute_auto_viewplane();
    s->camera->tag_update();
    // Radiance 1 at depth 10 facing the camera, a slab of thickness 1
    // before it.
    lumo_test::AddMeshTo(s,
                         {make_float3(-50, -50, 10), make_float3(-50, 50, 10),
                          make_float3(50, 50, 10), make_float3(50, -50, 10)},
                         {0, 1, 2, 0, 2, 3}, Emitter(s, 1.0f));
    if (grid) {
      // Density 2 and colour (0.75, 0.5, 0).
      const int slab = Slab(s, 50.0f, 4.0f, 5.0f, GridAbsorption(s, make_float3(0.75f, 0.5f, 0)));
      ConstantDensityGrid(s, slab, 2.0f);
    }
    else {
      Slab(s, 50.0f, 4.0f, 5.0f, Medium(s, sigma, 0.0f, 0.0f));
    }
  });
  const double expected[3] = {0.60653066, 0.36787944, 0.13533528};
  for (int y = 0; y < kSide; y++) {
    for (int x = 0; x < kSide; x++) {
      for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(r.Mean(x, y, c), expected[c], 1e-5)
            << (grid ? "grid " : "") << x << " " << y << " " << c;
      }
    }
  }
  }
}

// A white floor seen from above through an absorbing slab, under a sun at
// cos theta mu: S mu / pi, attenuated once on the way down at the slant
// and once on the way up.
TEST(VolumeRender, SunOnAWhiteFloorThroughAnAbsorbingSlab) {
  const float S = 3.0f, mu = 0.6f, sigma = 0.7f, d = 0.5f;
  Render r(4, [&](vlt::Scene *s) {
    Black(s);
    LookDown(s, 5.0f);
    Sun(s, mu, S);
    lumo_test::AddMeshTo(s,
                         {make_float3(-50, -50, 0), make_float3(50, -50, 0),
                          make_float3(50, 50, 0), make_float3(-50, 50, 0)},
                         {0, 1, 2, 0, 2, 3}, White(s));
    Slab(s, 50.0f, 1.0f, 1.0f + d, Medium(s, make_float3(sigma, sigma, sigma), 0.0f, 0.0f));
    s->integrator->max_bounce = 0;
    s->integrator->tag_update(s);
  });
  const double expected = S * mu / kPi * std::exp(-sigma * d / mu) * std::exp(-sigma * d);
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(r.Mean(4, 4, c), expected, 1e-5 * expected * 10) << c;
  }
}

// The same floor baked: a texel's light is S mu / pi e^(-sigma d / mu),
// the shadow ray's attenuation on its slant through the slab.
TEST(VolumeRender, BakedFloorTexelUnderASunThroughAnAbsorbingSlab) {
  const float S = 3.0f, mu = 0.6f, sigma = 0.7f, d = 0.5f;
  vlt::TaskScheduler::init(2);
  vlt::register_node_types();
  vlt::DeviceInfo info;
  vlt::Stats stats;
  vlt::Progress progress;
  {
    std::unique_ptr<vlt::CPUDevice> device(
        static_cast<vlt::CPUDevice *>(vlt::Device::create(info, stats, true)));
    std::unique_ptr<vlt::Scene> scene(new vlt::Scene(vlt::SceneParams(), info));
    vlt::Scene *s = scene.get();
    Black(s);
    lumo_test::AddMeshTo(s,
                         {make_float3(-50, -50, 0), make_float3(50, -50, 0),
                          make_float3(50, 50, 0), make_float3(-50, 50, 0)},
                         {0, 1, 2, 0, 2, 3}, White(s));
    Sun(s, mu, S);
    Slab(s, 50.0f, 1.0f, 1.0f + d, Medium(s, make_float3(sigma, sigma, sigma), 0.0f, 0.0f));
    s->integrator->max_bounce = 0;
    s->integrator->aa_samples = 4;
    s->device_update(device.get(), progress);
    const size_t n = 4;
    vlt::BakeData *data = s->bake_manager->init(0, 0, n);
    for (size_t i = 0; i < n; i++) {
      data->set(i, 0, vlt::make_float2(0.2f + 0.1f * float(i), 0.3f), 0, 0, 0, 0);
    }
    std::vector<vlt::float4> mean(n), variance(n);
    EXPECT_TRUE(s->bake_manager->bake(device.get(), &s->dscene, s, progress, 11, 507, data,
                                      mean.data(), variance.data()));
    const double expected = S * mu / kPi * std::exp(-sigma * d / mu);
    for (size_t i = 0; i < n; i++) {
      EXPECT_NEAR(mean[i].x, expected, 1e-4 * expected) << i;
      EXPECT_NEAR(mean[i].z, expected, 1e-4 * expected) << i;
    }
    scene.reset();
    device.reset();
  }
  vlt::TaskScheduler::exit();
}

// Single scattering seen from above in a wide slab (sigma_s 0.5, sigma_a
// 0.5, depth 0.2) under a sun at cos theta mu, over a black sky:
// S sigma_s p(-mu, g) (1 - exp(-sigma_t d (1 + 1/mu))) / (sigma_t (1 + 1/mu)).
double SingleScattering(double S, double mu, double g) {
  const double sigma_s = 0.5, sigma_t = 1.0, d = 0.2;
  const double c = -mu;
  const double phase =
      std::fabs(g) < 0.001 ? 1.0 / (4 * kPi)
                           : (1 - g * g) / (4 * kPi * std::pow(1 + g * g - 2 * g * c, 1.5));
  const double k = 1.0 + 1.0 / mu;
  return S * sigma_s * phase * (1.0 - std::exp(-sigma_t * d * k)) / (sigma_t * k);
}

void SingleScatteringSlab(vlt::Scene *s, float mu, float g, int sampling) {
  Black(s);
  LookDown(s, 2.0f);
  Sun(s, mu, 1.0f);
  Slab(s, 50.0f, -0.2f, 0.0f, Medium(s, make_float3(0.5f, 0.5f, 0.5f), 0.5f, g, sampling));
  s->integrator->max_volume_bounce = 0;
  s->integrator->tag_update(s);
}

TEST(VolumeRender, SingleScatteringInASlab) {
  EXPECT_NEAR(SingleScattering(1.0, 0.5, 0.0), 0.0059841, 1e-7);
  struct Case {
    float mu, g;
  };
  for (const Case &c : {Case{0.5f, 0.0f}, Case{0.5f, 0.6f}, Case{0.8f, 0.6f}}) {
    Render r(256, [&](vlt::Scene *s) { SingleScatteringSlab(s, c.mu, c.g, 0); });
    ExpectWithin3Sigma(OverPixels(r, 0), SingleScattering(1.0, c.mu, c.g),
                       "mu " + std::to_string(c.mu) + " g " + std::to_string(c.g), 1e-6);
  }
}

// A sphere that only scatters, in a uniform sky: no light is lost, so
// every pixel shows the sky.
TEST(VolumeRender, ScatteringSphereFurnace) {
  const float L = 0.75f;
  Render r(64, [&](vlt::Scene *s) {
    Black(s, L);
    lumo_test::AddSphereTo(s, make_float3(0, 0, 3), 1.0f, 16,
                           Medium(s, make_float3(0, 0, 0), 2.0f, 0.5f));
    s->integrator->max_volume_bounce = 128;
    s->integrator->max_bounce = 1000;
    s->integrator->transparent_max_bounce = 1000;
    s->integrator->tag_update(s);
  });
  for (int c = 0; c < 3; c++) {
    ExpectWithin3Sigma(OverPixels(r, c), L, "furnace", 1e-6);
  }
  // A pixel's own spread is about that of the image times kSide.
  const double pixel_sigma = OverPixels(r, 0).sigma * kSide;
  for (int y = 0; y < kSide; y++) {
    for (int x = 0; x < kSide; x++) {
      EXPECT_LE(std::fabs(r.Mean(x, y, 0) - L), 6.0 * pixel_sigma + 1e-5) << x << " " << y;
    }
  }
}

// The slab lit by a point lamp above it: every technique estimates the
// same image. Free flight by distance is the reference; equiangular and
// multiple-importance media take the decoupled technique, a voxel grid of
// constant density is marched step by step, and the branched
// method records every camera segment and forks volume_samples scatters
// from it, which carry the second order of scattering.
TEST(VolumeRender, SlabUnderALampAgreesAcrossTechniques) {
  struct Case {
    const char *what;
    int sampling;
    bool branched;
    int volume_samples;
    int max_volume_bounce;
    bool grid;
  };
  const Case cases[] = {
      {"free flight, single", 0, false, 1, 0, false},
      {"equiangular", 1, false, 1, 0, false},
      {"multiple importance", 2, false, 1, 0, false},
      {"branched, distance", 0, true, 1, 0, false},
      {"branched, no scatter branches", 2, true, 0, 0, false},
      {"marched free flight in a constant grid", 0, false, 1, 0, true},
      {"recorded steps of a constant grid", 2, false, 1, 0, true},
      {"free flight, two orders", 0, false, 1, 1, false},
      {"branched, 1 scatter branch", 2, true, 1, 1, false},
      {"branched, 4 scatter branches", 1, true, 4, 1, false},
  };
  std::unique_ptr<Render> reference;
  for (const Case &c : cases) {
    std::unique_ptr<Render> r(new Render(c.branched ? 128 / std::max(c.volume_samples, 1) : 256,
                                         [&](vlt::Scene *s) {
      Black(s);
      LookDown(s, 2.0f);
      s->integrator->transparent_shadows = true;
      vlt::Light *light = vlt::create_node<vlt::Light>();
      light->type = vlt::LIGHT_POINT;
      light->co = make_float3(0.3f, 0.2f, 0.6f);
      light->size = 0.0f;
      light->shader = Emitter(s, 10.0f);
      s->lights.push_back(light);
      if (c.grid) {
        const int slab = Slab(s, 50.0f, -0.4f, 0.0f, GridMedium(s, 0.5f, 1.5f, 0.4f, c.sampling));
        ConstantDensityGrid(s, slab, 1.0f);
      }
      else {
        Slab(s, 50.0f, -0.4f, 0.0f,
             Medium(s, make_float3(0.5f, 0.5f, 0.5f), 1.5f, 0.4f, c.sampling));
      }
      s->integrator->max_volume_bounce = c.max_volume_bounce;
      if (c.branched) {
        s->integrator->method = vlt::Integrator::BRANCHED_PATH;
        s->integrator->sample_all_lights_direct = true;
        s->integrator->sample_all_lights_indirect = true;
        s->integrator->volume_samples = c.volume_samples;
      }
      s->integrator->tag_update(s);
    }));
    if (!c.branched && c.sampling == 0 && !c.grid) {
      reference = std::move(r);
      EXPECT_GT(OverPixels(*reference, 1).mean, 1e-3) << c.what;
      continue;
    }
    // Pixel by pixel: the image varies far more than the estimates do.
    std::vector<double> d;
    for (int y = 0; y < kSide; y++) {
      for (int x = 0; x < kSide; x++) {
        d.push_back(r->Mean(x, y, 1) - reference->Mean(x, y, 1));
      }
    }
    double sum = 0, sq = 0;
    for (double v : d) {
      sum += v;
    }
    const double mean = sum / d.size();
    for (double v : d) {
      sq += (v - mean) * (v - mean);
    }
    const double sigma = std::sqrt(sq / (d.size() - 1) / d.size());
    EXPECT_LE(std::fabs(mean), 3.0 * sigma + 1e-7)
        << c.what << ": difference " << mean << " +- " << sigma << " of "
        << OverPixels(*reference, 1).mean;
  }
}

}  // namespace

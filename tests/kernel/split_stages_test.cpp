// The split path's stages, run on the CPU in the device's order over one
// tile, against the path loop of the same tile: a lamp behind a half-clear
// sheet (transparent shadows), an emissive square, AO, a holdout box and
// light passes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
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
#include "split_driver.h"

namespace {

using vlt::float3;
using vlt::make_float3;

vlt::Shader *Surface(lumo_test::KernelScene &s, vlt::ShaderNode *node, const char *socket,
                     vlt::ShaderGraph *g, const char *name) {
  g->connect(node->output(socket), g->output()->input("Surface"));
  return s.AddShader(g, name);
}

// A floor under a point lamp, half of it shaded by a half-clear sheet, an
// emissive square and a holdout box on it, a grey sky; the camera looks
// down on it from z = 4.
void BuildScene(lumo_test::KernelScene &s, int width, int height, bool passes) {
  vlt::Scene &scene = s.scene();
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::BackgroundNode *sky = g->create_node<vlt::BackgroundNode>();
  sky->color = make_float3(0.2f, 0.2f, 0.2f);
  sky->strength = 1.0f;
  scene.background->shader = Surface(s, sky, "Background", g, "sky");
  scene.background->use_ao = true;
  scene.background->ao_factor = 0.5f;
  scene.background->ao_distance = 0.6f;
  scene.background->transparent = passes;
  scene.background->tag_update(&scene);

  s.AddSquare(0, 0, 0, 2.0f, lumo_test::DiffuseSurfaceIn(&scene, 0.7f));
  s.AddSquare(0.9f, -0.6f, 0.01f, 0.3f, lumo_test::EmissionSurfaceIn(&scene, 2.0f));
  s.AddSquare(-0.8f, 0.2f, 1.2f, 0.7f, lumo_test::TransparentSurfaceIn(&scene, 0.5f));
  const int box =
      s.AddBox(make_float3(0.7f, 0.7f, 0.25f), 0.25f, lumo_test::DiffuseSurfaceIn(&scene, 0.5f));
  scene.objects[size_t(box)]->use_holdout = true;

  vlt::Light *lamp = vlt::create_node<vlt::Light>();
  lamp->type = vlt::LIGHT_POINT;
  lamp->shader = lumo_test::EmissionSurfaceIn(&scene, 40.0f);
  lamp->co = make_float3(-0.5f, 0.3f, 2.5f);
  lamp->size = 0.2f;
  lamp->use_mis = true;
  scene.lights.push_back(lamp);

  vlt::Integrator *integrator = scene.integrator;
  integrator->transparent_shadows = true;
  integrator->aa_samples = 4;
  integrator->max_bounce = 4;
  integrator->tag_update(&scene);

  if (passes) {
    for (vlt::PassType pass : {vlt::PASS_NORMAL, vlt::PASS_DEPTH, vlt::PASS_AO, vlt::PASS_SHADOW,
                               vlt::PASS_DIFFUSE_DIRECT, vlt::PASS_DIFFUSE_INDIRECT,
                               vlt::PASS_EMISSION, vlt::PASS_BACKGROUND})
      vlt::Pass::add(pass, scene.film->passes);
    scene.film->tag_update(&scene);
  }

  vlt::Camera *cam = scene.camera;
  cam->width = cam->full_width = width;
  cam->height = cam->full_height = height;
  cam->matrix = vlt::transform_translate(0.0f, 0.0f, 4.0f) *
                vlt::transform_rotate(float(M_PI), make_float3(1, 0, 0));
  cam->compute_auto_viewplane();
  cam->tag_update();
}

struct Frame {
  int width = 24, height = 14;
  int pass_stride = 0;
  std::vector<float> buffer;
  std::vector<vlt::uint> rng;
};

// Relative difference, with exact zeros kept exact.
double Relative(float a, float b) {
  if (a == b) return 0.0;
  return std::fabs(double(a) - double(b)) / std::max(std::fabs(double(a)), std::fabs(double(b)));
}

// A scene, its context and its frame of random states.
struct SplitScene {
  explicit SplitScene(bool passes) {
    BuildScene(scene, frame.width, frame.height, passes);
    error = scene.Update();
    kg = &scene.context();
    frame.pass_stride = kg->constants.film.pass_stride;
    frame.buffer.assign(size_t(frame.width * frame.height * frame.pass_stride), 0.0f);
    frame.rng.resize(size_t(frame.width * frame.height));
    for (size_t i = 0; i < frame.rng.size(); i++) frame.rng[i] = vlt::uint(i * 2654435761u);
  }
  ~SplitScene() {
    if (kg) {
      std::free(kg->scratch.shadow_hits);
      std::free(kg->scratch.volume_steps[0]);
      std::free(kg->scratch.volume_steps[1]);
      std::memset(&kg->scratch, 0, sizeof(kg->scratch));
    }
  }
  // The path loop's tile: every pixel of (x, y, w, h), samples [first, end).
  std::vector<float> Reference(int x, int y, int w, int h, int first, int end) {
    std::vector<float> buffer = frame.buffer;
    const vlt::KernelEntries *entries = vlt::kernel_entries(vlt::KERNEL_ISA_SSE2);
    for (int s = first; s < end; s++)
      for (int py = y; py < y + h; py++)
        for (int px = x; px < x + w; px++)
          entries->trace_pixel(kg, buffer.data(), frame.rng.data(), s, px, py, 0,
                               frame.width);
    return buffer;
  }
  lumo_test::SplitPieceRun Piece(int x, int y, int w, int h, int start, int samples,
                                 std::vector<float> &buffer) {
    lumo_test::SplitPieceRun piece;
    piece.x = x, piece.y = y, piece.w = w, piece.h = h;
    piece.start_sample = start, piece.num_samples = samples;
    piece.origin_x = x, piece.origin_y = y, piece.parent_stride = frame.width;
    piece.buffer = buffer.data();
    piece.rng_state = frame.rng.data();
    return piece;
  }

  lumo_test::KernelScene scene;
  std::string error;
  vlt::KernelContext *kg = nullptr;
  Frame frame;
};

// The tile at (2, 1) of a 24 x 14 frame, 20 x 12 pixels: 44 idle rays per
// row of 64 unless they steal. Samples 0-3 in one piece, or samples 2-3 in
// two pieces after 0-1 from the path loop.
TEST(SplitStages, ReproduceThePathLoopsTile) {
  struct Case {
    const char *name;
    bool passes;
    bool stealing;
    int pieces;
    int first_sample;
    double tolerance;
  };
  const Case cases[] = {
      {"owned", false, false, 1, 0, 0.0},
      {"owned, passes", true, false, 1, 0, 0.0},
      {"stealing", false, true, 1, 0, 1e-5},
      {"stealing, passes", true, true, 1, 0, 1e-5},
      {"stealing, two pieces after two samples", true, true, 2, 2, 1e-5},
  };
  const int x = 2, y = 1, w = 20, h = 12, end = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SplitScene s(c.passes);
    ASSERT_EQ(s.error, "");
    const std::vector<float> expected = s.Reference(x, y, w, h, 0, end);
    std::vector<float> got = s.Reference(x, y, w, h, 0, c.first_sample);
    const int piece_h = h / c.pieces;
    int stolen = 0;
    for (int i = 0; i < c.pieces; i++) {
      const lumo_test::SplitPieceRun piece =
          s.Piece(x, y + i * piece_h, w, piece_h, c.first_sample, end - c.first_sample, got);
      const lumo_test::SplitRunCount count = c.stealing
                                                 ? lumo_test::RunSplitPieceStealing(s.kg, piece)
                                                 : lumo_test::RunSplitPieceOwned(s.kg, piece);
      EXPECT_GT(count.iterations, 0);
      stolen += count.stolen_samples;
    }
    EXPECT_EQ(stolen > 0, c.stealing);
    double worst = 0.0;
    size_t worst_at = 0;
    for (size_t i = 0; i < expected.size(); i++) {
      const double d = Relative(got[i], expected[i]);
      if (d > worst) worst = d, worst_at = i;
    }
    EXPECT_LE(worst, c.tolerance) << "float " << worst_at % s.frame.pass_stride << " of pixel "
                                  << worst_at / s.frame.pass_stride << ": " << got[worst_at]
                                  << " against " << expected[worst_at];
  }
}

// The scene reaches every stage: lamp light through the sheet, AO, the
// emissive square, the holdout's clear film and the sky.
TEST(SplitStages, SceneReachesEveryStage) {
  SplitScene s(true);
  ASSERT_EQ(s.error, "");
  const Frame &frame = s.frame;
  const std::vector<float> image = s.Reference(0, 0, frame.width, frame.height, 0, 4);
  const vlt::FilmConstants &film = s.kg->constants.film;
  float ao = 0, emission = 0, background = 0;
  int lit = 0, through_sheet = 0;
  float alpha_min = 1e30f;
  for (int i = 0; i < frame.width * frame.height; i++) {
    const float *p = &image[size_t(i * frame.pass_stride)];
    ao = std::max(ao, p[film.pass_ao]);
    emission = std::max(emission, p[film.pass_emission]);
    background = std::max(background, p[film.pass_background]);
    alpha_min = std::min(alpha_min, p[3]);
    if (p[film.pass_shadow + 3] > 0) {
      const float shadow = p[film.pass_shadow] / p[film.pass_shadow + 3];
      lit += shadow > 0.9f;
      through_sheet += shadow > 0.2f && shadow < 0.8f;
    }
  }
  EXPECT_GT(ao, 0.0f);
  EXPECT_GT(emission, 0.0f);
  EXPECT_GT(background, 0.0f);
  EXPECT_LT(alpha_min, 1.0f);
  EXPECT_GT(lit, 0);
  EXPECT_GT(through_sheet, 0);
}

}  // namespace

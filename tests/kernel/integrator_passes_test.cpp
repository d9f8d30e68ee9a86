// Render-pass writes of a sample, on the pass layout the film manager
// makes for a scene with every pass.

#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <vector>

#include "common/kernel_scene.h"
#include "render/film.h"

namespace vlt {
namespace integrator_passes_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace integrator_passes_test
}  // namespace vlt

namespace {

namespace k = vlt::integrator_passes_test;
using vlt::float3;

float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

// Every pass type from depth to the light pass.
void AddEveryPass(vlt::Scene &scene) {
  for (int bit = 1; bit <= 25; bit++) {
    vlt::Pass::add(vlt::PassType(1 << bit), scene.film->passes);
  }
  scene.film->tag_update(&scene);
}

TEST(IntegratorKernelScene, ArraysAndConstantsReachTheContext) {
  lumo_test::KernelScene s;
  s.AddSquare(0, 0, 0, 1);
  s.AddSquare(0, 0, 2, 1);
  ASSERT_EQ(s.Update(), "");
  const vlt::KernelContext &kg = s.context();
  EXPECT_EQ(kg.__tri_vindex.width, 4);
  ASSERT_NE(kg.__prim_tri_verts.data, nullptr);
  ASSERT_NE(kg.__shader_flag.data, nullptr);
  ASSERT_NE(kg.__sobol_directions.data, nullptr);
  EXPECT_EQ(kg.constants.integrator.max_bounce, s.scene().integrator->max_bounce + 1);
  EXPECT_EQ(kg.constants.integrator.sobol_dimensions * 32, kg.__sobol_directions.width);
  EXPECT_EQ(kg.constants.film.pass_stride, 4);
}

TEST(IntegratorPasses, LightPassesStoreThenAdd) {
  lumo_test::KernelScene s;
  AddEveryPass(s.scene());
  s.scene().film->use_sample_clamp = true;
  ASSERT_EQ(s.Update(), "");
  const vlt::KernelContext &kg = s.context();
  const vlt::FilmConstants &film = kg.constants.film;
  ASSERT_EQ(film.use_light_pass, 1);
  std::vector<float> pixel(size_t(film.pass_stride), 7.0f);

  k::RadianceAccumulator L;
  k::radiance_reset(&L, 1);
  for (int c = 0; c < k::LIGHT_CLASS_COUNT; c++) {
    L.surface_color[c] = F3(1 + c, 0, 0);
    L.class_direct[c] = F3(0, 10 + c, 0);
    L.class_indirect[c] = F3(0, 0, 20 + c);
  }
  L.primary = F3(30, 0, 0);
  L.environment = F3(31, 0, 0);
  L.occlusion = F3(32, 0, 0);
  L.shadow_sum = vlt::make_float4(0.5f, 0.25f, 0.125f, 99.0f);
  L.mist_visibility = 0.25f;

  struct Expect {
    int offset;
    float3 value;
  };
  const Expect float3_passes[] = {
      {film.pass_diffuse_color, L.surface_color[0]},
      {film.pass_glossy_color, L.surface_color[1]},
      {film.pass_transmission_color, L.surface_color[2]},
      {film.pass_subsurface_color, L.surface_color[3]},
      {film.pass_diffuse_direct, L.class_direct[0]},
      {film.pass_glossy_direct, L.class_direct[1]},
      {film.pass_transmission_direct, L.class_direct[2]},
      {film.pass_subsurface_direct, L.class_direct[3]},
      {film.pass_diffuse_indirect, L.class_indirect[0]},
      {film.pass_glossy_indirect, L.class_indirect[1]},
      {film.pass_transmission_indirect, L.class_indirect[2]},
      {film.pass_subsurface_indirect, L.class_indirect[3]},
      {film.pass_emission, L.primary},
      {film.pass_background, L.environment},
      {film.pass_ao, L.occlusion},
  };
  for (int sample = 0; sample < 2; sample++) {
    k::add_light_passes(&s.context(), pixel.data(), &L, sample);
    const float n = float(sample + 1);
    for (const Expect &e : float3_passes) {
      SCOPED_TRACE(testing::Message() << "offset " << e.offset << " sample " << sample);
      ASSERT_GT(e.offset, 0);
      EXPECT_EQ(pixel[e.offset], n * e.value.x);
      EXPECT_EQ(pixel[e.offset + 1], n * e.value.y);
      EXPECT_EQ(pixel[e.offset + 2], n * e.value.z);
      EXPECT_EQ(pixel[e.offset + 3], 0.0f);
    }
    // The shadow's fourth float sums the light manager's weight.
    EXPECT_EQ(pixel[film.pass_shadow], n * 0.5f);
    EXPECT_EQ(pixel[film.pass_shadow + 2], n * 0.125f);
    EXPECT_EQ(pixel[film.pass_shadow + 3], n * film.shadow_pass_scale);
    EXPECT_EQ(pixel[film.pass_mist], n * 0.75f);
  }
  // The volume class reaches no pass: nothing else changed.
  EXPECT_EQ(pixel[0], 7.0f);
  EXPECT_EQ(pixel[film.pass_depth], 7.0f);

  // Light passes off: nothing is written.
  vlt::KernelContext off = s.context();
  off.constants.film.use_light_pass = 0;
  std::vector<float> untouched(size_t(film.pass_stride), 7.0f);
  k::add_light_passes(&off, untouched.data(), &L, 0);
  EXPECT_EQ(untouched, std::vector<float>(size_t(film.pass_stride), 7.0f));
}

}  // namespace

// Render-pass writes of a sample, on the pass layout the film manager
// makes for a scene with every pass.

#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <vector>

#include "common/kernel_scene.h"
#include "render/film.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"

namespace vlt {
namespace integrator_passes_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace integrator_passes_test
}  // namespace vlt

namespace {

namespace k = vlt::integrator_passes_test;
using vlt::float3;

// Calls the two pass writers, add_light_passes and add_data_passes, on a pixel buffer and checks
// the floats at the offsets held in the film constants. Those offsets come from a real scene, so
// the passes are added first, the scene is updated, and buffers are then sized from pass_stride.
// Buffers start at a marker value, which tells stored, summed and untouched floats apart. Light
// passes are fed from a filled RadianceAccumulator, data passes from a shading point and the
// path's flags, which remember between calls that the passes were written.
float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

// Every pass type from depth to the light pass.
void AddEveryPass(vlt::Scene &scene) {
  // Pass types are single bits, here 1 << 1 up to 1 << 25. Bit 0 is not added by this loop.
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
  // Two squares of two triangles each.
  EXPECT_EQ(kg.__tri_vindex.width, 4);
  ASSERT_NE(kg.__prim_tri_verts.data, nullptr);
  ASSERT_NE(kg.__shader_flag.data, nullptr);
  ASSERT_NE(kg.__sobol_directions.data, nullptr);
  EXPECT_EQ(kg.constants.integrator.max_bounce, s.scene().integrator->max_bounce + 1);
  EXPECT_EQ(kg.constants.integrator.sobol_dimensions * 32, kg.__sobol_directions.width);
  // No passes were added here, so this is the stride of the film's default list; the other tests
  // get their larger layout from AddEveryPass.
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
  // The 7 shows whether sample 0 stores or adds: a pass value of 1 must read 1 after it, not 8,
  // and 2 after sample 1.
  std::vector<float> pixel(size_t(film.pass_stride), 7.0f);

  k::RadianceAccumulator L;
  k::radiance_reset(&L, 1);
  // Each group uses its own component and each class its own number, so a value sent to the wrong
  // pass shows up: glossy direct is (0, 11, 0), glossy indirect (0, 0, 21).
  for (int c = 0; c < k::LIGHT_CLASS_COUNT; c++) {
    L.surface_color[c] = F3(1 + c, 0, 0);
    L.class_direct[c] = F3(0, 10 + c, 0);
    L.class_indirect[c] = F3(0, 0, 20 + c);
  }
  L.primary = F3(30, 0, 0);
  L.environment = F3(31, 0, 0);
  L.occlusion = F3(32, 0, 0);
  // The fourth component is a decoy: 99 must not reach the buffer, where the fourth float takes
  // shadow_pass_scale instead.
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
      // Offset 0 is the start of the pixel, which has to keep its 7 to the end of the loop, so a
      // pass placed there would make the checks meaningless.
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
    // The pass holds 1 - mist_visibility, so 0.25 adds 0.75 per sample and gives 1.5 after the
    // second.
    EXPECT_EQ(pixel[film.pass_mist], n * 0.75f);
  }
  // The volume class reaches no pass: nothing else changed.
  EXPECT_EQ(pixel[0], 7.0f);
  EXPECT_EQ(pixel[film.pass_depth], 7.0f);

  // Light passes off: nothing is written.
  vlt::KernelContext off = s.context();
  // Changes a copy of the context, so the scene's own constants keep the light passes on.
  off.constants.film.use_light_pass = 0;
  std::vector<float> untouched(size_t(film.pass_stride), 7.0f);
  k::add_light_passes(&off, untouched.data(), &L, 0);
  EXPECT_EQ(untouched, std::vector<float>(size_t(film.pass_stride), 7.0f));
}

// A scene with every pass: one square (pass id 7) under a shader of pass
// id 3, a film with a mist and an alpha threshold, and a hand-made "uv" map
// for the square's object.
struct DataScene {
  DataScene() {
    shader = s.AddShader(new vlt::ShaderGraph(), "passes");
    shader->pass_id = 3;
    s.AddSquare(0, 0, 5, 1, shader);
    s.scene().objects[0]->pass_id = 7;
    AddEveryPass(s.scene());
    vlt::Film *film = s.scene().film;
    film->pass_alpha_threshold = 0.5f;
    film->mist_start = 1.0f;
    film->mist_depth = 8.0f;
    EXPECT_EQ(s.Update(), "");
    // A copy, taken after Update has filled it in, so that tests can change constants and array
    // pointers without touching the scene's context.
    kg = s.context();
    // "uv" per corner, all corners (0.25, 0.5).
    map = {vlt::make_uint4(3, 6, 0, 1), vlt::make_uint4(0, 0, 0, 0), vlt::make_uint4(0, 0, 0, 0),
           vlt::make_uint4(0, 0, 0, 0)};
    // Three corners for each of the square's two triangles.
    uvs.assign(6, vlt::make_float4(0.25f, 0.5f, 0.0f, 0.0f));
    // kg now points into this struct's own vectors. They must not be resized while kg is in use,
    // as that could move their storage.
    kg.__attributes_map.data = map.data();
    kg.__attributes_float3.data = uvs.data();
    kg.constants.bvh.attributes_map_stride = 1;
    // The marker is 9, which none of the values expected from the opaque hit equals.
    pixel.assign(size_t(kg.constants.film.pass_stride), 9.0f);
  }

  // A camera hit at (0, 0, 5) (depth 5) on the square, facing the camera.
  std::unique_ptr<k::ShadingPoint> Hit(float transparency) {
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    sd->P = F3(0, 0, 5);
    sd->N = sd->Ng = F3(0, 0, -1);
    sd->object = 0;
    sd->primitive = 0;
    sd->primitive_type = 1;
    sd->u = 0.25f;
    sd->v = 0.25f;
    sd->shader = s.scene().shader_manager->shader_id(shader);
    // Alpha is what the transparent closure leaves: 0.6 gives 0.4. At 0 no closure is added and
    // the hit is fully opaque.
    if (transparency > 0.0f) {
      int slot = k::bsdf_alloc(sd.get(), 0, F3(transparency, transparency, transparency));
      sd->flags |= k::bsdf_transparent_setup(&sd->closures[slot]);
    }
    return sd;
  }

  float At(int offset, int i = 0) const { return pixel[size_t(offset + i)]; }

  lumo_test::KernelScene s;
  vlt::Shader *shader;
  vlt::KernelContext kg;
  std::vector<vlt::uint4> map;
  std::vector<vlt::float4> uvs;
  std::vector<float> pixel;
};

TEST(IntegratorPasses, DataPassesAtTheFirstOpaqueEnoughCameraHit) {
  DataScene d;
  const vlt::FilmConstants &film = d.kg.constants.film;
  k::RadianceAccumulator L;
  k::radiance_reset(&L, 1);
  uint32_t flags = vlt::RKF_CAMERA;

  // Alpha 0.4 under the threshold 0.5: no data passes here.
  auto clear = d.Hit(0.6f);
  k::add_data_passes(&d.kg, d.pixel.data(), &L, clear.get(), 0, &flags, F3(1, 1, 1));
  EXPECT_EQ(flags & vlt::RKF_PASSES_WRITTEN, 0u);
  EXPECT_EQ(d.At(film.pass_depth), 9.0f);

  auto opaque = d.Hit(0.0f);
  k::add_data_passes(&d.kg, d.pixel.data(), &L, opaque.get(), 0, &flags, F3(1, 1, 1));
  EXPECT_NE(flags & vlt::RKF_PASSES_WRITTEN, 0u);
  EXPECT_EQ(d.At(film.pass_depth), 5.0f);
  EXPECT_EQ(d.At(film.pass_object_id), 7.0f);
  EXPECT_EQ(d.At(film.pass_material_id), 3.0f);
  EXPECT_EQ(d.At(film.pass_normal, 2), -1.0f);
  EXPECT_EQ(d.At(film.pass_uv, 0), 0.25f);
  EXPECT_EQ(d.At(film.pass_uv, 1), 0.5f);
  // The third float counts the samples that had a "uv" map. It therefore stays at 1 below, when
  // the second sample hits an object without one.
  EXPECT_EQ(d.At(film.pass_uv, 2), 1.0f);
  EXPECT_EQ(d.At(film.pass_uv, 3), 0.0f);
  EXPECT_EQ(d.At(film.pass_motion_weight), 1.0f);

  // A later sample adds normal and UV but keeps sample 0's depth and ids;
  // an object without "uv" writes zeros.
  uint32_t later = vlt::RKF_CAMERA;
  auto far = d.Hit(0.0f);
  far->P = F3(0, 0, 9);
  far->object = -1;
  k::add_data_passes(&d.kg, d.pixel.data(), &L, far.get(), 1, &later, F3(1, 1, 1));
  EXPECT_EQ(d.At(film.pass_depth), 5.0f);
  EXPECT_EQ(d.At(film.pass_object_id), 7.0f);
  // Two samples of -1 add up, while depth above stays 5 although this hit lies at 9.
  EXPECT_EQ(d.At(film.pass_normal, 2), -2.0f);
  EXPECT_EQ(d.At(film.pass_uv, 0), 0.25f);
  EXPECT_EQ(d.At(film.pass_uv, 2), 1.0f);
  EXPECT_EQ(d.At(film.pass_motion_weight), 2.0f);

  // Written once per sample; not on a path that left the camera.
  const std::vector<float> before = d.pixel;
  // The call above set RKF_PASSES_WRITTEN in later, so a second hit on the same path adds nothing.
  // The bounced flags fail for another reason: they lack RKF_CAMERA.
  k::add_data_passes(&d.kg, d.pixel.data(), &L, opaque.get(), 1, &later, F3(1, 1, 1));
  uint32_t bounced = vlt::RKF_REFLECT;
  k::add_data_passes(&d.kg, d.pixel.data(), &L, opaque.get(), 1, &bounced, F3(1, 1, 1));
  EXPECT_EQ(d.pixel, before);
}

TEST(IntegratorPasses, MistFalloffAndColourCollection) {
  struct Case {
    // Visibility is 1 - m^falloff, with m = (5 - 1) / 8 = 0.5: falloff 2 gives 1 - 0.25 = 0.75 and
    // falloff 3 gives 1 - 0.125 = 0.875.
    float falloff;
    float visibility;
  };
  // Depth 5, start 1, depth 8: m = 0.5.
  const Case cases[] = {{1.0f, 0.5f}, {2.0f, 0.75f}, {0.5f, 1.0f - sqrtf(0.5f)},
                        {3.0f, 1.0f - powf(0.5f, 3.0f)}};
  for (const Case &c : cases) {
    DataScene d;
    // Set on the copied constants after the scene update, so it takes effect without another one.
    d.kg.constants.film.mist_falloff = c.falloff;
    k::RadianceAccumulator L;
    k::radiance_reset(&L, 1);
    uint32_t flags = vlt::RKF_CAMERA;
    auto sd = d.Hit(0.0f);
    int slot = k::bsdf_alloc(sd.get(), 0, F3(0.5f, 0.25f, 1));
    sd->flags |= k::bsdf_diffuse_setup(&sd->closures[slot]);
    k::add_data_passes(&d.kg, d.pixel.data(), &L, sd.get(), 0, &flags, F3(1, 1, 1));
    EXPECT_EQ(L.mist_visibility, c.visibility) << c.falloff;
    // The colour collected for a class is its closure's weight, here (0.5, 0.25, 1). With no
    // glossy closure on the point, that class stays at zero.
    EXPECT_EQ(L.surface_color[k::LIGHT_DIFFUSE].y, 0.25f);
    EXPECT_EQ(L.surface_color[k::LIGHT_GLOSSY].x, 0.0f);
  }
}

}  // namespace

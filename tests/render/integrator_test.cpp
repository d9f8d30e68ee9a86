/*
 * Checks how many Sobol dimensions the integrator asks for, the direction vectors built for them,
 * and the constants and texture that device_update leaves behind. The dimension count sets the
 * size of the direction table, at 32 words per dimension, so the first test's 260 comes back in
 * the update test as 8320 words. The direction tests compare against values worked out by hand
 * from the parameters s, a and m. The update test runs device_update twice on one scene, with a
 * tag_update between, and reads both results through the same reference.
 */
#include <cfloat>
#include <climits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/integrator.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "render/sobol.h"

namespace vlt {
namespace {

// The caller owns the returned scene. Node types are registered before the scene is constructed.
Scene *NewIntegratorScene() {
  register_node_types();
  return new Scene(SceneParams(), DeviceInfo());
}

TEST(SobolDimensions, FromMethodSamplesAndBounces) {
  const int kBig = 1 << 30;
  // At max_bounce 7 the uncapped count is 8 + 12 x samples x 21: one sample gives 260, 64 give
  // 16136, and 100 would give 25208, which the cap cuts to 21201. With 64 light samples and 1
  // diffuse sample the larger number counts, not the sum. The -100 row shows that the result never
  // drops below 1.
  const struct {
    int method;
    int light_samples;  // 0: no light
    int diffuse_samples;
    int max_bounce;
    int expected;
  } cases[] = {
      {Integrator::PATH, 0, 1, 7, 260},
      {Integrator::PATH, 64, 50, 7, 260},  // the path method takes one sample
      {Integrator::BRANCHED_PATH, 64, 1, 7, 16136},
      {Integrator::BRANCHED_PATH, 0, 4, 7, 8 + 12 * 4 * 21},
      {Integrator::BRANCHED_PATH, 0, 100, 7, 21201},
      // 12 x samples x bounces leaves int32 long before the cap.
      {Integrator::BRANCHED_PATH, 0, kBig, 7, 21201},
      {Integrator::BRANCHED_PATH, 0, 1, INT_MAX - 10, 21201},
      {Integrator::PATH, 0, 1, -100, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.light_samples << " "
                                    << c.diffuse_samples << " " << c.max_bounce);
    // A fresh scene for each case keeps a light added by one row from raising the sample count of
    // the next.
    std::unique_ptr<Scene> scene(NewIntegratorScene());
    Integrator *integrator = scene->integrator;
    integrator->method = c.method;
    integrator->diffuse_samples = c.diffuse_samples;
    integrator->max_bounce = c.max_bounce;
    if (c.light_samples > 0) {
      Light *light = create_node<Light>();
      light->samples = c.light_samples;
      scene->lights.push_back(light);
    }
    EXPECT_EQ(integrator->sobol_dimensions(scene.get()), c.expected);
  }
}

TEST(SobolDirections, FirstDimensionsByHand) {
  std::vector<uint32_t> v(32 * 6, 0);
  sobol_generate_direction_vectors(v.data(), 6);
  for (int k = 0; k < 32; k++) {
    EXPECT_EQ(v[k], 1u << (31 - k)) << k;
  }
  // Dimension 1: s 1, a 0, m {1}: each number is the previous XOR itself
  // shifted right by one.
  EXPECT_EQ(v[32 + 0], 0x80000000u);
  EXPECT_EQ(v[32 + 1], 0xC0000000u);
  EXPECT_EQ(v[32 + 2], 0xA0000000u);
  EXPECT_EQ(v[32 + 3], 0xF0000000u);
  for (int k = 1; k < 32; k++) {
    EXPECT_EQ(v[32 + k], v[32 + k - 1] ^ (v[32 + k - 1] >> 1)) << k;
  }
  // Dimension 2: s 2, a 1, m {1, 3}.
  EXPECT_EQ(v[64 + 0], 0x80000000u);
  EXPECT_EQ(v[64 + 1], 0xC0000000u);
  // From index s on, a number is the one s places back, XOR itself shifted right by s, XOR the
  // numbers in between that the bits of a select. Here 0x80000000 ^ 0x20000000 ^ 0xC0000000 =
  // 0x60000000.
  EXPECT_EQ(v[64 + 2], 0x60000000u);
  EXPECT_EQ(v[64 + 3], 0x90000000u);
  // Dimension 3: s 3, a 1, m {1, 3, 1}.
  EXPECT_EQ(v[96 + 2], 0x20000000u);
  EXPECT_EQ(v[96 + 3], 0x50000000u);
  // Dimension 4: s 3, a 2, m {1, 1, 1}.
  EXPECT_EQ(v[128 + 1], 0x40000000u);
  // The high bit of a picks the nearest earlier number, v[2] = 0x20000000: 0x80000000 ^ 0x10000000
  // ^ 0x20000000.
  EXPECT_EQ(v[128 + 3], 0xB0000000u);
  // Dimension 5: s 4, a 1, m {1, 1, 3, 3}.
  EXPECT_EQ(v[160 + 2], 0x60000000u);
  EXPECT_EQ(v[160 + 3], 0x30000000u);
  EXPECT_EQ(v[160 + 4], 0xC8000000u);
}

TEST(SobolDirections, TableEndsAtThePublishedLastDimension) {
  const SobolDirectionRecord &last = sobol_direction_records[SOBOL_NUM_RECORDS - 1];
  EXPECT_EQ(last.d, 21201u);
  EXPECT_EQ(last.s, 18u);
  EXPECT_EQ(last.a, 131059u);
  EXPECT_EQ(last.m[0], 1u);
  EXPECT_EQ(last.m[17], 86317u);
  EXPECT_EQ(last.m[18], 0u);
  // Every initial number is odd and below 2^(k + 1).
  for (int r = 0; r < SOBOL_NUM_RECORDS; r++) {
    const SobolDirectionRecord &rec = sobol_direction_records[r];
    // Record r describes dimension r + 2 counted from one, because the first dimension needs no
    // record.
    ASSERT_EQ(rec.d, uint32_t(r + 2));
    for (uint32_t k = 0; k < rec.s; k++) {
      ASSERT_EQ(rec.m[k] & 1, 1u) << r;
      ASSERT_LT(rec.m[k], 2u << k) << r;
    }
  }
}

TEST(IntegratorUpdate, ConstantsDirectionsAndSampleClamp) {
  std::unique_ptr<Scene> scene(NewIntegratorScene());
  test::FakeDevice device;
  Integrator *integrator = scene->integrator;
  integrator->sample_clamp_direct = 2.0f;
  integrator->filter_glossy = 0.5f;
  integrator->sample_all_lights_direct = true;
  integrator->sample_all_lights_indirect = true;
  integrator->seed = 0;
  // Cleared first, so that the true expected below can only come from device_update.
  scene->film->need_update = false;
  integrator->device_update(&device, &scene->dscene, scene.get());

  const IntegratorConstants &k = scene->dscene.data.integrator;
  // The direct clamp is stored times three, an unset indirect clamp becomes FLT_MAX, and
  // filter_glossy is stored as its reciprocal, 1 / 0.5.
  EXPECT_EQ(k.sample_clamp_direct, 6.0f);
  EXPECT_EQ(k.sample_clamp_indirect, FLT_MAX);
  EXPECT_EQ(k.filter_glossy, 2.0f);
  EXPECT_EQ(k.branched, 0);
  EXPECT_EQ(k.sample_all_lights_direct, 0);  // path method
  EXPECT_EQ(k.sample_all_lights_indirect, 0);
  EXPECT_EQ(uint32_t(k.seed), 0xdc3d74f9u);
  EXPECT_EQ(scene->dscene.sobol_directions.size(), 8320u);
  EXPECT_EQ(k.sobol_dimensions, 260);
  EXPECT_EQ(device.allocated, std::vector<std::string>{"__sobol_directions"});
  EXPECT_TRUE(scene->film->use_sample_clamp);
  EXPECT_TRUE(scene->film->need_update);
  EXPECT_FALSE(integrator->need_update);

  // Branched: the sample-all-lights flags pass; the old directions leave
  // the device first.
  integrator->method = Integrator::BRANCHED_PATH;
  // The first update cleared need_update, so the changed method has to be tagged before the second
  // one.
  integrator->tag_update(scene.get());
  integrator->device_update(&device, &scene->dscene, scene.get());
  EXPECT_EQ(k.branched, 1);
  EXPECT_EQ(k.sample_all_lights_direct, 1);
  EXPECT_EQ(k.sample_all_lights_indirect, 1);
  EXPECT_EQ(device.ops()[1], "tex_free __sobol_directions");
  integrator->device_free(&device, &scene->dscene);
  EXPECT_EQ(device.live_textures(), 0u);
  EXPECT_EQ(scene->dscene.sobol_directions.size(), 0u);
}

TEST(IntegratorUpdate, SeedHashOfOtherSeedsDiffers) {
  EXPECT_EQ(hash_int_pair(0, 0), 0xdc3d74f9u);
  EXPECT_NE(hash_int_pair(1, 0), hash_int_pair(0, 0));
}

}  // namespace
}  // namespace vlt

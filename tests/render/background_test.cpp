/*
 * Checks how the scene's background settings become the constants the kernel reads: the surface
 * shader id with its exclusion bits, the volume shader, ambient occlusion and transparency. Each
 * test edits the background or its default shader, runs the fixture's update and reads the result
 * from the device scene.
 */
#include <cfloat>
#include <memory>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/background.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"

namespace vlt {
namespace {

struct BackgroundFixture {
  BackgroundFixture() {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
    scene->reset();
    // The kernel ids come from the shader manager's numbering.
    scene->shader_manager->mark_used_shaders(scene.get());
  }
  // The reference points into the device scene, so one taken earlier shows the values of a later
  // update too.
  const BackgroundConstants &Update() {
    scene->background->tag_update(scene.get());
    scene->background->device_update(&device, &scene->dscene, scene.get());
    return scene->dscene.data.background;
  }
  // Gives the default background a graph of more than its output node.
  void PaintDefaultBackground() {
    ShaderGraph *graph = new ShaderGraph();
    // The node is not linked to the output; its presence alone keeps the shader from counting as
    // empty.
    graph->create_node<EmissionNode>();
    scene->default_background->set_graph(graph);
  }

  test::FakeDevice device;
  std::unique_ptr<Scene> scene;
};

TEST(BackgroundUpdate, ExclusionBitsFromVisibility) {
  // Each case but the first and last clears one visibility bit and expects one exclusion bit:
  // 0xFF7 lacks 0x8 and gives 0x8000000. Clearing them all gives the five bits together,
  // 0xF800000.
  const struct {
    uint visibility;
    int bits;
  } cases[] = {
      {0xFFF, 0},
      {0xFF7, 0x8000000},
      {0xFEF, 0x4000000},
      {0xFFB, 0x2000000},
      {0xBFF, 0x800000},
      {0xFFE, 0x1000000},
      {0, 0xF800000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.visibility);
    BackgroundFixture f;
    f.PaintDefaultBackground();
    f.scene->background->visibility = c.visibility;
    const int id = 6 | 0x60000000;
    EXPECT_EQ(f.Update().surface_shader, id | c.bits);
    EXPECT_EQ(f.scene->dscene.data.background.volume_shader, -1);
  }
}

TEST(BackgroundUpdate, OutputAloneAndNoShaderAreInvisible) {
  BackgroundFixture f;
  // Shader 6 with 0x60000000 and all five exclusion bits, though visibility was not touched.
  EXPECT_EQ(f.Update().surface_shader, 0x6F800006);  // default_background, output only
  f.scene->background->use_shader = false;
  // Painting makes no difference here, since the default background is no longer the shader in
  // use.
  f.PaintDefaultBackground();
  EXPECT_EQ(f.Update().surface_shader, (7 | 0x60000000) | 0xF800000);  // default_empty
  EXPECT_FALSE(f.scene->background->need_update);
  EXPECT_TRUE(f.scene->integrator->need_update);
}

TEST(BackgroundUpdate, AmbientOcclusionTransparencyAndVolume) {
  BackgroundFixture f;
  Background *bg = f.scene->background;
  bg->ao_factor = 0.5f;
  bg->ao_distance = 3.0f;
  bg->transparent = true;
  const BackgroundConstants &k = f.Update();
  // While use_ao is off the values set above are ignored: the factor is 0 and the distance
  // unlimited.
  EXPECT_EQ(k.ao_factor, 0.0f);
  EXPECT_EQ(k.ao_distance, FLT_MAX);
  EXPECT_EQ(k.transparent, 1);

  bg->use_ao = true;
  f.scene->default_background->has_volume = true;
  f.Update();
  EXPECT_EQ(k.ao_factor, 0.5f);
  EXPECT_EQ(k.ao_distance, 3.0f);
  EXPECT_EQ(k.volume_shader, 6 | 0x60000000);
  // The exclusion bits are masked off because only the surface id can carry them; beneath them
  // both ids name the same shader.
  EXPECT_EQ(k.surface_shader & ~0xF800000, k.volume_shader);
}

}  // namespace
}  // namespace vlt

#include <gtest/gtest.h>

#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

const uint kGrey = 0x3F4CCCCD;  // 0.8f

TEST(SVMProgram, FreshSceneCompilesToTheGoldenProgram) {
  Register();
  UpdatedScene s;
  s.Update();
  const std::vector<Entry> expected = {
      {31, 4, 10, 11},   {31, 12, 13, 14},  {31, 15, 16, 17},  {31, 18, 19, 20},
      // default_surface: geometry normal, diffuse weight, roughness, closure.
      {12, 1, 0, 0},     {4, kGrey, kGrey, kGrey}, {15, 0, 3, 0}, {1, 0xFFFF0302, 0, 0},
      {0, 255, 255, 255}, {0, 0, 0, 0},     {0, 0, 0, 0},      {0, 0, 0, 0},
      // default_light (its emission of strength 0 folds away), background,
      // empty.
      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},
      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},
      {0, 0, 0, 0},
  };
  EXPECT_EQ(s.program(), expected);

  const DeviceScene &d = s.scene->dscene;
  ASSERT_EQ(d.shader_flag.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(d.shader_flag[i], i % 2 == 0 ? 0x1000u : 0u) << i;
  }
  EXPECT_EQ(s.device.allocated, (std::vector<std::string>{"__svm_nodes", "__shader_flag"}));
  EXPECT_TRUE(s.scene->default_surface->has_surface);
  EXPECT_FALSE(s.scene->default_light->has_surface);
  EXPECT_FALSE(s.scene->shader_manager->need_update);

  // Same bytes from a second scene.
  UpdatedScene again;
  again.Update();
  EXPECT_EQ(again.program(), expected);
}

TEST(SVMProgram, ResetSceneKeepsTheOldDefaultsUnused) {
  Register();
  UpdatedScene s;
  s.scene->reset();
  s.Update();
  const std::vector<Entry> program = s.program();
  ASSERT_EQ(program.size(), 37u);
  ASSERT_EQ(s.scene->shaders.size(), 8u);
  // Shaders 0..3 are unused: three end entries each.
  for (int i = 0; i < 4; i++) {
    const uint start = 8 + 3 * i;
    EXPECT_EQ(program[i], (Entry{31, start, start + 1, start + 2})) << i;
    EXPECT_FALSE(s.scene->shaders[i]->used);
  }
  for (size_t i = 8; i < 20; i++) {
    EXPECT_EQ(program[i], (Entry{0, 0, 0, 0})) << i;
  }
  EXPECT_EQ(program[4], (Entry{31, 20, 26, 27}));
  EXPECT_EQ(program[20], (Entry{12, 1, 0, 0}));
  EXPECT_EQ(program[23], (Entry{1, 0xFFFF0302, 0, 0}));
  EXPECT_EQ(program[5], (Entry{31, 28, 29, 30}));
  EXPECT_EQ(program[7], (Entry{31, 34, 35, 36}));
}

}  // namespace
}  // namespace vlt

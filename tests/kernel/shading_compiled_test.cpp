// Programs as the shader compiler writes them, run by the kernel's shader
// entries.

#include "render/nodes_closure.h"
#include "render/render_test_util.h"
#include "shading_harness.h"

namespace {

using namespace shading_test;

TEST(ShadingCompiled, ConstantBackgroundEvaluatesToItsColour) {
  const struct {
    float3 color;
    float strength;
    float3 expected;
  } cases[] = {
      {make_float3(3, 0, 0), 1, make_float3(3, 0, 0)},
      {make_float3(0.5f, 1, 2), 2, make_float3(1, 2, 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.strength);
    vlt::render_test::Compiled compiled([&](vlt::ShaderGraph *g) {
      vlt::BackgroundNode *background = g->create_node<vlt::BackgroundNode>();
      background->color = c.color;
      background->strength = c.strength;
      vlt::render_test::ToSurface(g, background->output("Background"));
    });
    Program program(0);
    for (const vlt::render_test::Entry &e : compiled.s.program()) {
      program.nodes.push_back(uint4{e.x, e.y, e.z, e.w});
    }
    Scene scene;
    scene.Bind(program);
    Input in;
    // The shader's jump entry, behind the scene's default shaders.
    in.shader = 4;
    in.entry = shading_cases::BACKGROUND;
    const Result r = scene.Run(in);
    EXPECT_EQ(r.background.x, c.expected.x);
    EXPECT_EQ(r.background.y, c.expected.y);
    EXPECT_EQ(r.background.z, c.expected.z);
    EXPECT_EQ(r.closure_count, 1);
  }
}

}  // namespace

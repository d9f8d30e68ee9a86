// A background map turned by its texture mapping: the compiled background
// shader, run by the kernel's background entry on a scene built by the
// managers, sees at each direction what the unturned map shows at that
// direction turned back.

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "common/program.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_texture.h"
#include "shading_harness.h"

namespace {

using namespace shading_test;

bool WritePng(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::UINT8);
  if (!out->open(path, spec)) return false;
  const bool written = out->write_image(OIIO::TypeDesc::UINT8, rgb.data());
  return out->close() && written;
}

// The background shader of the bridge: an environment map turned by yaw
// about z, feeding a background closure.
vlt::Shader *AddTurnedMap(lumo_test::KernelScene *ks, const std::string &png, float yaw,
                          const char *name) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::BackgroundNode *background = graph->create_node<vlt::BackgroundNode>();
  background->strength = 1.0f;
  vlt::EnvironmentTextureNode *map = graph->create_node<vlt::EnvironmentTextureNode>();
  map->filename = vlt::ustring(png);
  map->use_alpha = false;
  map->tex_mapping.type = vlt::TextureMapping::TEXTURE;
  map->tex_mapping.rotation = make_float3(0.0f, 0.0f, yaw);
  graph->connect(map->output("Color"), background->input("Color"));
  graph->connect(background->output("Background"), graph->output()->input("Surface"));
  vlt::Shader *shader = ks->AddShader(graph, name);
  shader->tag_update(&ks->scene());
  // Only used shaders are compiled: a square far off uses it.
  ks->AddSquare(100.0f, 0.0f, 0.0f, 0.5f, shader);
  return shader;
}

float3 Background(vlt::KernelContext *kg, int shader, float3 direction) {
  Input in;
  in.kg = kg;
  in.entry = shading_cases::BACKGROUND;
  in.shader = shader;
  in.P = direction;
  in.I = direction;
  Result first;
  bool have = false;
  for (const Build &b : Builds()) {
    std::unique_ptr<Result> r(new Result);
    b.run(in, r.get());
    EXPECT_EQ(r->asserts, 0) << b.name;
    if (!have) {
      first = *r;
      have = true;
    }
    else {
      EXPECT_EQ(std::memcmp(&first.background, &r->background, sizeof(float3)), 0) << b.name;
    }
  }
  return first.background;
}

TEST(ShadingBackgroundMap, TurnedMapIsTheMapAtTheDirectionTurnedBack) {
  lumo_test::TempDir dir;
  // 16 x 8 texels, each with a colour of its own.
  std::vector<uint8_t> rgb(16 * 8 * 3);
  for (int i = 0; i < 16 * 8; i++) {
    rgb[3 * i] = uint8_t(2 * i);
    rgb[3 * i + 1] = uint8_t(255 - i);
    rgb[3 * i + 2] = uint8_t((37 * i) % 251);
  }
  const std::string png = dir.Path("map.png");
  ASSERT_TRUE(WritePng(png, 16, 8, rgb));

  lumo_test::KernelScene ks;
  const float yaws[] = {0.0f, float(M_PI / 4), float(M_PI / 2), -1.0f};
  std::vector<vlt::Shader *> shaders;
  for (float yaw : yaws) {
    shaders.push_back(AddTurnedMap(&ks, png, yaw, "map"));
  }
  ASSERT_EQ(ks.Update(), "");
  auto index_of = [&](vlt::Shader *s) {
    for (size_t i = 0; i < ks.scene().shaders.size(); i++) {
      if (ks.scene().shaders[i] == s) return int(i);
    }
    return -1;
  };

  const float3 directions[] = {make_float3(1, 0, 0), make_float3(0.6f, 0.8f, 0),
                               make_float3(-0.3f, 0.5f, 0.81240384f),
                               make_float3(0.2f, -0.7f, -0.68556546f)};
  for (size_t k = 1; k < shaders.size(); k++) {
    // A texture mapping applies the inverse of its rotation.
    const float c = std::cos(-yaws[k]), s = std::sin(-yaws[k]);
    for (const float3 &d : directions) {
      SCOPED_TRACE(testing::Message() << "yaw " << yaws[k] << " at " << d.x << ", " << d.y);
      const float3 back = make_float3(c * d.x - s * d.y, s * d.x + c * d.y, d.z);
      const float3 turned = Background(&ks.context(), index_of(shaders[k]), d);
      const float3 plain = Background(&ks.context(), index_of(shaders[0]), back);
      EXPECT_GT(plain.x + plain.y + plain.z, 0.0f);
      EXPECT_NEAR(turned.x, plain.x, 1e-4f);
      EXPECT_NEAR(turned.y, plain.y, 1e-4f);
      EXPECT_NEAR(turned.z, plain.z, 1e-4f);
    }
  }
  // The turn is not a no-op: the same direction sees another texel.
  const float3 a = Background(&ks.context(), index_of(shaders[0]), directions[1]);
  const float3 b = Background(&ks.context(), index_of(shaders[2]), directions[1]);
  EXPECT_GT(std::fabs(a.x - b.x) + std::fabs(a.y - b.y) + std::fabs(a.z - b.z), 0.01f);
}

}  // namespace

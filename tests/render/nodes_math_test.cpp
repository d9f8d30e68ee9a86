#include <memory>

#include <gtest/gtest.h>

#include "render/image.h"
#include "render/nodes_math.h"
#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

TEST(VectorNodes, NormalMapAttributesBySpace) {
  const Compiled tangent([](ShaderGraph *g) {
    NormalMapNode *map = g->create_node<NormalMapNode>();
    map->attribute = ustring("Diffuse");
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(map->output("Normal"), d->input("Normal"));
    ToSurface(g, d->output("BSDF"));
  });
  std::unique_ptr<Shader> surface(create_node<Shader>());
  surface->has_surface = true;
  std::unique_ptr<NormalMapNode> node(create_node<NormalMapNode>());
  node->attribute = ustring("Diffuse");
  AttributeRequestSet requests;
  node->request_attributes(surface.get(), &requests);
  EXPECT_TRUE(requests.has_name(ustring("Diffuse.tangent")));
  EXPECT_TRUE(requests.has_name(ustring("Diffuse.tangent_sign")));
  EXPECT_TRUE(requests.has_standard(ATTR_STD_VERTEX_NORMAL));
  node->attribute = ustring();
  requests.clear();
  node->request_attributes(surface.get(), &requests);
  EXPECT_TRUE(requests.has_standard(ATTR_STD_UV_TANGENT));
  EXPECT_TRUE(requests.has_standard(ATTR_STD_UV_TANGENT_SIGN));
  node->space = 1;
  requests.clear();
  node->request_attributes(surface.get(), &requests);
  EXPECT_EQ(requests.size(), 0u);

  const Entry *map = nullptr;
  for (const Entry &e : tangent.surface) {
    if (e.x == SVM_NODE_NORMAL_MAP) map = &e;
  }
  ASSERT_NE(map, nullptr);
  ShaderManager *manager = tangent.s.scene->shader_manager;
  EXPECT_EQ(map->z, uint(manager->attribute_id(ustring("Diffuse.tangent"))));
  EXPECT_EQ(map->w, uint(manager->attribute_id(ustring("Diffuse.tangent_sign"))));
  EXPECT_EQ(map->y >> 24, 0u);

  const Compiled object([](ShaderGraph *g) {
    NormalMapNode *map = g->create_node<NormalMapNode>();
    map->space = 1;
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(map->output("Normal"), d->input("Normal"));
    ToSurface(g, d->output("BSDF"));
  });
  for (const Entry &e : object.surface) {
    if (e.x == SVM_NODE_NORMAL_MAP) {
      EXPECT_EQ(e.z, 0u);
      EXPECT_EQ(e.w, 0u);
      EXPECT_EQ(e.y >> 24, 1u);
    }
  }
}

TEST(VectorNodes, NormalAndVectorTransformEntries) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    NormalNode *normal = g->create_node<NormalNode>();
    normal->direction = make_float3(0.0f, 0.6f, 0.8f);
    g->connect(geom->output("Normal"), normal->input("Normal"));
    VectorTransformNode *transform = g->create_node<VectorTransformNode>();
    transform->type = 2;
    transform->convert_from = 1;
    transform->convert_to = 2;
    g->connect(geom->output("Incoming"), transform->input("Vector"));
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(normal->output("Dot"), d->input("Roughness"));
    g->connect(transform->output("Vector"), d->input("Normal"));
    ToSurface(g, d->output("BSDF"));
  });
  bool normal_seen = false, transform_seen = false;
  for (size_t i = 0; i < c.surface.size(); i++) {
    const Entry &e = c.surface[i];
    if (e.x == SVM_NODE_NORMAL) {
      normal_seen = true;
      EXPECT_EQ(c.surface[i + 1], (Entry{0, Bits(0.6f), Bits(0.8f), 0}));
    }
    if (e.x == SVM_NODE_VECTOR_TRANSFORM) {
      transform_seen = true;
      EXPECT_EQ(e.y, 0x00020102u);
      EXPECT_EQ(e.w, 0u);
    }
  }
  EXPECT_TRUE(normal_seen);
  EXPECT_TRUE(transform_seen);
}

TEST(ImageManagerRegistration, KeysUsersAndSlots) {
  ImageManager images;
  images.set_max_images(IMAGE_DATA_TYPE_BYTE4, 2);
  images.set_image_info("hdr.exr", IMAGE_DATA_TYPE_FLOAT4, true);
  images.set_image_info("mask.png", IMAGE_DATA_TYPE_BYTE, true);
  bool is_float = false, is_linear = true;
  const int a = images.add_image("a.png", nullptr, false, 0.0f, is_float, is_linear, 0, 0, true);
  EXPECT_FALSE(is_float);
  EXPECT_FALSE(is_linear);
  // Same key, same id; the interpolation or extension makes another key.
  EXPECT_EQ(images.add_image("a.png", nullptr, false, 0.0f, is_float, is_linear, 0, 0, false), a);
  const int b = images.add_image("a.png", nullptr, false, 0.0f, is_float, is_linear, 1, 0, true);
  EXPECT_NE(b, a);
  EXPECT_EQ(images.users(a), 2);

  testing::internal::CaptureStdout();
  EXPECT_EQ(images.add_image("c.png", nullptr, false, 0.0f, is_float, is_linear, 0, 0, true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ImageManager::add_image: Reached byte4 image limit (2), skipping 'c.png'\n");

  // A float kind sets the float flag; ids of a kind start after the kinds
  // before it.
  const int hdr = images.add_image("hdr.exr", nullptr, false, 0.0f, is_float, is_linear, 0, 0, true);
  EXPECT_TRUE(is_float);
  EXPECT_TRUE(is_linear);
  EXPECT_EQ(hdr, 0);
  EXPECT_EQ(a, 1024);
  // A single-channel byte image has slots of its own.
  is_float = false;
  const int mask = images.add_image("mask.png", nullptr, false, 0.0f, is_float, is_linear, 0, 0,
                                    true);
  EXPECT_EQ(mask, 1024 + 2 + 1024 + 1024);
  EXPECT_FALSE(is_float);

  // Releasing: unknown keys do nothing; a slot is freed by the next update.
  images.remove_image("nothing.png", nullptr, 0, 0);
  images.remove_image("a.png", nullptr, 1, 0);
  EXPECT_EQ(images.users(b), 0);
  images.device_update();
  EXPECT_EQ(images.add_image("c.png", nullptr, false, 0.0f, is_float, is_linear, 0, 0, true), b);
}

}  // namespace
}  // namespace vlt

namespace vlt {
namespace {

TEST(NodeProgramOperandsDeathTest, EightBitLanesRefuseWiderValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SVMCompiler compiler(nullptr, nullptr);
  EXPECT_EQ(compiler.encode_uchar4(1, 2, 3, 255), 0xff030201u);
  // 256 would carry into the next lane.
  EXPECT_DEATH(compiler.encode_uchar4(1, 256), "255");
}

}  // namespace
}  // namespace vlt

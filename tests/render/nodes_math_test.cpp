/*
 * Checks the program entries and attribute requests of the normal map, normal and vector transform
 * nodes, and how the compiler packs four operands into one word. The graph tests compile a small
 * shader through Compiled and search its surface entries for a node's code, then compare the
 * operand words. Attribute ids are read back from the shader manager of the scene that compiled
 * the program, so both sides use the same numbering. The packing test needs no scene and calls the
 * compiler directly.
 */
#include <memory>

#include <gtest/gtest.h>

#include "render/shader/nodes_math.h"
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
  // This node belongs to no graph, so the test owns it and can change its fields between requests.
  std::unique_ptr<NormalMapNode> node(create_node<NormalMapNode>());
  node->attribute = ustring("Diffuse");
  AttributeRequestSet requests;
  node->request_attributes(surface.get(), &requests);
  EXPECT_TRUE(requests.has_name(ustring("Diffuse.tangent")));
  EXPECT_TRUE(requests.has_name(ustring("Diffuse.tangent_sign")));
  EXPECT_TRUE(requests.has_standard(ATTR_STD_VERTEX_NORMAL));
  // With an empty name the request falls back to the standard UV tangent and its sign.
  node->attribute = ustring();
  requests.clear();
  node->request_attributes(surface.get(), &requests);
  EXPECT_TRUE(requests.has_standard(ATTR_STD_UV_TANGENT));
  EXPECT_TRUE(requests.has_standard(ATTR_STD_UV_TANGENT_SIGN));
  // Space 1 needs no tangent frame, so nothing may be requested.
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
  // The top byte of y holds the space: 0 here, 1 for the object graph below.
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
      // The direction follows in an entry of its own as raw float bits; x is 0.0, whose bits are
      // 0.
      EXPECT_EQ(c.surface[i + 1], (Entry{0, Bits(0.6f), Bits(0.8f), 0}));
    }
    if (e.x == SVM_NODE_VECTOR_TRANSFORM) {
      transform_seen = true;
      // Type 2, from 1 and to 2 take one byte each: 2 + (1 << 8) + (2 << 16) = 0x00020102.
      EXPECT_EQ(e.y, 0x00020102u);
      EXPECT_EQ(e.w, 0u);
    }
  }
  EXPECT_TRUE(normal_seen);
  EXPECT_TRUE(transform_seen);
}

}  // namespace
}  // namespace vlt

namespace vlt {
namespace {

TEST(NodeProgramOperandsDeathTest, EightBitLanesRefuseWiderValues) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SVMCompiler compiler(nullptr, nullptr);
  // The first argument lands in the lowest byte, and 255 is the largest value a lane holds.
  EXPECT_EQ(compiler.encode_uchar4(1, 2, 3, 255), 0xff030201u);
  // 256 would carry into the next lane.
  EXPECT_DEATH(compiler.encode_uchar4(1, 256), "255");
}

}  // namespace
}  // namespace vlt

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/constant_fold.h"
#include "render/nodes_closure.h"
#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

uint Pack(uint a, uint b, uint c, uint d) { return a | (b << 8) | (c << 16) | (d << 24); }

const Entry kSetGrey = {SVM_NODE_CLOSURE_SET_WEIGHT, Bits(0.8f), Bits(0.8f), Bits(0.8f)};
// The default normal: the geometry node writes it into slots 0-2.
const Entry kNormal = {SVM_NODE_GEOMETRY, 1, 0, 0};

typedef std::function<ShaderNode *(ShaderGraph *)> NodeMaker;

template<typename T> NodeMaker Make(const std::function<void(T *)> &set = nullptr) {
  return [set](ShaderGraph *g) {
    T *node = g->create_node<T>();
    if (set) {
      set(node);
    }
    return node;
  };
}

// The node's closure output straight into the shader's surface.
Compiled SurfaceOf(const NodeMaker &make, float filter_glossy = 0.0f) {
  return Compiled(
      [&](ShaderGraph *g) {
        ShaderNode *node = make(g);
        ToSurface(g, node->outputs[0]);
      },
      filter_glossy);
}

TEST(ClosureNodes, EntriesOfEachClassWithDefaults) {
  const uint one = Bits(1.0f), half = Bits(0.5f), fifth = Bits(0.2f);
  const struct {
    const char *name;
    NodeMaker make;
    std::vector<Entry> surface;
  } cases[] = {
      // No "Normal" socket: 255 in the normal lane, and no geometry node.
      {"transparent", Make<TransparentBsdfNode>(),
       {kSetGrey, {1, Pack(31, 255, 255, 255), 0, 0}, {255, 255, 255, 255}, kEnd}},
      {"translucent", Make<TranslucentBsdfNode>(),
       {kNormal, kSetGrey, {1, Pack(21, 255, 255, 255), 0, 0}, {0, 255, 255, 255}, kEnd}},
      {"velvet", Make<VelvetBsdfNode>(),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, one, 3, 0}, {1, Pack(16, 3, 255, 255), one, 0},
        {0, 255, 255, 255}, kEnd}},
      // "Smooth" (param2) gets its slot before "Size" (param1).
      {"toon", Make<ToonBsdfNode>(),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, 0, 3, 0}, {SVM_NODE_VALUE_F, half, 4, 0},
        {1, Pack(5, 4, 3, 255), half, 0}, {0, 255, 255, 255}, kEnd}},
      {"toon glossy", Make<ToonBsdfNode>([](ToonBsdfNode *n) { n->component = CLOSURE_TOON_GLOSSY; }),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, 0, 3, 0}, {SVM_NODE_VALUE_F, half, 4, 0},
        {1, Pack(18, 4, 3, 255), half, 0}, {0, 255, 255, 255}, kEnd}},
      // Offset (param3) first; the tangent is not linked by default.
      {"hair", Make<HairBsdfNode>(),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, 0, 3, 0}, {SVM_NODE_VALUE_F, fifth, 4, 0},
        {SVM_NODE_VALUE_F, fifth, 5, 0}, {1, Pack(19, 5, 4, 255), fifth, fifth}, {0, 255, 3, 255},
        kEnd}},
      {"hair transmission",
       Make<HairBsdfNode>([](HairBsdfNode *n) { n->component = CLOSURE_HAIR_TRANSMISSION; }),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, 0, 3, 0}, {SVM_NODE_VALUE_F, fifth, 4, 0},
        {SVM_NODE_VALUE_F, fifth, 5, 0}, {1, Pack(29, 5, 4, 255), fifth, fifth}, {0, 255, 3, 255},
        kEnd}},
      // Multiscatter: the default tangent (3-5) from the geometry, and all
      // four parameter lanes, the colour once more among them.
      {"anisotropic multiscatter",
       Make<AnisotropicBsdfNode>([](AnisotropicBsdfNode *n) {
         n->distribution = CLOSURE_ANISOTROPIC_MULTISCATTER_GGX;
       }),
       {kNormal, {SVM_NODE_GEOMETRY, 2, 3, 0}, kSetGrey, {SVM_NODE_VALUE_F, 0, 6, 0},
        {SVM_NODE_VALUE_V, 7, 0, 0}, {SVM_NODE_VALUE_V, Bits(0.8f), Bits(0.8f), Bits(0.8f)},
        {SVM_NODE_VALUE_F, half, 10, 0}, {SVM_NODE_VALUE_F, fifth, 11, 0},
        {1, Pack(13, 11, 10, 255), fifth, half}, {0, 3, 6, 7}, kEnd}},
      {"anisotropic beckmann",
       Make<AnisotropicBsdfNode>(
           [](AnisotropicBsdfNode *n) { n->distribution = CLOSURE_ANISOTROPIC_BECKMANN; }),
       {kNormal, {SVM_NODE_GEOMETRY, 2, 3, 0}, kSetGrey, {SVM_NODE_VALUE_F, 0, 6, 0},
        {SVM_NODE_VALUE_F, half, 7, 0}, {SVM_NODE_VALUE_F, fifth, 8, 0},
        {1, Pack(14, 8, 7, 255), fifth, half}, {0, 3, 6, 255}, kEnd}},
      // Burley, scale 0.01, radius 0.1, sharpness 0, texture blur 1.
      {"subsurface", Make<SubsurfaceScatteringNode>(),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_V, 3, 0, 0},
        {SVM_NODE_VALUE_V, Bits(0.1f), Bits(0.1f), Bits(0.1f)}, {SVM_NODE_VALUE_F, 0, 6, 0},
        {SVM_NODE_VALUE_F, one, 7, 0}, {SVM_NODE_VALUE_F, Bits(0.01f), 8, 0},
        {1, Pack(34, 8, 7, 255), Bits(0.01f), one}, {0, 255, 3, 6}, kEnd}},
      {"subsurface cubic",
       Make<SubsurfaceScatteringNode>(
           [](SubsurfaceScatteringNode *n) { n->falloff = CLOSURE_SUBSURFACE_CUBIC; }),
       {kNormal, kSetGrey, {SVM_NODE_VALUE_V, 3, 0, 0},
        {SVM_NODE_VALUE_V, Bits(0.1f), Bits(0.1f), Bits(0.1f)}, {SVM_NODE_VALUE_F, 0, 6, 0},
        {SVM_NODE_VALUE_F, one, 7, 0}, {SVM_NODE_VALUE_F, Bits(0.01f), 8, 0},
        {1, Pack(32, 8, 7, 255), Bits(0.01f), one}, {0, 255, 3, 6}, kEnd}},
      {"background", Make<BackgroundNode>(),
       {kSetGrey, {SVM_NODE_CLOSURE_BACKGROUND, 255, 0, 0}, kEnd}},
      {"holdout", Make<HoldoutNode>(),
       {{SVM_NODE_CLOSURE_SET_WEIGHT, one, one, one}, {SVM_NODE_CLOSURE_HOLDOUT, 255, 0, 0}, kEnd}},
      // "NormalIn" is not compiled.
      {"ambient occlusion", Make<AmbientOcclusionNode>(),
       {kSetGrey, {SVM_NODE_CLOSURE_AMBIENT_OCCLUSION, 255, 0, 0}, kEnd}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Compiled compiled = SurfaceOf(c.make);
    EXPECT_EQ(compiled.surface, c.surface);
    EXPECT_EQ(compiled.shader->has_surface_transparent, std::string(c.name) == "transparent");
    EXPECT_EQ(compiled.shader->has_surface_bssrdf, std::string(c.name).find("subsurface") == 0);
  }
}

TEST(ClosureNodes, RoughnessSimplification) {
  const uint ior = Bits(0.3f), small = Bits(2e-4f);
  const Entry normal_lanes = {0, 255, 255, 255};
  const struct {
    const char *name;
    NodeMaker make;
    float filter_glossy;
    std::vector<Entry> surface;
    bool integrator_dependency;
  } cases[] = {
      // Sharp: no parameter slots at all.
      {"glossy sharp", Make<GlossyBsdfNode>([](GlossyBsdfNode *n) { n->roughness = 0.0f; }), 0.0f,
       {kNormal, kSetGrey, {1, 0xFFFFFF07, 0, 0}, normal_lanes, kEnd}, true},
      {"glossy filtered", Make<GlossyBsdfNode>([](GlossyBsdfNode *n) { n->roughness = 0.0f; }),
       0.5f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, 0, 3, 0}, {1, Pack(8, 3, 255, 255), 0, 0},
        normal_lanes, kEnd},
       true},
      {"glossy at the limit", Make<GlossyBsdfNode>([](GlossyBsdfNode *n) { n->roughness = 1e-4f; }),
       0.0f, {kNormal, kSetGrey, {1, 0xFFFFFF07, 0, 0}, normal_lanes, kEnd}, true},
      {"glossy above the limit",
       Make<GlossyBsdfNode>([](GlossyBsdfNode *n) { n->roughness = 2e-4f; }), 0.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, small, 3, 0}, {1, Pack(8, 3, 255, 255), small, 0},
        normal_lanes, kEnd},
       false},
      {"glossy beckmann sharp",
       Make<GlossyBsdfNode>([](GlossyBsdfNode *n) {
         n->roughness = 0.0f;
         n->distribution = CLOSURE_REFLECTION_BECKMANN;
       }),
       0.0f, {kNormal, kSetGrey, {1, 0xFFFFFF07, 0, 0}, normal_lanes, kEnd}, true},
      // Multiscatter passes the colour as a third parameter.
      {"glossy multiscatter",
       Make<GlossyBsdfNode>(
           [](GlossyBsdfNode *n) { n->distribution = CLOSURE_REFLECTION_MULTISCATTER_GGX; }),
       0.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_V, 3, 0, 0},
        {SVM_NODE_VALUE_V, Bits(0.8f), Bits(0.8f), Bits(0.8f)},
        {SVM_NODE_VALUE_F, Bits(0.2f), 6, 0}, {1, Pack(10, 6, 255, 255), Bits(0.2f), 0},
        {0, 255, 3, 255}, kEnd},
       false},
      // Glass and refraction default to roughness 0: sharp, with the IOR.
      {"glass sharp", Make<GlassBsdfNode>(), 0.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, ior, 3, 0}, {1, Pack(28, 255, 3, 255), 0, ior},
        normal_lanes, kEnd},
       true},
      {"glass filtered", Make<GlassBsdfNode>(), 1.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, ior, 3, 0}, {SVM_NODE_VALUE_F, 0, 4, 0},
        {1, Pack(26, 4, 3, 255), 0, ior}, normal_lanes, kEnd},
       true},
      {"glass multiscatter",
       Make<GlassBsdfNode>([](GlassBsdfNode *n) {
         n->roughness = 0.5f;
         n->distribution = CLOSURE_GLASS_MULTISCATTER_GGX;
       }),
       0.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_V, 3, 0, 0},
        {SVM_NODE_VALUE_V, Bits(0.8f), Bits(0.8f), Bits(0.8f)}, {SVM_NODE_VALUE_F, ior, 6, 0},
        {SVM_NODE_VALUE_F, Bits(0.5f), 7, 0}, {1, Pack(27, 7, 6, 255), Bits(0.5f), ior},
        {0, 255, 3, 255}, kEnd},
       false},
      {"refraction sharp", Make<RefractionBsdfNode>(), 0.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, ior, 3, 0}, {1, Pack(22, 255, 3, 255), 0, ior},
        normal_lanes, kEnd},
       true},
      {"refraction filtered", Make<RefractionBsdfNode>(), 1.0f,
       {kNormal, kSetGrey, {SVM_NODE_VALUE_F, ior, 3, 0}, {SVM_NODE_VALUE_F, 0, 4, 0},
        {1, Pack(24, 4, 3, 255), 0, ior}, normal_lanes, kEnd},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Compiled compiled = SurfaceOf(c.make, c.filter_glossy);
    EXPECT_EQ(compiled.surface, c.surface);
    EXPECT_EQ(compiled.shader->has_integrator_dependency, c.integrator_dependency);
  }
}

TEST(ClosureNodes, LinkedRoughnessIsNeverSharp) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    GlossyBsdfNode *glossy = g->create_node<GlossyBsdfNode>();
    glossy->roughness = 0.0f;
    g->connect(geom->output("Backfacing"), glossy->input("Roughness"));
    ToSurface(g, glossy->output("BSDF"));
  });
  // Normal (0-2) and backfacing (3) from the one geometry node.
  EXPECT_EQ(c.surface, (std::vector<Entry>{kNormal,
                                           {SVM_NODE_LIGHT_PATH, 8, 3, 0},
                                           kSetGrey,
                                           {1, Pack(8, 3, 255, 255), 0, 0},
                                           {0, 255, 255, 255},
                                           kEnd}));
  EXPECT_FALSE(c.shader->has_integrator_dependency);
}

TEST(ClosureNodes, SharpGlossyFollowsTheIntegrator) {
  Compiled c([](ShaderGraph *g) {
    GlossyBsdfNode *glossy = g->create_node<GlossyBsdfNode>();
    glossy->roughness = 0.0f;
    ToSurface(g, glossy->output("BSDF"));
  });
  const auto closure_kind = [&]() {
    for (const Entry &e : c.surface) {
      if (e.x == SVM_NODE_CLOSURE_BSDF) {
        return int(e.y & 0xFF);
      }
    }
    return -1;
  };
  EXPECT_EQ(closure_kind(), CLOSURE_REFLECTION_SHARP);
  const float filters[] = {0.5f, 0.0f, 0.25f};
  const int kinds[] = {CLOSURE_REFLECTION_GGX, CLOSURE_REFLECTION_SHARP, CLOSURE_REFLECTION_GGX};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(filters[i]);
    Scene *scene = c.s.scene.get();
    scene->integrator->filter_glossy = filters[i];
    scene->integrator->tag_update(scene);
    EXPECT_TRUE(scene->shader_manager->need_update);
    c.Update();
    EXPECT_EQ(closure_kind(), kinds[i]);
  }
}

}  // namespace
}  // namespace vlt

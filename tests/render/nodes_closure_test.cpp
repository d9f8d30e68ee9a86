/*
 * Compiles small shader graphs and compares the resulting programs entry by entry, each entry
 * being four words. In the tables a maker creates and adjusts one node, its first output feeds the
 * surface, and the compiled program is held against a written-out list. Slot numbers in those
 * lists follow the order in which a node's inputs get their slots, so reordering that changes the
 * expected values. Other tests call the nodes directly, for simplification, folding and feature
 * answers; they register the node types before creating a graph.
 */
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

// Packs four bytes into a word, the first in the lowest byte. Nothing is masked, so each argument
// must stay below 256. Pack(31, 255, 255, 255) is 0xFFFFFF1F: kind 31 with three unused lanes.
uint Pack(uint a, uint b, uint c, uint d) { return a | (b << 8) | (c << 16) | (d << 24); }

// The weight entry for an unlinked colour of 0.8, the default of many closures here. Floats travel
// in entries as their bit patterns.
const Entry kSetGrey = {SVM_NODE_CLOSURE_SET_WEIGHT, Bits(0.8f), Bits(0.8f), Bits(0.8f)};
// The default normal: the geometry node writes it into slots 0-2.
const Entry kNormal = {SVM_NODE_GEOMETRY, 1, 0, 0};

// Nodes are created by a graph, and the tables are written before any graph exists, so a row
// stores how to make its node.
typedef std::function<ShaderNode *(ShaderGraph *)> NodeMaker;

// The setter is captured by value, so the maker can be stored and called later. Left out, it is an
// empty function that tests false, and the node keeps its defaults.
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
  // Only the first output is linked, so a node used here must have its closure as output 0. The
  // filter value is handed on for the tests of roughness.
  return Compiled(
      [&](ShaderGraph *g) {
        ShaderNode *node = make(g);
        ToSurface(g, node->outputs[0]);
      },
      filter_glossy);
}

// A BSDF takes two entries. The first holds 1, then kind, param1 slot, param2 slot and mix weight
// slot packed in a word, then both parameter values. The second holds the slots of normal,
// tangent, param3 and param4. 255 means that a lane has no slot.
TEST(ClosureNodes, EntriesOfEachClassWithDefaults) {
  // Bit patterns of the default parameter values that recur in the table.
  const uint one = Bits(1.0f), half = Bits(0.5f), fifth = Bits(0.2f);
  // Slots are handed out from 0 upwards. With the normal in 0 to 2, velvet's only parameter gets
  // slot 3, and that number reappears in the packed word of its closure entry.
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
         // The colour fills slots 7 to 9 as param4, which pushes the last two parameters to 10 and
         // 11. In the Beckmann case that follows, without the colour, they sit in 7 and 8.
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
    // The expected shader flags are derived from the row's name, so renaming a row can change what
    // it tests.
    EXPECT_EQ(compiled.shader->has_surface_transparent, std::string(c.name) == "transparent");
    // A result of 0 from find means the name begins with the word, which covers both subsurface
    // rows.
    EXPECT_EQ(compiled.shader->has_surface_bssrdf, std::string(c.name).find("subsurface") == 0);
  }
}

// An unlinked roughness of at most 1e-4 turns the closure into its sharp kind, unless the
// integrator filters glossy rays. The boundary is tested from both sides: 1e-4 is sharp and 2e-4
// is not. Multiscatter rows have a roughness well above the limit and keep their kind.
TEST(ClosureNodes, RoughnessSimplification) {
  // The IOR default of the glass and refraction nodes, and a roughness just over the limit.
  const uint ior = Bits(0.3f), small = Bits(2e-4f);
  // The second entry of a closure with a normal in slot 0 but no tangent and no further
  // parameters.
  const Entry normal_lanes = {0, 255, 255, 255};
  // The dependency flag follows the roughness, not the outcome. A glossy node at 0 with filter 0.5
  // stays GGX and still has it, because a later filter of 0 would make it sharp; at 2e-4 no filter
  // value matters.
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
         // The sharp kind is the same whichever distribution was chosen: the packed word
         // 0xFFFFFF07 matches the first row, kind 7 with no slots at all.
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
         // The colour takes 3 to 5, so the IOR lands in 6 and the roughness in 7. In the packed
         // word roughness comes first, as param1, although its slot is given out last.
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
    // The row's filter value has to be in place when the shader is compiled, since the choice of
    // kind is made then.
    const Compiled compiled = SurfaceOf(c.make, c.filter_glossy);
    EXPECT_EQ(compiled.surface, c.surface);
    EXPECT_EQ(compiled.shader->has_integrator_dependency, c.integrator_dependency);
  }
}

// A linked roughness is known only while shading, so the closure must keep its kind even though
// the socket's own value is 0.
TEST(ClosureNodes, LinkedRoughnessIsNeverSharp) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    GlossyBsdfNode *glossy = g->create_node<GlossyBsdfNode>();
    // Would select the sharp kind if the socket were not linked below.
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
  // No filter value can change the outcome, so the shader need not be compiled again when the
  // integrator changes.
  EXPECT_FALSE(c.shader->has_integrator_dependency);
}

// One shader is recompiled several times as the filter changes. The simplification overwrites the
// node's distribution, so the node must remember the chosen one to return from sharp to GGX.
TEST(ClosureNodes, SharpGlossyFollowsTheIntegrator) {
  Compiled c([](ShaderGraph *g) {
    GlossyBsdfNode *glossy = g->create_node<GlossyBsdfNode>();
    glossy->roughness = 0.0f;
    ToSurface(g, glossy->output("BSDF"));
  });
  // Reads the program through a reference, so after each update it sees the new entries. It
  // returns the low byte of the first BSDF entry's second word, or -1 if there is no such entry.
  const auto closure_kind = [&]() {
    for (const Entry &e : c.surface) {
      if (e.x == SVM_NODE_CLOSURE_BSDF) {
        return int(e.y & 0xFF);
      }
    }
    return -1;
  };
  EXPECT_EQ(closure_kind(), CLOSURE_REFLECTION_SHARP);
  // The zero in the middle makes the node go back to sharp and then leave it again, which one
  // change alone would not test.
  const float filters[] = {0.5f, 0.0f, 0.25f};
  const int kinds[] = {CLOSURE_REFLECTION_GGX, CLOSURE_REFLECTION_SHARP, CLOSURE_REFLECTION_GGX};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(filters[i]);
    Scene *scene = c.s.scene.get();
    scene->integrator->filter_glossy = filters[i];
    // Changing the value alone is not noticed. Tagging the integrator is what marks the shader
    // manager for an update, and only then does the update compile the shader again.
    scene->integrator->tag_update(scene);
    EXPECT_TRUE(scene->shader_manager->need_update);
    c.Update();
    EXPECT_EQ(closure_kind(), kinds[i]);
  }
}

// Tests the node by itself, without compiling, so that the copy can be made exactly between the
// two simplifications.
TEST(ClosureNodes, CopiesKeepTheSavedDistribution) {
  // Comes before the graph, which creates nodes of registered types.
  Register();
  UpdatedScene s;
  Scene *scene = s.scene.get();
  ShaderGraph g;
  GlassBsdfNode *glass = g.create_node<GlassBsdfNode>();
  // Not the default, which is GGX, so a copy that merely fell back to the default would be caught.
  glass->distribution = CLOSURE_GLASS_BECKMANN;
  scene->integrator->filter_glossy = 0.0f;
  // The node's default roughness is 0, and with no filter that makes it sharp.
  glass->simplify_for_scene(scene);
  EXPECT_EQ(glass->distribution, CLOSURE_GLASS_SHARP);
  EXPECT_EQ(glass->closure_type(), CLOSURE_GLASS_SHARP);
  // A copy made after the switch still knows the user's choice.
  std::unique_ptr<ShaderNode> copy(glass->clone());
  GlassBsdfNode *glass_copy = static_cast<GlassBsdfNode *>(copy.get());
  scene->integrator->filter_glossy = 1.0f;
  // The clone starts out sharp, and the filter of 1 must bring back Beckmann, in the distribution
  // as well as in the closure field.
  glass_copy->simplify_for_scene(scene);
  EXPECT_EQ(glass_copy->distribution, CLOSURE_GLASS_BECKMANN);
  EXPECT_EQ(glass_copy->closure, CLOSURE_GLASS_BECKMANN);
  // The clone shares the original's socket objects until its graph
  // rebuilds them; this one never joins a graph.
  glass_copy->inputs.clear();
  glass_copy->outputs.clear();
}

// Volumes have no normal, so their slots start at 0, and their closure is a single entry holding
// kind, both parameter slots and the mix weight slot, then the two values.
TEST(ClosureNodes, VolumeEntries) {
  const Compiled scatter([](ShaderGraph *g) {
    ScatterVolumeNode *v = g->create_node<ScatterVolumeNode>();
    v->density = 2.0f;
    v->anisotropy = 0.3f;
    // Linked by hand because the helper only reaches the surface socket.
    g->connect(v->output("Volume"), g->output()->input("Volume"));
  });
  // One entry, no second: "Anisotropy" (param2) gets its slot first.
  EXPECT_EQ(scatter.volume,
            (std::vector<Entry>{kSetGrey,
                                {SVM_NODE_VALUE_F, Bits(0.3f), 0, 0},
                                {SVM_NODE_VALUE_F, Bits(2.0f), 1, 0},
                                {SVM_NODE_CLOSURE_VOLUME, Pack(41, 1, 0, 255), Bits(2.0f), Bits(0.3f)},
                                kEnd}));
  // Set by the volume link alone; the surface is left unconnected.
  EXPECT_TRUE(scatter.shader->has_volume);

  const Compiled absorption([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    AbsorptionVolumeNode *v = g->create_node<AbsorptionVolumeNode>();
    // A linked colour changes how the weight is made: it is read from slots 0 to 2 at shading time
    // and not stored as a constant. Density then takes slot 3, and the second parameter's lane
    // stays 255.
    g->connect(geom->output("Position"), v->input("Color"));
    g->connect(v->output("Volume"), g->output()->input("Volume"));
  });
  EXPECT_EQ(absorption.volume,
            (std::vector<Entry>{{SVM_NODE_GEOMETRY, 0, 0, 0},
                                {SVM_NODE_CLOSURE_WEIGHT, 0, 0, 0},
                                {SVM_NODE_VALUE_F, Bits(1.0f), 3, 0},
                                {SVM_NODE_CLOSURE_VOLUME, Pack(40, 3, 255, 255), Bits(1.0f), 0},
                                kEnd}));
}

// One node appears in two programs and must take its mix weight slot afresh in each: none in the
// surface, where it is linked directly, and slot 1 in the volume.
TEST(ClosureNodes, HoldoutTakesTheMixWeightOfItsProgram) {
  // The holdout feeds the surface directly and the volume through a mix.
  const Compiled c([](ShaderGraph *g) {
    HoldoutNode *holdout = g->create_node<HoldoutNode>();
    AbsorptionVolumeNode *absorption = g->create_node<AbsorptionVolumeNode>();
    MixClosureNode *mix = g->create_node<MixClosureNode>();
    // Neither 0 nor 1, so both branches of the mix remain.
    mix->fac = 0.25f;
    g->connect(holdout->output("Holdout"), mix->input("Closure1"));
    g->connect(absorption->output("Volume"), mix->input("Closure2"));
    g->connect(mix->output("Closure"), g->output()->input("Volume"));
    ToSurface(g, holdout->output("Holdout"));
  });
  const uint one = Bits(1.0f);
  // The surface program also computes the volume's weights, since every
  // linked input of a closure is compiled, but the holdout ignores them.
  ASSERT_GE(c.surface.size(), 3u);
  // Only the last three entries are compared, as the volume's weight computation comes ahead of
  // them. The size check above keeps the iterators in range.
  EXPECT_EQ(std::vector<Entry>(c.surface.end() - 3, c.surface.end()),
            (std::vector<Entry>{{SVM_NODE_CLOSURE_SET_WEIGHT, one, one, one},
                                {SVM_NODE_CLOSURE_HOLDOUT, 255, 0, 0},
                                kEnd}));
  // Weight2 in 0, Weight1 in 1: the holdout is the first branch.
  ASSERT_GE(c.volume.size(), 5u);
  // From the low byte up, the word reads factor slot 3, incoming weight slot 2, first weight slot
  // 1 and second weight slot 0.
  EXPECT_EQ(c.volume[2], (Entry{SVM_NODE_MIX_CLOSURE_WEIGHT, 0x00010203, 0, 0}));
  EXPECT_EQ(c.volume[3], (Entry{SVM_NODE_CLOSURE_SET_WEIGHT, one, one, one}));
  // The 1 is the slot of the first weight, since the holdout is linked to the mix's first closure.
  EXPECT_EQ(c.volume[4], (Entry{SVM_NODE_CLOSURE_HOLDOUT, 1, 0, 0}));
}

// A link to the normal socket is not enough: the geometry node's normal must still answer false.
// The first half asks the node, the second checks that the answer reaches the compiled shader and
// the requested features.
TEST(ClosureNodes, SubsurfaceBumpOnlyFromABumpNode) {
  Register();
  const struct {
    const char *normal_from;
    bool bump;
  } cases[] = {{"nothing", false}, {"geometry", false}, {"bump", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.normal_from);
    ShaderGraph g;
    SubsurfaceScatteringNode *sss = g.create_node<SubsurfaceScatteringNode>();
    const std::string from = c.normal_from;
    if (from == "geometry") {
      // The plain normal of the geometry node, linked explicitly.
      g.connect(g.create_node<GeometryNode>()->output("Normal"), sss->input("Normal"));
    }
    else if (from == "bump") {
      g.connect(g.create_node<BumpNode>()->output("Normal"), sss->input("Normal"));
    }
    // Asked straight after linking; no compilation is needed for this answer.
    EXPECT_EQ(sss->has_subsurface_bump(), c.bump);
  }

  // Compiled, with a height that keeps the bump node.
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    BumpNode *bump = g->create_node<BumpNode>();
    SubsurfaceScatteringNode *sss = g->create_node<SubsurfaceScatteringNode>();
    // The height comes from geometry, so it is not a constant.
    g->connect(geom->output("Pointiness"), bump->input("Height"));
    g->connect(bump->output("Normal"), sss->input("Normal"));
    ToSurface(g, sss->output("BSSRDF"));
  });
  EXPECT_TRUE(c.shader->has_surface_bssrdf);
  EXPECT_TRUE(c.shader->has_bssrdf_bump);
  DeviceRequestedFeatures features;
  // Features are gathered over the scene's shaders, so this checks the path from the compiled
  // shader to the request made of the device.
  c.s.scene->shader_manager->collect_requested_features(c.s.scene.get(), &features);
  EXPECT_TRUE(features.use_subsurface);
}

// Folding is called on one node at a time and judged by what the surface input is linked to
// afterwards. All cases share one graph, so each begins by replacing the link that the previous
// case left.
TEST(ClosureNodes, AddAndBackgroundFolds) {
  Register();
  ShaderGraph graph;
  DiffuseBsdfNode *first = graph.create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *second = graph.create_node<DiffuseBsdfNode>();
  ShaderInput *surface = graph.output()->input("Surface");
  // Folds only the given node, with its first output as the one to be replaced.
  const auto fold = [&](ShaderNode *node) {
    node->fold_constants(ConstantFolder(&graph, node, node->outputs[0]));
  };
  const auto feed = [&](ShaderNode *node) {
    // A discarded node leaves the input unlinked, so there is not always something to disconnect.
    if (surface->link != nullptr) {
      graph.disconnect(surface);
    }
    graph.connect(node->outputs[0], surface);
  };

  // What feeds the surface afterwards: 1 the first BSDF, 2 the second, 0
  // nothing, -1 the sum itself.
  const struct {
    // With one input linked, the sum is replaced by that input; with none, the link is dropped;
    // with both, nothing changes.
    bool closure1, closure2;
    int result;
  } sums[] = {{true, true, -1}, {true, false, 1}, {false, true, 2}, {false, false, 0}};
  for (const auto &c : sums) {
    SCOPED_TRACE(testing::Message() << c.closure1 << c.closure2);
    AddClosureNode *add = graph.create_node<AddClosureNode>();
    if (c.closure1) {
      graph.connect(first->output("BSDF"), add->input("Closure1"));
    }
    if (c.closure2) {
      graph.connect(second->output("BSDF"), add->input("Closure2"));
    }
    // The link must exist before folding, because folding rewires whatever the node's output
    // feeds.
    feed(add);
    fold(add);
    ShaderOutput *expected = c.result == 1    ? first->output("BSDF")
                             : c.result == 2  ? second->output("BSDF")
                             : c.result == -1 ? add->output("Closure")
                                              : nullptr;
    EXPECT_EQ(surface->link, expected);
  }

  // A background that gives no light is discarded, whether its strength is 0 or its colour is
  // black. The first row shows that a lit one is kept.
  const struct {
    float3 color;
    float strength;
    bool discarded;
  } backgrounds[] = {{node_sockets::kGrey, 1.0f, false}, {node_sockets::kGrey, 0.0f, true}, {make_float3(0, 0, 0), 1.0f, true}};
  for (const auto &c : backgrounds) {
    SCOPED_TRACE(c.strength);
    BackgroundNode *background = graph.create_node<BackgroundNode>();
    background->color = c.color;
    background->strength = c.strength;
    feed(background);
    fold(background);
    EXPECT_EQ(surface->link == nullptr, c.discarded);
  }
}

// Asks each node for its kind, its closure count and what it requires of the kernel. The graph is
// never compiled, so nothing is simplified: glass with default roughness 0 is still GGX here.
TEST(ClosureNodes, ClosureCountsAndFeatures) {
  Register();
  // Counts above 1 belong to glass and the multiscatter kinds with 2 and to subsurface with 3. A
  // sum makes no closure itself and counts 0.
  const struct {
    const char *name;
    NodeMaker make;
    ClosureKind kind;
    int closures;
    int group;
    int flags;
  } cases[] = {
      {"diffuse", Make<DiffuseBsdfNode>(), CLOSURE_DIFFUSE, 1, 0, 0},
      {"glossy", Make<GlossyBsdfNode>(), CLOSURE_REFLECTION_GGX, 1, 0, 0},
      {"glossy multiscatter",
       Make<GlossyBsdfNode>(
           [](GlossyBsdfNode *n) { n->distribution = CLOSURE_REFLECTION_MULTISCATTER_GGX; }),
       CLOSURE_REFLECTION_MULTISCATTER_GGX, 2, 0, 0},
      {"glass", Make<GlassBsdfNode>(), CLOSURE_GLASS_GGX, 2, 0, 0},
      {"glass sharp",
       Make<GlassBsdfNode>([](GlassBsdfNode *n) { n->distribution = CLOSURE_GLASS_SHARP; }),
       CLOSURE_GLASS_SHARP, 2, 0, 0},
      {"refraction", Make<RefractionBsdfNode>(), CLOSURE_REFRACTION_GGX, 1, 0, 0},
      {"anisotropic", Make<AnisotropicBsdfNode>(), CLOSURE_ANISOTROPIC_GGX, 1, 0, 0},
      {"anisotropic multiscatter",
       Make<AnisotropicBsdfNode>([](AnisotropicBsdfNode *n) {
         // The distribution alone changes the count, from 1 for plain anisotropic to 2.
         n->distribution = CLOSURE_ANISOTROPIC_MULTISCATTER_GGX;
       }),
       CLOSURE_ANISOTROPIC_MULTISCATTER_GGX, 2, 0, 0},
      {"hair transmission",
       Make<HairBsdfNode>([](HairBsdfNode *n) { n->component = CLOSURE_HAIR_TRANSMISSION; }),
       CLOSURE_HAIR_TRANSMISSION, 1, 0, 0},
      {"toon", Make<ToonBsdfNode>(), CLOSURE_TOON_DIFFUSE, 1, 0, 0},
      {"velvet", Make<VelvetBsdfNode>(), CLOSURE_VELVET, 1, 0, 0},
      {"translucent", Make<TranslucentBsdfNode>(), CLOSURE_TRANSLUCENT, 1, 0, 0},
      {"transparent", Make<TransparentBsdfNode>(), CLOSURE_TRANSPARENT, 1, 0, 0},
      {"subsurface", Make<SubsurfaceScatteringNode>(), CLOSURE_SUBSURFACE_BURLEY, 3, 0, 0},
      {"subsurface gaussian",
       Make<SubsurfaceScatteringNode>(
           [](SubsurfaceScatteringNode *n) { n->falloff = CLOSURE_SUBSURFACE_GAUSSIAN; }),
       CLOSURE_SUBSURFACE_GAUSSIAN, 3, 0, 0},
      {"emission", Make<EmissionNode>(), CLOSURE_EMISSION, 1, 0, 0},
      {"background", Make<BackgroundNode>(), CLOSURE_BACKGROUND, 1, 0, 0},
      {"holdout", Make<HoldoutNode>(), CLOSURE_HOLDOUT, 1, 1, 0},
      {"ambient occlusion", Make<AmbientOcclusionNode>(), CLOSURE_AMBIENT_OCCLUSION, 1, 1, 0},
      {"absorption", Make<AbsorptionVolumeNode>(), CLOSURE_VOLUME_ABSORPTION, 1, 1, 1},
      {"scatter", Make<ScatterVolumeNode>(), CLOSURE_VOLUME_SCATTER, 1, 1, 1},
      {"scatter bump copy",
       Make<ScatterVolumeNode>([](ScatterVolumeNode *n) { n->bump = SHADER_BUMP_DX; }),
       CLOSURE_VOLUME_SCATTER, 1, 1, 5},
      {"add", Make<AddClosureNode>(), CLOSURE_NONE, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph per row, so the count covers this node alone. The node is linked to nothing
    // and is counted all the same.
    ShaderGraph g;
    ShaderNode *node = c.make(&g);
    EXPECT_EQ(node->closure_type(), c.kind);
    EXPECT_EQ(g.count_closures(), c.closures);
    EXPECT_EQ(node->feature_group_level(), c.group);
    // Flags add up: a volume gives 1, and the same scatter node marked as a bump copy gives 1 + 4
    // = 5.
    EXPECT_EQ(node->feature_flags(), c.flags);
  }
}

// The material graph the scene conversion builds: diffuse plus emission,
// a transparent BSDF mixed in by an opacity, and a camera-ray switch.
TEST(ClosureNodes, MaterialGraphJumpsAndWeights) {
  // Two mixes are nested, with the opacity mix as the second closure of the camera mix. The checks
  // look up slots and positions in the program and then test how they relate, so they do not
  // depend on exact slot numbers.
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    MathNode *opacity = g->create_node<MathNode>();
    opacity->type = MATH_MULTIPLY;
    opacity->value2 = 0.5f;
    // Backfacing is known only at shading time, so the opacity cannot be folded and the mix keeps
    // both branches.
    g->connect(geom->output("Backfacing"), opacity->input("Value1"));
    DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
    EmissionNode *emission = g->create_node<EmissionNode>();
    emission->color = make_float3(1.0f, 1.0f, 1.0f);
    emission->strength = 2.0f;
    AddClosureNode *add = g->create_node<AddClosureNode>();
    g->connect(diffuse->output("BSDF"), add->input("Closure1"));
    g->connect(emission->output("Emission"), add->input("Closure2"));
    TransparentBsdfNode *transparent = g->create_node<TransparentBsdfNode>();
    transparent->color = make_float3(1.0f, 1.0f, 1.0f);
    MixClosureNode *alpha = g->create_node<MixClosureNode>();
    // Opacity 0 selects the transparent closure and opacity 1 the sum of diffuse and emission.
    g->connect(opacity->output("Value"), alpha->input("Fac"));
    g->connect(transparent->output("BSDF"), alpha->input("Closure1"));
    g->connect(add->output("Closure"), alpha->input("Closure2"));
    LightPathNode *path = g->create_node<LightPathNode>();
    DiffuseBsdfNode *other = g->create_node<DiffuseBsdfNode>();
    other->color = make_float3(0.25f, 0.25f, 0.25f);
    MixClosureNode *camera = g->create_node<MixClosureNode>();
    // The factor is 1 for camera rays, which therefore see the second closure, the material; other
    // rays get the plain diffuse one.
    g->connect(path->output("Is Camera Ray"), camera->input("Fac"));
    g->connect(other->output("BSDF"), camera->input("Closure1"));
    g->connect(alpha->output("Closure"), camera->input("Closure2"));
    ToSurface(g, camera->output("Closure"));
  });
  const std::vector<Entry> &p = c.surface;
  // Index of the end entry. Both jumps over a second branch must land on it.
  const size_t end = p.size() - 1;
  ASSERT_EQ(p[end], kEnd);
  std::vector<size_t> ones, zeros, weights;
  // 255 means not found, and is ruled out before the slots are compared.
  uint camera_slot = 255, opacity_slot = 255;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i].x == SVM_NODE_JUMP_IF_ONE) {
      ones.push_back(i);
    }
    if (p[i].x == SVM_NODE_JUMP_IF_ZERO) {
      zeros.push_back(i);
    }
    if (p[i].x == SVM_NODE_MIX_CLOSURE_WEIGHT) {
      weights.push_back(i);
    }
    if (p[i].x == SVM_NODE_LIGHT_PATH && p[i].y == 0) {
      camera_slot = p[i].z;
    }
    // A math node takes two entries, and its output slot is in the second, so a following entry
    // must exist.
    if (p[i].x == SVM_NODE_MATH && p[i].y == MATH_MULTIPLY && i + 1 < p.size()) {
      opacity_slot = p[i + 1].y;
    }
  }
  // These counts must hold before the lists are indexed below.
  ASSERT_EQ(ones.size(), 2u);
  ASSERT_EQ(zeros.size(), 2u);
  ASSERT_EQ(weights.size(), 2u);
  // Outer switch: camera rays; inner one in its second branch: opacity.
  const size_t j1 = ones[0], z1 = zeros[0], j2 = ones[1], z2 = zeros[1];
  ASSERT_TRUE(j1 < z1 && z1 < j2 && j2 < z2 && z2 < end);
  // Jump distances count from the entry after the jump. A factor of one skips the first branch and
  // lands on the jump-if-zero, which then falls through into the second branch.
  EXPECT_EQ(j1 + 1 + p[j1].y, z1);
  // A factor of zero runs the first branch and skips the second, up to the end. Any factor in
  // between takes neither jump and runs both branches.
  EXPECT_EQ(z1 + 1 + p[z1].y, end);
  EXPECT_EQ(j2 + 1 + p[j2].y, z2);
  EXPECT_EQ(z2 + 1 + p[z2].y, end);
  EXPECT_NE(camera_slot, 255u);
  EXPECT_NE(opacity_slot, 255u);
  EXPECT_EQ(p[j1].z, camera_slot);
  EXPECT_EQ(p[z1].z, camera_slot);
  EXPECT_EQ(p[j2].z, opacity_slot);
  EXPECT_EQ(p[z2].z, opacity_slot);

  // Weight entries pack (fac, weight, weight1, weight2). The camera's comes
  // before its jumps; the opacity's takes the camera's second weight.
  const Entry wc = p[weights[0]], wa = p[weights[1]];
  // The weights must be computed ahead of the jumps, since either branch may read them. The inner
  // mix lies wholly inside the outer second branch.
  EXPECT_LT(weights[0], j1);
  EXPECT_TRUE(z1 < weights[1] && weights[1] < j2);
  EXPECT_EQ(wc.y & 0xFF, camera_slot);
  EXPECT_EQ(wa.y & 0xFF, opacity_slot);
  // The inner mix's incoming weight, in the second byte, is the slot where the camera mix wrote
  // its second weight, in the top byte.
  EXPECT_EQ((wa.y >> 8) & 0xFF, wc.y >> 24);

  // Collects the BSDF and emission entries from begin up to but not including stop. The ranges
  // start on a jump entry, which matches neither kind.
  const auto closures_in = [&](size_t begin, size_t stop) {
    std::vector<Entry> found;
    for (size_t i = begin; i < stop; i++) {
      if (p[i].x == SVM_NODE_CLOSURE_BSDF || p[i].x == SVM_NODE_CLOSURE_EMISSION) {
        found.push_back(p[i]);
        // The raw operands after a BSDF entry are no entry of their own.
        i += p[i].x == SVM_NODE_CLOSURE_BSDF;
      }
    }
    return found;
  };
  // The camera mix's first weight slot and both slots of the opacity mix, each taken from its byte
  // of the packed word.
  const uint wc1 = (wc.y >> 16) & 0xFF, wa1 = (wa.y >> 16) & 0xFF, wa2 = wa.y >> 24;
  // Mix weights ride in the top byte of the closure entry, the emission's in y.
  const std::vector<Entry> first = closures_in(j1, z1);
  ASSERT_EQ(first.size(), 1u);
  // The roughness slot is copied from the entry under test, as its number is not what is checked.
  // The kind, the empty lane and the mix weight are.
  EXPECT_EQ(first[0].y, Pack(CLOSURE_DIFFUSE, (first[0].y >> 8) & 0xFF, 255, wc1));
  const std::vector<Entry> transparent = closures_in(j2, z2);
  ASSERT_EQ(transparent.size(), 1u);
  EXPECT_EQ(transparent[0].y, Pack(CLOSURE_TRANSPARENT, 255, 255, wa1));
  const std::vector<Entry> material = closures_in(z2, end);
  // The sum has no entry of its own: its two closures follow one another in input order, and both
  // use the weight the sum was given.
  ASSERT_EQ(material.size(), 2u);
  EXPECT_EQ(material[0].y, Pack(CLOSURE_DIFFUSE, (material[0].y >> 8) & 0xFF, 255, wa2));
  EXPECT_EQ(material[1], (Entry{SVM_NODE_CLOSURE_EMISSION, wa2, 0, 0}));
  // Both flags must be found through the mixes and the sum, as neither closure is linked to the
  // surface itself.
  EXPECT_TRUE(c.shader->has_surface_emission);
  EXPECT_TRUE(c.shader->has_surface_transparent);
}

// Kinds the kernel makes stay quiet; the first unbuilt kind logs, once.
// The warning is once per process, and any test before this one in the same
// process may have used it up: a fresh process shows which call logs.
TEST(BsdfNodesDeathTest, UnbuiltKindLogsOnce) {
  // In this style the child process runs the test binary anew, so its once-only state is fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child counts wrong answers and exits with that count, so code 0 means that every call
  // answered as expected. After the first unbuilt kind has logged, a different one and a repeat of
  // the first must both stay quiet: the limit holds for the process, not for each kind.
  EXPECT_EXIT(
      {
        int wrong = 0;
        for (ClosureKind kind : {CLOSURE_DIFFUSE, CLOSURE_VELVET, CLOSURE_TRANSLUCENT,
                                 CLOSURE_REFLECTION_SHARP, CLOSURE_GLASS_SHARP,
                                 CLOSURE_TRANSPARENT, CLOSURE_REFLECTION_GGX,
                                 CLOSURE_ANISOTROPIC_BECKMANN, CLOSURE_REFRACTION_GGX,
                                 CLOSURE_GLASS_BECKMANN, CLOSURE_TOON_GLOSSY,
                                 CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY, CLOSURE_SUBSURFACE_CUBIC,
                                 CLOSURE_SUBSURFACE_BURLEY, CLOSURE_REFLECTION_MULTISCATTER_GGX,
                                 CLOSURE_ANISOTROPIC_MULTISCATTER_GGX,
                                 CLOSURE_GLASS_MULTISCATTER_GGX, CLOSURE_HAIR_REFLECTION,
                                 CLOSURE_HAIR_TRANSMISSION}) {
          // The function returns true when it logs, so any built kind that logs adds one to the
          // count.
          wrong += log_unbuilt_bsdf_kind(kind);
        }
        // Every BSDF kind is made now: a kind no BSDF node makes stands in.
        wrong += !log_unbuilt_bsdf_kind(CLOSURE_AMBIENT_OCCLUSION);
        wrong += log_unbuilt_bsdf_kind(CLOSURE_HOLDOUT);
        wrong += log_unbuilt_bsdf_kind(CLOSURE_AMBIENT_OCCLUSION);
        std::exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vlt

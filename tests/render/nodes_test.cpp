/*
 * Compiles small shader graphs and compares the resulting entries word for word, which pins down
 * the order in which nodes are compiled, the stack slots they receive and the way constants are
 * encoded. Most tests go through Compiled, which exposes the surface, volume and displacement
 * programs separately along with the shader's flags. Slots are numbered from 0 in order of
 * assignment, a vector taking three and a float one, so a change in the order of inputs shows up
 * as different numbers. Floats appear as their raw bits.
 */
#include <vector>

#include <gtest/gtest.h>

#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

// Covers both forms of the emission weight. With nothing linked, colour and strength fold into one
// constant, (1, 0.5, 0.25) * 4 = (4, 2, 1), and no slot is used. Once strength is linked, the
// product has to be formed when the program runs, so both factors need slots.
TEST(ShaderNodes, EmissionWeights) {
  const Compiled unlinked([](ShaderGraph *g) {
    EmissionNode *e = g->create_node<EmissionNode>();
    e->color = make_float3(1.0f, 0.5f, 0.25f);
    e->strength = 4.0f;
    ToSurface(g, e->output("Emission"));
  });
  EXPECT_EQ(unlinked.surface,
            (std::vector<Entry>{{SVM_NODE_CLOSURE_SET_WEIGHT, Bits(4.0f), Bits(2.0f), Bits(1.0f)},
                                {SVM_NODE_CLOSURE_EMISSION, 255, 0, 0},
                                kEnd}));
  EXPECT_TRUE(unlinked.shader->has_surface_emission);

  const Compiled linked([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    EmissionNode *e = g->create_node<EmissionNode>();
    e->color = make_float3(1.0f, 0.5f, 0.25f);
    // Backfacing compiles to a light path entry with code 8 and takes slot 0. The colour then
    // starts at slot 1, and the emission weight entry names 1 for the colour and 0 for the
    // strength.
    g->connect(geom->output("Backfacing"), e->input("Strength"));
    ToSurface(g, e->output("Emission"));
  });
  // Strength is assigned first; the colour gets a constant of its own.
  EXPECT_EQ(linked.surface,
            (std::vector<Entry>{{SVM_NODE_LIGHT_PATH, 8, 0, 0},
                                {SVM_NODE_VALUE_V, 1, 0, 0},
                                {SVM_NODE_VALUE_V, Bits(1.0f), Bits(0.5f), Bits(0.25f)},
                                {SVM_NODE_EMISSION_WEIGHT, 1, 0, 0},
                                {SVM_NODE_CLOSURE_EMISSION, 255, 0, 0},
                                kEnd}));
}

// Traces linked inputs into the closure entries. The weight reads the position at slot 0. In
// 0xFFFF0602 the second byte, 6, is the roughness slot holding backfacing, and the two FF bytes
// mark operands without a slot. The entry after it starts with 3, the slot of the normal.
TEST(ShaderNodes, DiffuseWithLinkedColourAndRoughness) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(geom->output("Position"), d->input("Color"));
    g->connect(geom->output("Backfacing"), d->input("Roughness"));
    ToSurface(g, d->output("BSDF"));
  });
  // Geometry writes position (0-2), normal (3-5) and backfacing (6).
  EXPECT_EQ(c.surface, (std::vector<Entry>{{SVM_NODE_GEOMETRY, 0, 0, 0},
                                           {SVM_NODE_GEOMETRY, 1, 3, 0},
                                           {SVM_NODE_LIGHT_PATH, 8, 6, 0},
                                           {SVM_NODE_CLOSURE_WEIGHT, 0, 0, 0},
                                           {SVM_NODE_CLOSURE_BSDF, 0xFFFF0602, 0, 0},
                                           {3, 255, 255, 255},
                                           kEnd}));
  // The colour depends on the position, so the shader has to be flagged as varying over the
  // surface.
  EXPECT_TRUE(c.shader->has_surface_spatial_varying);
}

// Follows the weights of a closure mix. Read from the low byte, 0x00010203 names Fac (3), Weight
// (2), Weight1 (1) and Weight2 (0). The first emission then takes its mix weight from slot 1 and
// the second from slot 0, where the unmixed emission test has 255. The incoming weight is a
// constant 1 because no other mix lies above this one.
TEST(ShaderNodes, MixClosureWeightsWithConstantFactor) {
  const Compiled c([](ShaderGraph *g) {
    EmissionNode *first = g->create_node<EmissionNode>();
    EmissionNode *second = g->create_node<EmissionNode>();
    first->strength = 1.0f;
    second->strength = 1.0f;
    // Different colours, or the graph would merge the two.
    first->color = make_float3(1.0f, 1.0f, 1.0f);
    second->color = make_float3(0.5f, 0.5f, 0.5f);
    MixClosureNode *mix = g->create_node<MixClosureNode>();
    mix->fac = 0.25f;
    g->connect(first->output("Emission"), mix->input("Closure1"));
    g->connect(second->output("Emission"), mix->input("Closure2"));
    ToSurface(g, mix->output("Closure"));
  });
  const uint one = Bits(1.0f), half = Bits(0.5f);
  // Slots in the order Weight2 (0), Weight1 (1), Weight (2), Fac (3); no
  // jumps for an unlinked factor.
  EXPECT_EQ(c.surface, (std::vector<Entry>{{SVM_NODE_VALUE_F, one, 2, 0},
                                           {SVM_NODE_VALUE_F, Bits(0.25f), 3, 0},
                                           {SVM_NODE_MIX_CLOSURE_WEIGHT, 0x00010203, 0, 0},
                                           {SVM_NODE_CLOSURE_SET_WEIGHT, one, one, one},
                                           {SVM_NODE_CLOSURE_EMISSION, 1, 0, 0},
                                           {SVM_NODE_CLOSURE_SET_WEIGHT, half, half, half},
                                           {SVM_NODE_CLOSURE_EMISSION, 0, 0, 0},
                                           kEnd}));
}

// A math operation takes two entries: the operation with its operand slots, then the slot of the
// result. Clamping is a second operation that reads slot 5 and writes back to it, so it needs no
// further slot.
TEST(ShaderNodes, MathWithClamp) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    MathNode *m = g->create_node<MathNode>();
    m->type = MATH_POWER;
    m->value2 = 2.0f;
    m->use_clamp = true;
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(geom->output("Backfacing"), m->input("Value1"));
    g->connect(m->output("Value"), d->input("Roughness"));
    ToSurface(g, d->output("BSDF"));
  });
  // Normal (0-2) and backfacing (3); the constant 2 in 4, the result in 5.
  ASSERT_GE(c.surface.size(), 7u);
  EXPECT_EQ(c.surface[1], (Entry{SVM_NODE_LIGHT_PATH, 8, 3, 0}));
  EXPECT_EQ(c.surface[2], (Entry{SVM_NODE_VALUE_F, Bits(2.0f), 4, 0}));
  EXPECT_EQ(c.surface[3], (Entry{SVM_NODE_MATH, MATH_POWER, 3, 4}));
  EXPECT_EQ(c.surface[4], (Entry{SVM_NODE_MATH, 5, 0, 0}));
  EXPECT_EQ(c.surface[5], (Entry{SVM_NODE_MATH, MATH_CLAMP, 5, 0}));
  EXPECT_EQ(c.surface[6], (Entry{SVM_NODE_MATH, 5, 0, 0}));
}

// The same output compiles differently by program: the surface reads the pointiness attribute,
// while the volume writes a constant 0 to the slot.
TEST(ShaderNodes, GeometryPointinessByProgram) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    EmissionNode *e = g->create_node<EmissionNode>();
    g->connect(geom->output("Pointiness"), e->input("Strength"));
    ToSurface(g, e->output("Emission"));
    // Linking one emission to both outputs makes the same geometry node compile into both
    // programs.
    g->connect(e->output("Emission"), g->output()->input("Volume"));
  });
  ASSERT_GE(c.surface.size(), 1u);
  EXPECT_EQ(c.surface[0], (Entry{SVM_NODE_ATTR, ATTR_STD_POINTINESS, 0, 0}));
  ASSERT_GE(c.volume.size(), 1u);
  EXPECT_EQ(c.volume[0], (Entry{SVM_NODE_VALUE_F, 0, 0, 0}));
}

TEST(ShaderNodes, TextureCoordinateObjectWithTransform) {
  TextureCoordinateNode *texco = nullptr;
  const Compiled c([&](ShaderGraph *g) {
    texco = g->create_node<TextureCoordinateNode>();
    // The transform itself keeps its default, so the four rows written after the entry form an
    // identity matrix. They fill entries 1 to 4, which puts the geometry normal at entry 5.
    texco->use_transform = true;
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(texco->output("Object"), d->input("Color"));
    ToSurface(g, d->output("BSDF"));
  });
  EXPECT_TRUE(c.shader->has_object_dependency);
  const uint one = Bits(1.0f);
  ASSERT_GE(c.surface.size(), 6u);
  // The colour's source first (0-2) with the rows of the inverse
  // transform, then the geometry normal (3-5).
  EXPECT_EQ(c.surface[0], (Entry{SVM_NODE_TEX_COORD, 1, 0, 1}));
  EXPECT_EQ(c.surface[1], (Entry{one, 0, 0, 0}));
  EXPECT_EQ(c.surface[2], (Entry{0, one, 0, 0}));
  EXPECT_EQ(c.surface[3], (Entry{0, 0, one, 0}));
  EXPECT_EQ(c.surface[4], (Entry{0, 0, 0, one}));
  EXPECT_EQ(c.surface[5], (Entry{SVM_NODE_GEOMETRY, 1, 3, 0}));
}

TEST(ShaderNodes, BackgroundReadsGeneratedFromThePosition) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  TextureCoordinateNode *texco = g->create_node<TextureCoordinateNode>();
  EmissionNode *e = g->create_node<EmissionNode>();
  e->strength = 1.0f;
  g->connect(texco->output("Generated"), e->input("Color"));
  ToSurface(g, e->output("Emission"));
  // The graph goes on the scene's own background shader because the generated coordinate is
  // resolved differently there: the entry checked below reads the position from the geometry
  // instead of an attribute.
  s.scene->default_background->set_graph(g);
  s.Update();
  const std::vector<Entry> all = s.program();
  // The whole program opens with jump entries indexed by shader. Entry 2 is the background's, and
  // its y is the offset where the surface entries begin.
  EXPECT_EQ(all[all[2].y], (Entry{SVM_NODE_GEOMETRY, 0, 0, 0}));
}

// Without a link the displacement program is just the end marker. With one, the value is computed
// into slot 0 and the displacement entry names that slot; the surface then stays empty and the
// shader's flags follow suit.
TEST(ShaderNodes, OutputWritesOnlyALinkedDisplacement) {
  const Compiled unlinked([](ShaderGraph *g) {
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    ToSurface(g, d->output("BSDF"));
  });
  EXPECT_EQ(unlinked.displacement, std::vector<Entry>{kEnd});
  EXPECT_EQ(unlinked.volume, std::vector<Entry>{kEnd});

  const Compiled linked([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    g->connect(geom->output("Backfacing"), g->output()->input("Displacement"));
  });
  EXPECT_EQ(linked.displacement, (std::vector<Entry>{{SVM_NODE_LIGHT_PATH, 8, 0, 0},
                                                     {SVM_NODE_SET_DISPLACEMENT, 0, 0, 0},
                                                     kEnd}));
  EXPECT_EQ(linked.surface, std::vector<Entry>{kEnd});
  EXPECT_FALSE(linked.shader->has_surface);
  EXPECT_TRUE(linked.shader->has_displacement);
}

TEST(ShaderNodes, BumpCopiesUseTheOffsetCodes) {
  // A bump node whose height comes from the geometry: the pass makes an x
  // and a y copy of the geometry node.
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    BumpNode *bump = g->create_node<BumpNode>();
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(geom->output("Pointiness"), bump->input("Height"));
    g->connect(bump->output("Normal"), d->input("Normal"));
    ToSurface(g, d->output("BSDF"));
  });
  int centre = 0, dx = 0, dy = 0, set_bump = 0;
  for (const Entry &e : c.surface) {
    // Each comparison adds 0 or 1. The counts show that the original keeps the plain attribute
    // code while the x and y copies use their own codes, once each.
    centre += e.x == SVM_NODE_ATTR;
    dx += e.x == SVM_NODE_ATTR_BUMP_DX;
    dy += e.x == SVM_NODE_ATTR_BUMP_DY;
    set_bump += e.x == SVM_NODE_SET_BUMP;
  }
  EXPECT_EQ(centre, 1);
  EXPECT_EQ(dx, 1);
  EXPECT_EQ(dy, 1);
  EXPECT_EQ(set_bump, 1);
}

}  // namespace
}  // namespace vlt

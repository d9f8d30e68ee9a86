/*
 * Checks that colour and math shader nodes fold to the values listed here, and that mix, curves
 * and ramp nodes write the expected program entries. The ColorFoldTest cases wire a node into one
 * shared diffuse node and fold one output at a time; a constant result lands in the diffuse node's
 * own colour or roughness and the link goes away, while a pass-through moves the link to the
 * node's source. The ColorNodes cases build a whole graph inside Compiled and compare the
 * resulting surface entries by code, slot and position.
 */
#include <vector>

#include <gtest/gtest.h>

#include "render/shader/constant_fold.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_math.h"
#include "render/shader/svm_math.h"
#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

// Colour outputs feed the diffuse colour, float outputs its roughness.
class ColorFoldTest : public testing::Test {
 protected:
  // Folds just the named output, so a node with two linked outputs needs two calls. Connect the
  // output first, since the result is seen at its reader.
  void Fold(ShaderNode *node, const char *output) {
    node->fold_constants(ConstantFolder(&graph, node, node->output(output)));
  }
  ShaderInput *color() { return diffuse->input("Color"); }
  ShaderInput *roughness() { return diffuse->input("Roughness"); }
  template<typename T> T *Add() { return graph.create_node<T>(); }

  // Members are built in declaration order: registered comes first so that it exists before the
  // nodes below are created, and graph must precede the two initializers that call it.
  Registered registered;
  ShaderGraph graph;
  GeometryNode *geom = graph.create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
};

// The blocks share the diffuse inputs, so a block relies on the preceding fold having removed the
// link before it connects its own node.
TEST_F(ColorFoldTest, ConstantNodesFoldToTheKernelResult) {
  MixNode *divide = Add<MixNode>();
  divide->type = MIX_DIVIDE;
  divide->fac = 1.0f;
  divide->color1 = make_float3(0.5f, 0.5f, 0.5f);
  // Red and blue divide by 0 and keep color1's 0.5 instead of becoming infinite; green gives 0.5 /
  // 2 = 0.25.
  divide->color2 = make_float3(0.0f, 2.0f, 0.0f);
  graph.connect(divide->output("Color"), color());
  Fold(divide, "Color");
  EXPECT_EQ(color()->link, nullptr);
  EXPECT_EQ(diffuse->color, make_float3(0.5f, 0.25f, 0.5f));

  MixNode *clamped = Add<MixNode>();
  // With a factor of 0 the mix result is color1 itself, yet clamping still applies: (2, -1, 0.5)
  // becomes (1, 0, 0.5).
  clamped->fac = 0.0f;
  clamped->use_clamp = true;
  clamped->color1 = make_float3(2.0f, -1.0f, 0.5f);
  graph.connect(clamped->output("Color"), color());
  Fold(clamped, "Color");
  EXPECT_EQ(diffuse->color, make_float3(1.0f, 0.0f, 0.5f));

  GammaNode *gamma = Add<GammaNode>();
  // Components that are not above 0 come back unchanged; powf(-0.5, 2.2) would be NaN and fail the
  // comparison.
  gamma->color = make_float3(-0.5f, 0.0f, 0.25f);
  gamma->gamma = 2.2f;
  graph.connect(gamma->output("Color"), color());
  Fold(gamma, "Color");
  EXPECT_EQ(diffuse->color, make_float3(-0.5f, 0.0f, powf(0.25f, 2.2f)));

  BrightContrastNode *bright = Add<BrightContrastNode>();
  bright->color = make_float3(2.0f, 2.0f, 2.0f);
  graph.connect(bright->output("Color"), color());
  Fold(bright, "Color");
  EXPECT_EQ(diffuse->color, make_float3(2.0f, 2.0f, 2.0f));

  CombineHSVNode *hsv = Add<CombineHSVNode>();
  // Hue is cyclic: 1.0 has to give the same pure red as 0.0.
  hsv->h = 1.0f;
  hsv->s = 1.0f;
  hsv->v = 1.0f;
  graph.connect(hsv->output("Color"), color());
  Fold(hsv, "Color");
  EXPECT_EQ(diffuse->color, make_float3(1.0f, 0.0f, 0.0f));

  RGBToBWNode *bw = Add<RGBToBWNode>();
  // Pure red isolates the red weight of the luminance sum, 0.2126.
  bw->color = make_float3(1.0f, 0.0f, 0.0f);
  graph.connect(bw->output("Val"), roughness());
  Fold(bw, "Val");
  EXPECT_EQ(diffuse->roughness, 0.2126f);

  // Each output of a separate node folds on its own.
  SeparateRGBNode *separate = Add<SeparateRGBNode>();
  separate->color = make_float3(0.1f, 0.2f, 0.3f);
  graph.connect(separate->output("G"), roughness());
  Fold(separate, "G");
  EXPECT_EQ(diffuse->roughness, 0.2f);

  MathNode *math = Add<MathNode>();
  // The clamp is part of the folded value: 1.7 goes in as value1 and 1.0 arrives at the roughness.
  math->value1 = 1.7f;
  math->use_clamp = true;
  graph.connect(math->output("Value"), roughness());
  Fold(math, "Value");
  EXPECT_EQ(diffuse->roughness, 1.0f);

  math = Add<MathNode>();
  math->type = MATH_POWER;
  // A negative base with a whole exponent keeps its sign: (-8)^3 = -512, not 0 or NaN.
  math->value1 = -8.0f;
  math->value2 = 3.0f;
  graph.connect(math->output("Value"), roughness());
  Fold(math, "Value");
  EXPECT_EQ(diffuse->roughness, -512.0f);

  VectorMathNode *vmath = Add<VectorMathNode>();
  vmath->type = VECTOR_MATH_AVERAGE;
  // The sum is (2, 0, 0): Value is its length, 2, while Vector is the sum normalized to (1, 0, 0).
  vmath->vector1 = make_float3(1.0f, 0.0f, 0.0f);
  vmath->vector2 = make_float3(1.0f, 0.0f, 0.0f);
  graph.connect(vmath->output("Value"), roughness());
  VectorMathNode *reader = Add<VectorMathNode>();
  graph.connect(vmath->output("Vector"), reader->input("Vector1"));
  Fold(vmath, "Value");
  EXPECT_EQ(diffuse->roughness, 2.0f);
  // Folding Value must leave the reader of Vector linked; its constant arrives with the second
  // Fold() call.
  EXPECT_EQ(reader->input("Vector1")->link, vmath->output("Vector"));
  Fold(vmath, "Vector");
  EXPECT_EQ(reader->vector1, make_float3(1.0f, 0.0f, 0.0f));
}

TEST_F(ColorFoldTest, InvertFoldsOnlyWithAnUnlinkedFactor) {
  InvertNode *invert = Add<InvertNode>();
  // With factor 0 the output equals the input colour, so the reader can be linked straight to the
  // input's source although that colour is not constant.
  invert->fac = 0.0f;
  graph.connect(geom->output("Position"), invert->input("Color"));
  graph.connect(invert->output("Color"), color());
  // Taken from the input's link and not from geom, so the check holds whatever output connect()
  // put there.
  ShaderOutput *source = invert->input("Color")->link;
  Fold(invert, "Color");
  EXPECT_EQ(color()->link, source);

  invert = Add<InvertNode>();
  // The bypass above left the colour input linked, so it is freed before the next connect.
  graph.disconnect(color());
  // A linked factor is unknown until the shader runs, so the node must stay even though its colour
  // is constant.
  graph.connect(geom->output("Backfacing"), invert->input("Fac"));
  graph.connect(invert->output("Color"), color());
  Fold(invert, "Color");
  EXPECT_EQ(color()->link, invert->output("Color"));

  invert = Add<InvertNode>();
  // Halfway between a colour and its inverse is 0.5 for any colour: 0.25 * 0.5 + 0.75 * 0.5 = 0.5.
  invert->fac = 0.5f;
  invert->color = make_float3(0.0f, 0.25f, 1.0f);
  graph.disconnect(color());
  graph.connect(invert->output("Color"), color());
  Fold(invert, "Color");
  EXPECT_EQ(diffuse->color, make_float3(0.5f, 0.5f, 0.5f));
}

TEST_F(ColorFoldTest, CurvesAndRampFoldThroughTheSharedLookup) {
  RGBCurvesNode *curves = Add<RGBCurvesNode>();
  // Two points make the table an identity over 0 to 1. The inputs 1.5 and -0.5 lie outside and are
  // extended along the end slopes instead of clamped, so the value comes back unchanged.
  curves->curves.push_back(make_float3(0.0f, 0.0f, 0.0f));
  curves->curves.push_back(make_float3(1.0f, 1.0f, 1.0f));
  curves->fac = 1.0f;
  curves->value = make_float3(1.5f, -0.5f, 0.5f);
  graph.connect(curves->output("Color"), color());
  Fold(curves, "Color");
  EXPECT_EQ(diffuse->color, make_float3(1.5f, -0.5f, 0.5f));

  // A linked input with an unlinked factor of 0 is passed on.
  curves = Add<RGBCurvesNode>();
  curves->curves.push_back(make_float3(0.0f, 0.0f, 0.0f));
  graph.connect(geom->output("Position"), curves->input("Color"));
  graph.connect(curves->output("Color"), color());
  ShaderOutput *source = curves->input("Color")->link;
  Fold(curves, "Color");
  EXPECT_EQ(color()->link, source);

  // Two entries put a factor of 0.25 a quarter of the way from entry 0 to entry 1. Interpolated
  // that gives 0.25; otherwise entry 0 is taken and gives 0. Factors of 1.5 and -1 are held to the
  // ends, unlike the curves above, which extrapolate.
  const struct {
    float fac;
    bool interpolate;
    float expected;
  } cases[] = {{0.25f, true, 0.25f}, {0.25f, false, 0.0f}, {1.5f, true, 1.0f}, {-1.0f, true, 0.0f}};
  for (const auto &c : cases) {
    RGBRampNode *ramp = Add<RGBRampNode>();
    ramp->ramp.push_back(make_float3(0.0f, 0.0f, 0.0f));
    ramp->ramp.push_back(make_float3(1.0f, 1.0f, 1.0f));
    ramp->ramp_alpha.push_back(0.0f);
    ramp->ramp_alpha.push_back(1.0f);
    ramp->fac = c.fac;
    ramp->interpolate = c.interpolate;
    // In the first pass the colour input still holds the link that the curves case passed on. The
    // roughness needs no such step, since folding Alpha clears it.
    graph.disconnect(color());
    graph.connect(ramp->output("Color"), color());
    graph.connect(ramp->output("Alpha"), roughness());
    Fold(ramp, "Color");
    Fold(ramp, "Alpha");
    EXPECT_EQ(diffuse->color, make_float3(c.expected, c.expected, c.expected)) << c.fac;
    EXPECT_EQ(diffuse->roughness, c.expected) << c.fac;
  }

  // Alpha and colour tables of different lengths neither fold nor compile.
  RGBRampNode *uneven = Add<RGBRampNode>();
  // Nothing is linked to the ramp, so it is the two colours against one alpha that keep it from
  // folding.
  uneven->ramp.push_back(make_float3(1.0f, 1.0f, 1.0f));
  uneven->ramp.push_back(make_float3(1.0f, 1.0f, 1.0f));
  uneven->ramp_alpha.push_back(1.0f);
  graph.connect(uneven->output("Color"), color());
  Fold(uneven, "Color");
  EXPECT_EQ(color()->link, uneven->output("Color"));
}

TEST(ColorNodes, MixEntriesWithAndWithoutClamp) {
  for (bool use_clamp : {false, true}) {
    const Compiled c([use_clamp](ShaderGraph *g) {
      GeometryNode *geom = g->create_node<GeometryNode>();
      MixNode *mix = g->create_node<MixNode>();
      mix->type = MIX_SCREEN;
      mix->use_clamp = use_clamp;
      // The linked factor keeps the mix from being folded away before it can write entries.
      g->connect(geom->output("Backfacing"), mix->input("Fac"));
      DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
      g->connect(mix->output("Color"), d->input("Color"));
      ToSurface(g, d->output("BSDF"));
    });
    std::vector<Entry> mix;
    for (const Entry &e : c.surface) {
      if (e.x == SVM_NODE_MIX) {
        mix.push_back(e);
      }
    }
    // A plain mix takes two entries. Clamping adds a second pair, a mix of type MIX_CLAMP that
    // reads the result slot and writes it back.
    ASSERT_EQ(mix.size(), use_clamp ? 4u : 2u);
    // The slot depends on what was allocated earlier, so it is read from the program and then
    // required to be the same in the following entries.
    const uint out = mix[1].z;
    EXPECT_EQ(mix[1], (Entry{SVM_NODE_MIX, MIX_SCREEN, out, 0}));
    if (use_clamp) {
      EXPECT_EQ(mix[2], (Entry{SVM_NODE_MIX, 0, out, 0}));
      EXPECT_EQ(mix[3], (Entry{SVM_NODE_MIX, MIX_CLAMP, out, 0}));
    }
  }
}

TEST(ColorNodes, CurvesTableTakesTwoEntriesMoreThanItsPoints) {
  const Compiled c([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    RGBCurvesNode *curves = g->create_node<RGBCurvesNode>();
    for (int i = 0; i < 256; i++) {
      const float v = float(i) / 255.0f;
      curves->curves.push_back(make_float3(v, v, v));
    }
    curves->fac = 1.0f;
    curves->max_x = 2.0f;
    g->connect(geom->output("Position"), curves->input("Color"));
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(curves->output("Color"), d->input("Color"));
    ToSurface(g, d->output("BSDF"));
  });
  // The header's position depends on the entries before it, so it is searched for. Without a match
  // the loop stops at the program's end and the assertion below fails.
  size_t header = 0;
  while (header < c.surface.size() && c.surface[header].x != SVM_NODE_RGB_CURVES) {
    header++;
  }
  // Offsets from the header: 0 is the header, 1 the point count, 2 to 257 the 256 points, and 258
  // the entry after the table.
  ASSERT_LT(header + 258, c.surface.size());
  const Entry &h = c.surface[header];
  EXPECT_EQ(h.y & 0xff, c.surface[header - 1].z);  // the Fac constant just written
  EXPECT_EQ((h.y >> 8) & 0xff, 0u);                 // the position
  // The range the table covers travels in the header as raw float bits, here 0 up to max_x.
  EXPECT_EQ(h.z, Bits(0.0f));
  EXPECT_EQ(h.w, Bits(2.0f));
  EXPECT_EQ(c.surface[header + 1], (Entry{256, 0, 0, 0}));
  EXPECT_EQ(c.surface[header + 2], (Entry{0, 0, 0, Bits(1.0f)}));
  EXPECT_EQ(c.surface[header + 257], (Entry{Bits(1.0f), Bits(1.0f), Bits(1.0f), Bits(1.0f)}));
  // The program goes on right behind the table; a wrong length would make points run as
  // instructions or skip real ones.
  EXPECT_EQ(c.surface[header + 258].x, uint(SVM_NODE_CLOSURE_WEIGHT));
}

TEST(ColorNodes, EmptyTablesGiveTheirReadersADefinedValue) {
  // Curves without a table pass their input on.
  const Compiled curves([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    RGBCurvesNode *curves = g->create_node<RGBCurvesNode>();
    // At factor 1 a curve would apply in full, so the pass-through comes from the missing table
    // and not from the factor.
    curves->fac = 1.0f;
    g->connect(geom->output("Position"), curves->input("Color"));
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(curves->output("Color"), d->input("Color"));
    ToSurface(g, d->output("BSDF"));
  });
  // Position in 0-2, the diffuse normal in 3-5; the weight reads the position.
  ASSERT_GE(curves.surface.size(), 3u);
  EXPECT_EQ(curves.surface[0], (Entry{SVM_NODE_GEOMETRY, 0, 0, 0}));
  EXPECT_EQ(curves.surface[2], (Entry{SVM_NODE_CLOSURE_WEIGHT, 0, 0, 0}));

  const Compiled constant([](ShaderGraph *g) {
    RGBCurvesNode *curves = g->create_node<RGBCurvesNode>();
    // The unlinked value is written to slot 0 as a constant and the weight reads it there. A
    // vector constant takes two entries, the slot first and then the components, which puts the
    // weight at entry 3, behind the normal.
    curves->value = make_float3(0.1f, 0.2f, 0.3f);
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(curves->output("Color"), d->input("Color"));
    ToSurface(g, d->output("BSDF"));
  });
  ASSERT_GE(constant.surface.size(), 4u);
  EXPECT_EQ(constant.surface[0], (Entry{SVM_NODE_VALUE_V, 0, 0, 0}));
  EXPECT_EQ(constant.surface[1], (Entry{SVM_NODE_VALUE_V, Bits(0.1f), Bits(0.2f), Bits(0.3f)}));
  EXPECT_EQ(constant.surface[3], (Entry{SVM_NODE_CLOSURE_WEIGHT, 0, 0, 0}));

  // A ramp without a usable table reads black and 0.
  const Compiled ramp([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    RGBRampNode *ramp = g->create_node<RGBRampNode>();
    ramp->ramp.push_back(make_float3(1.0f, 1.0f, 1.0f));
    g->connect(geom->output("Backfacing"), ramp->input("Fac"));
    DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
    g->connect(ramp->output("Color"), d->input("Color"));
    g->connect(ramp->output("Alpha"), d->input("Roughness"));
    ToSurface(g, d->output("BSDF"));
  });
  std::vector<Entry> values;
  // Keeps 255 if no weight entry turns up, which the slot comparison below would then expose.
  uint weight_slot = 255;
  for (const Entry &e : ramp.surface) {
    EXPECT_NE(e.x, uint(SVM_NODE_RGB_RAMP));
    if (e.x == SVM_NODE_VALUE_V || e.x == SVM_NODE_VALUE_F) {
      values.push_back(e);
    }
    if (e.x == SVM_NODE_CLOSURE_WEIGHT) {
      weight_slot = e.y;
    }
  }
  // Black takes two VALUE_V entries, slot then components, and the alpha takes one VALUE_F entry
  // with its value in y, hence three.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].x, uint(SVM_NODE_VALUE_V));
  EXPECT_EQ(values[0].y, weight_slot);
  EXPECT_EQ(values[1], (Entry{SVM_NODE_VALUE_V, 0, 0, 0}));
  EXPECT_EQ(values[2].x, uint(SVM_NODE_VALUE_F));
  EXPECT_EQ(values[2].y, Bits(0.0f));
}

}  // namespace
}  // namespace vlt

/*
 * Checks constant folding, which replaces a node's output by something known before rendering. The
 * tests build a small graph around the fixture's geometry and diffuse nodes, run a ConstantFolder
 * bound to one output, and then read the consumer's link and stored value. A fold can move the
 * consumer to an earlier output, drop the link and store a constant in the consumer, or leave the
 * link alone. The graph lives for a whole test, so tests that run through a table must free the
 * consumer's input before the next case connects to it.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "render/shader/constant_fold.h"
#include "render_test_util.h"
#include "util/logging.h"
#include "util/math.h"

namespace vlt {
namespace {

using namespace render_test;

// What became of the consumer's link after a fold: BYPASS means it now points at the math node's
// own source, CONSTANT means it is gone and the value sits in the consumer's field, KEPT means it
// still points at the folded node.
enum FoldResult { BYPASS, CONSTANT, KEPT };

// Returns what f writes to standard error with logging at verbosity 1. Logging is set up before
// the capture starts, so output of the set-up calls is not in the result. GoogleTest permits one
// standard error capture at a time, so f must not start its own.
template<typename F> std::string CaptureFoldLog(F f) {
  logging_init(nullptr);
  logging_start();
  logging_verbosity_set(1);
  testing::internal::CaptureStderr();
  f();
  const std::string text = testing::internal::GetCapturedStderr();
  logging_init(nullptr);
  return text;
}

// GoogleTest builds a new fixture for each test, so links and stored values never carry over from
// one test to another. The diffuse node serves as the consumer whose inputs are inspected; it
// needs no link to the surface for that.
class ConstantFolderTest : public testing::Test {
 protected:
  // A math node fed by the geometry's backfacing value, consumed by the
  // roughness of a diffuse node.
  MathNode *LinkedMath(int type, float value2, bool use_clamp = false) {
    // Each call makes a new node and moves the math member to it; nodes from earlier calls stay in
    // the graph.
    math = graph.create_node<MathNode>();
    math->type = type;
    math->value2 = value2;
    math->use_clamp = use_clamp;
    // With Value1 linked, its value is unknown at folding time, so a fold can rest only on value2
    // and the operation.
    graph.connect(geom->output("Backfacing"), math->input("Value1"));
    // Roughness must be unlinked at this point, because connecting to an input that already has a
    // link is refused and the old link stays.
    graph.connect(math->output("Value"), diffuse->input("Roughness"));
    return math;
  }

  // The folder is a temporary bound to a single output, so the outcome has to be read back from
  // the graph afterwards.
  void Fold(ShaderNode *node, const char *output) {
    node->fold_constants(ConstantFolder(&graph, node, node->output(output)));
  }

  // The link of this input shows a reroute; a folded constant is read from diffuse->roughness
  // instead.
  ShaderInput *roughness() { return diffuse->input("Roughness"); }

  // Members are constructed in this order: the node types are registered first, then the graph is
  // made, then the two nodes that its create_node returns. Moving geom or diffuse above graph
  // would use the graph before it exists.
  Registered registered;
  ShaderGraph graph;
  GeometryNode *geom = graph.create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
  MathNode *math = nullptr;
};

// Calls make_constant_clamp directly instead of going through a node's folding rules. With the
// clamp on, values are limited to 0..1, so 1.5 becomes 1 and -0.2 becomes 0; with it off, both
// arrive unchanged.
TEST_F(ConstantFolderTest, ClampedConstants) {
  // NaN must come out of the clamp as 0. A NaN result could not be checked with EXPECT_EQ, since
  // NaN is unequal even to itself.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value;
    bool clamp;
    float expected;
  } cases[] = {
      {1.5f, true, 1.0f}, {-0.2f, true, 0.0f}, {nan, true, 0.0f}, {0.5f, true, 0.5f},
      {1.0f, true, 1.0f}, {1.5f, false, 1.5f}, {-0.2f, false, -0.2f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " clamp " << c.clamp);
    ValueNode *value = graph.create_node<ValueNode>();
    // No disconnect is needed between cases, because a successful fold removes the link and the
    // check below confirms it.
    graph.connect(value->output("Value"), roughness());
    ConstantFolder(&graph, value, value->output("Value")).make_constant_clamp(c.value, c.clamp);
    EXPECT_EQ(roughness()->link, nullptr);
    EXPECT_EQ(diffuse->roughness, c.expected);
  }
  // Each component of a float3 is clamped on its own.
  ValueNode *source = graph.create_node<ValueNode>();
  // Conversion nodes are addressed by socket position here, as their socket names depend on the
  // types they convert between.
  ConvertNode *convert = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::COLOR);
  graph.connect(source->output("Value"), convert->inputs[0]);
  graph.connect(convert->outputs[0], diffuse->input("Color"));
  ConstantFolder(&graph, convert, convert->outputs[0])
      .make_constant_clamp(make_float3(1.5f, -0.2f, 0.25f), true);
  // 1.5 is cut to 1, -0.2 is raised to 0 and 0.25 is already in range.
  EXPECT_EQ(diffuse->color, make_float3(1.0f, 0.0f, 0.25f));
}

// x + 0 equals x, so without a clamp the consumer can read the geometry output directly, even
// though x itself is unknown.
TEST_F(ConstantFolderTest, MathAddOfZeroRoutesToTheLinkedValue) {
  LinkedMath(MATH_ADD, 0.0f);
  const std::string log = CaptureFoldLog([&] { Fold(math, "Value"); });
  EXPECT_EQ(roughness()->link, geom->output("Backfacing"));
  // The message is searched for as a substring, so whatever the logger puts around it does not
  // matter. It has to name both the folded output and the new source.
  EXPECT_NE(log.find("Folding math::Value to socket geometry::Backfacing."), std::string::npos)
      << log;
}

// Runs one operation per row with an unknown left operand x. x - 0, x * 1 and x / 1 give x back
// and are bypassed; x * 0 is 0 whatever x is, clamped or not; x / 0 and x to the power 1 are left
// as they are.
TEST_F(ConstantFolderTest, MathPartialFolds) {
  const struct {
    int type;
    float value2;
    bool use_clamp;
    // Routed to the geometry, a constant, or unchanged.
    FoldResult result;
    // Read for CONSTANT rows only; the 0 in the other rows has no meaning.
    float constant;
  } cases[] = {
      {MATH_ADD, 0.0f, true, KEPT, 0},  // a clamped result is not routed past
      {MATH_ADD, 1.0f, false, KEPT, 0},
      {MATH_SUBTRACT, 0.0f, false, BYPASS, 0},
      {MATH_MULTIPLY, 1.0f, false, BYPASS, 0},
      {MATH_MULTIPLY, 0.0f, false, CONSTANT, 0.0f},
      {MATH_MULTIPLY, 0.0f, true, CONSTANT, 0.0f},
      {MATH_DIVIDE, 1.0f, false, BYPASS, 0},
      {MATH_DIVIDE, 0.0f, false, KEPT, 0},
      {MATH_POWER, 1.0f, false, KEPT, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value2 " << c.value2);
    // The two multiply-by-zero rows follow each other. Without this reset the second would find
    // the 0 left by the first and pass even if its fold stored nothing.
    diffuse->roughness = 0.5f;
    // A CONSTANT row has already removed the link, while BYPASS and KEPT rows leave one that would
    // block the next connection.
    if (roughness()->link != nullptr) {
      graph.disconnect(roughness());
    }
    LinkedMath(c.type, c.value2, c.use_clamp);
    Fold(math, "Value");
    switch (c.result) {
      case BYPASS:
        EXPECT_EQ(roughness()->link, geom->output("Backfacing"));
        break;
      case CONSTANT:
        EXPECT_EQ(roughness()->link, nullptr);
        EXPECT_EQ(diffuse->roughness, c.constant);
        break;
      case KEPT:
        // LinkedMath has replaced math for this row, so this compares against the current node and
        // not one from an earlier row.
        EXPECT_EQ(roughness()->link, math->output("Value"));
        break;
    }
  }
  // A linked zero on the left does not count: "Value1" is linked here.
  LinkedMath(MATH_DIVIDE, 2.0f);
  // 0 / 2 would fold to 0 if this stored value counted, but a linked input ignores its stored
  // value.
  math->value1 = 0.0f;
  // The last table row was KEPT, so roughness still held that row's link when LinkedMath tried to
  // connect. The input is freed and then linked to the new divide node.
  graph.disconnect(roughness());
  graph.connect(math->output("Value"), roughness());
  Fold(math, "Value");
  EXPECT_EQ(roughness()->link, math->output("Value"));
}

// One fold has to serve three links, two of them into the same node. Each consumer gets its own
// copy of 0.125, a value that a float holds exactly, and the output must end up with no links.
TEST_F(ConstantFolderTest, ConstantReachesEveryConsumer) {
  ValueNode *value = graph.create_node<ValueNode>();
  value->value = 0.125f;
  MathNode *twice = graph.create_node<MathNode>();
  graph.connect(value->output("Value"), twice->input("Value1"));
  graph.connect(value->output("Value"), twice->input("Value2"));
  graph.connect(value->output("Value"), roughness());
  Fold(value, "Value");
  EXPECT_EQ(twice->value1, 0.125f);
  EXPECT_EQ(twice->value2, 0.125f);
  EXPECT_EQ(diffuse->roughness, 0.125f);
  EXPECT_TRUE(value->output("Value")->links.empty());
}

// A factor of 0 selects the first closure and 1 the second, while 0.5 needs both and keeps the
// mix. When both inputs come from the same output the factor is irrelevant, so even a linked one
// lets the mix fold.
TEST_F(ConstantFolderTest, MixClosureFolds) {
  DiffuseBsdfNode *other = graph.create_node<DiffuseBsdfNode>();
  ShaderInput *surface = graph.output()->input("Surface");
  // As a factor, NaN is expected to behave like 0 and select the first closure.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float fac;
    bool fac_linked;
    bool closure2_linked;
    // Takes precedence over closure2_linked when the inputs are wired below, which is why the last
    // row can have that flag false and still link Closure2.
    bool same_source;
    // What feeds the surface afterwards: 1 the first BSDF, 2 the second,
    // 0 nothing, -1 the mix itself.
    int result;
  } cases[] = {
      {0.0f, false, true, false, 1}, {1.0f, false, true, false, 2}, {0.5f, false, true, false, -1},
      {nan, false, true, false, 1},  {1.0f, false, false, false, 0}, {0.5f, true, true, false, -1},
      {0.5f, true, true, true, 1},   {0.5f, false, false, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fac " << c.fac << " linked " << c.fac_linked
                                    << " closure2 " << c.closure2_linked << " same "
                                    << c.same_source);
    // Mix nodes of earlier cases stay in the graph, but only the node linked to the surface
    // matters for the check.
    if (surface->link != nullptr) {
      graph.disconnect(surface);
    }
    MixClosureNode *mix = graph.create_node<MixClosureNode>();
    // The stored factor has no effect in rows that also link Fac.
    mix->fac = c.fac;
    if (c.fac_linked) {
      graph.connect(geom->output("Backfacing"), mix->input("Fac"));
    }
    graph.connect(diffuse->output("BSDF"), mix->input("Closure1"));
    if (c.same_source) {
      graph.connect(diffuse->output("BSDF"), mix->input("Closure2"));
    }
    else if (c.closure2_linked) {
      graph.connect(other->output("BSDF"), mix->input("Closure2"));
    }
    graph.connect(mix->output("Closure"), surface);
    Fold(mix, "Closure");
    // Result 0 maps to null: a factor of 1 selects the second closure, and when nothing is linked
    // there the surface loses its link.
    ShaderOutput *expected = c.result == 1    ? diffuse->output("BSDF")
                             : c.result == 2  ? other->output("BSDF")
                             : c.result == -1 ? mix->output("Closure")
                                              : nullptr;
    EXPECT_EQ(surface->link, expected);
  }
}

// A closure is not a number that could be stored in a consumer's field, so make_zero has to leave
// the link in place. Dropping it would take the BSDF off the surface.
TEST_F(ConstantFolderTest, ZeroOfAClosureOutputDoesNothing) {
  graph.connect(diffuse->output("BSDF"), graph.output()->input("Surface"));
  ConstantFolder(&graph, diffuse, diffuse->output("BSDF")).make_zero();
  EXPECT_EQ(graph.output()->input("Surface")->link, diffuse->output("BSDF"));
}

// Light is colour times strength, so one unlinked zero factor is enough to discard the node,
// whatever the other input is linked to.
TEST_F(ConstantFolderTest, EmissionWithoutLightIsDiscarded) {
  ShaderInput *surface = graph.output()->input("Surface");
  const struct {
    float3 color;
    bool color_linked;
    float strength;
    bool strength_linked;
    bool discarded;
  } cases[] = {
      {make_float3(0.8f, 0.8f, 0.8f), false, 0.0f, false, true},
      {make_float3(0.8f, 0.8f, 0.8f), true, 0.0f, false, true},
      {make_float3(0, 0, 0), false, 1.0f, true, true},
      {make_float3(0, 0, 0), true, 1.0f, false, false},
      {make_float3(0.8f, 0.8f, 0.8f), false, 1.0f, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.strength << " " << c.color_linked << c.strength_linked);
    EmissionNode *emission = graph.create_node<EmissionNode>();
    // Stored values are set even for inputs that get linked below. The fourth row depends on this:
    // its black colour is overridden by a link, so the node must stay.
    emission->color = c.color;
    emission->strength = c.strength;
    if (c.color_linked) {
      graph.connect(geom->output("Position"), emission->input("Color"));
    }
    if (c.strength_linked) {
      graph.connect(geom->output("Backfacing"), emission->input("Strength"));
    }
    if (surface->link != nullptr) {
      graph.disconnect(surface);
    }
    graph.connect(emission->output("Emission"), surface);
    Fold(emission, "Emission");
    // Discarding means that the surface ends up with no link at all, not with a link to some other
    // node.
    EXPECT_EQ(surface->link == nullptr, c.discarded);
  }
}

// Goes through unlinked conversions, conversions to int and round trips in turn, all on the same
// roughness input. The first two folds free that input themselves; stages that keep their link
// need an explicit disconnect before the next one.
TEST_F(ConstantFolderTest, ConversionFolds) {
  // Unlinked values become constants of the target type.
  ConvertNode *to_float = graph.create_node<ConvertNode>(SocketType::VECTOR, SocketType::FLOAT);
  to_float->value_vector = make_float3(1.0f, 2.0f, 3.0f);
  graph.connect(to_float->outputs[0], roughness());
  Fold(to_float, "value_float");
  // A vector becomes the average of its components: 1 + 2 + 3 is 6, and a third of that is 2.
  EXPECT_EQ(diffuse->roughness, 6.0f * 0.33333334f);

  ConvertNode *luminance = graph.create_node<ConvertNode>(SocketType::COLOR, SocketType::FLOAT);
  // Pure red picks out a single luminance weight, 0.2126. A plain average would give about 0.33,
  // so this tells colour conversion apart from the vector conversion above.
  luminance->value_color = make_float3(1.0f, 0.0f, 0.0f);
  graph.connect(luminance->outputs[0], roughness());
  Fold(luminance, "value_float");
  EXPECT_EQ(diffuse->roughness, 0.2126f);

  // A conversion to int is never folded.
  ConvertNode *to_int = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::INT);
  // Gives the int output a consumer of its own type, whose link shows whether the fold left it
  // alone.
  ConvertNode *back = graph.create_node<ConvertNode>(SocketType::INT, SocketType::FLOAT);
  graph.connect(to_int->outputs[0], back->inputs[0]);
  graph.connect(back->outputs[0], roughness());
  Fold(to_int, "value_int");
  EXPECT_EQ(back->inputs[0]->link, to_int->outputs[0]);

  // float -> color -> float gives the float back; int -> float -> int is
  // not a round trip that folds.
  graph.disconnect(roughness());
  ConvertNode *up = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::COLOR);
  ConvertNode *down = graph.create_node<ConvertNode>(SocketType::COLOR, SocketType::FLOAT);
  graph.connect(geom->output("Backfacing"), up->inputs[0]);
  graph.connect(up->outputs[0], down->inputs[0]);
  graph.connect(down->outputs[0], roughness());
  // Only the second conversion is folded; it has to look through the first one to find the
  // original float output.
  Fold(down, "value_float");
  EXPECT_EQ(roughness()->link, geom->output("Backfacing"));

  graph.disconnect(roughness());
  ConvertNode *f2i = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::INT);
  ConvertNode *i2f = graph.create_node<ConvertNode>(SocketType::INT, SocketType::FLOAT);
  ConvertNode *f2i_again = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::INT);
  ConvertNode *i2f_again = graph.create_node<ConvertNode>(SocketType::INT, SocketType::FLOAT);
  graph.connect(geom->output("Backfacing"), f2i->inputs[0]);
  graph.connect(f2i->outputs[0], i2f->inputs[0]);
  graph.connect(i2f->outputs[0], f2i_again->inputs[0]);
  graph.connect(f2i_again->outputs[0], i2f_again->inputs[0]);
  graph.connect(i2f_again->outputs[0], roughness());
  // An int cannot hold a fraction, so routing past a float to int step could change the value.
  // Both later conversions are tried, and each must keep its consumer.
  Fold(f2i_again, "value_int");
  Fold(i2f_again, "value_float");
  EXPECT_EQ(i2f_again->inputs[0]->link, f2i_again->outputs[0]);
  EXPECT_EQ(roughness()->link, i2f_again->outputs[0]);
}

// With no height linked a bump node has nothing to perturb, so its result is the plain normal. If
// its Normal input is unlinked too, there is no output to route to, and the fold has to add a
// geometry node that supplies one.
TEST_F(ConstantFolderTest, BumpWithoutHeightLeavesTheNormal) {
  BumpNode *bump = graph.create_node<BumpNode>();
  graph.connect(bump->output("Normal"), diffuse->input("Normal"));
  // The fixture's own geometry node does not prevent the addition, so the count must grow by
  // exactly one.
  const size_t before = graph.nodes.size();
  Fold(bump, "Normal");
  ASSERT_EQ(graph.nodes.size(), before + 1);
  // New nodes are appended, so the added one is last in the list.
  GeometryNode *added = dynamic_cast<GeometryNode *>(graph.nodes.back());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(diffuse->input("Normal")->link, added->output("Normal"));

  // With a linked normal it routes to that instead.
  BumpNode *linked = graph.create_node<BumpNode>();
  graph.connect(geom->output("Normal"), linked->input("Normal"));
  graph.disconnect(diffuse->input("Normal"));
  graph.connect(linked->output("Normal"), diffuse->input("Normal"));
  Fold(linked, "Normal");
  EXPECT_EQ(diffuse->input("Normal")->link, geom->output("Normal"));
}

}  // namespace
}  // namespace vlt

// Constant folding on the host gives exactly what the kernel's evaluator
// computes for the same node, in every instruction-set build, and the
// OpenCL form agrees within the tolerance of its fast maths.

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "render/shader/constant_fold.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_math.h"
#include "shading_harness.h"

#include "opencl_context.h"

namespace {

using namespace shading_test;

// Checks that folding a node on the host and evaluating it in the kernel give the same value.
// FoldCases takes a node with constant inputs, folds it into a sink input, and beside that writes
// the same node by hand as kernel entries whose result becomes an emission weight. AllCases builds
// the table once, and Assemble puts a jump entry per case in front, so that case i is shader i.
// The CPU test compares bits; the OpenCL test compares tame cases within a tolerance. A last test
// checks builds that leave nodes out.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Both zeros, both infinities and NaN are here for the edge cases; 1e30 is finite, but its square
// exceeds the float range and becomes infinite.
const float kOperands[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, -2.5f, 1e30f, kInf, -kInf, kNaN};

// NaN and infinity are excluded because -cl-fast-relaxed-math lets the device assume that they do
// not occur. The bound is inclusive: 2.5 passes, 1e30 does not.
bool Tame(float f) { return std::isfinite(f) && std::fabs(f) <= 2.5f; }
bool Tame(const float3 &v) { return Tame(v.x) && Tame(v.y) && Tame(v.z); }

// Every case is one shader of one node program, whose surface program
// computes the node from constants and reads the result out as an
// emission weight; beside it the value the host's folding makes.
class FoldCases {
 public:
  struct Case {
    std::string what;
    // A scalar result is stored in all three components, to match the weight read back from the
    // kernel.
    float3 folded;
    // Inputs a fast-maths device handles like the CPU.
    bool tame;
  };

  // One sink per kind of value, so that a folded output is linked to an input of its own kind. The
  // sinks are shared by all folds and so must be unlinked after each one.
  FoldCases() : graph_(new vlt::ShaderGraph) {
    float_sink_ = graph_->create_node<vlt::MathNode>();
    color_sink_ = graph_->create_node<vlt::InvertNode>();
    vector_sink_ = graph_->create_node<vlt::VectorMathNode>();
  }

  // Adds two cases, one for each output of the node, because a program reads out a single result.
  void VectorMath(int op, float3 a, float3 b) {
    vlt::VectorMathNode *node = graph_->create_node<vlt::VectorMathNode>();
    node->type = op;
    node->vector1 = a;
    node->vector2 = b;
    const float3 vector = FoldVector(node, "Vector");
    const float value = FoldFloat(node, "Value");
    // A vector takes three consecutive slots, so the operands occupy 1 to 3 and 4 to 6. The
    // instruction's second entry names the output slots: 7 for the value, 8 for the vector.
    Begin().Vector(a, 1).Vector(b, 4).Add(vlt::SVM_NODE_VECTOR_MATH, op, 1, 4);
    p_.Add(vlt::SVM_NODE_VECTOR_MATH, 7, 8).ReadFloat3(8).End();
    const bool tame = Tame(a) && Tame(b) && Tame(vector);
    Push(testing::Message() << "vector math " << op << " vector", vector, tame);
    Begin().Vector(a, 1).Vector(b, 4).Add(vlt::SVM_NODE_VECTOR_MATH, op, 1, 4);
    p_.Add(vlt::SVM_NODE_VECTOR_MATH, 7, 8).ReadFloat(7).End();
    // The scalar can leave the tame range while the vector stays inside it, so it is tested as
    // well.
    Push(testing::Message() << "vector math " << op << " value", make_float3(value, value, value),
         tame && Tame(value));
  }

  // Black to white over three points, alpha 0.5 to 1.
  void Ramp(float fac, bool interpolate) {
    vlt::RGBRampNode *node = graph_->create_node<vlt::RGBRampNode>();
    const float3 points[3] = {make_float3(0, 0, 0), make_float3(0.25f, 0.5f, 1),
                              make_float3(1, 1, 1)};
    for (int i = 0; i < 3; i++) {
      node->ramp.push_back(points[i]);
      node->ramp_alpha.push_back(0.5f + 0.25f * i);
    }
    node->fac = fac;
    node->interpolate = interpolate;
    const float3 folded = FoldColor(node, "Color");
    // The ramp's table follows the instruction inside the program: an entry with the number of
    // points, 3, then one entry per point with its colour and alpha as float bits. The colour is
    // read back from slot 4.
    Begin().Float(fac, 1).Add(vlt::SVM_NODE_RGB_RAMP, Pack(1, 4, 7), interpolate, 0).Add(3);
    for (int i = 0; i < 3; i++) {
      p_.Add(Bits(points[i].x), Bits(points[i].y), Bits(points[i].z), Bits(0.5f + 0.25f * i));
    }
    p_.ReadFloat3(4).End();
    Push(testing::Message() << "ramp " << fac << " interpolate " << interpolate, folded, Tame(fac));
  }

  // A bent curve per channel over [min_x, max_x].
  void Curves(float fac, float3 c, float min_x, float max_x) {
    vlt::RGBCurvesNode *node = graph_->create_node<vlt::RGBCurvesNode>();
    const float3 points[3] = {make_float3(0, 0.5f, 1), make_float3(0.75f, 0.5f, 0.25f),
                              make_float3(1, 2, 0)};
    for (const float3 &pt : points) {
      node->curves.push_back(pt);
    }
    node->fac = fac;
    node->value = c;
    node->min_x = min_x;
    node->max_x = max_x;
    const float3 folded = FoldColor(node, "Color");
    Begin().Float(fac, 1).Vector(c, 4);
    // The range travels as float bits in the integer entry, and the three curve points follow as a
    // table, as for the ramp.
    p_.Add(vlt::SVM_NODE_RGB_CURVES, Pack(1, 4, 7), Bits(min_x), Bits(max_x)).Add(3);
    for (const float3 &pt : points) {
      p_.Add(Bits(pt.x), Bits(pt.y), Bits(pt.z), Bits(1.0f));
    }
    p_.ReadFloat3(7).End();
    Push(testing::Message() << "curves " << fac << " (" << c.x << ", " << c.y << ", " << c.z
                            << ") over " << min_x << ".." << max_x,
         folded, Tame(fac) && Tame(c) && Tame(folded));
  }

  void Blackbody(float kelvin) {
    vlt::BlackbodyNode *node = graph_->create_node<vlt::BlackbodyNode>();
    node->temperature = kelvin;
    const float3 folded = FoldColor(node, "Color");
    Begin().Float(kelvin, 1).Add(vlt::SVM_NODE_BLACKBODY, 1, 4).ReadFloat3(4).End();
    // A finite temperature counts as tame whatever its size, since the 2.5 bound would rule out
    // the useful temperatures.
    Push(testing::Message() << "blackbody " << kelvin, folded, std::isfinite(kelvin));
  }

  void Math(int op, float a, float b, bool clamp) {
    vlt::MathNode *node = graph_->create_node<vlt::MathNode>();
    node->type = op;
    node->value1 = a;
    node->value2 = b;
    node->use_clamp = clamp;
    const float folded = FoldFloat(node, "Value");
    // Slot 0 gets a defined zero, because the clamp instruction below names just one operand slot.
    Begin().Float(0, 0).Float(a, 1).Float(b, 2);
    p_.Add(vlt::SVM_NODE_MATH, op, 1, 2).Add(vlt::SVM_NODE_MATH, 3);
    // Clamping is a second math instruction that reads slot 3 and writes its result back there,
    // while the host node does it through use_clamp.
    if (clamp) {
      p_.Add(vlt::SVM_NODE_MATH, vlt::MATH_CLAMP, 3).Add(vlt::SVM_NODE_MATH, 3);
    }
    p_.ReadFloat(3).End();
    Push(testing::Message() << "math " << op << " (" << a << ", " << b << ") clamp " << clamp,
         make_float3(folded, folded, folded), Tame(a) && Tame(b) && Tame(folded));
  }

  void Mix(int mode, float fac, float3 c1, float3 c2, bool clamp) {
    vlt::MixNode *node = graph_->create_node<vlt::MixNode>();
    node->type = mode;
    node->fac = fac;
    node->color1 = c1;
    node->color2 = c2;
    node->use_clamp = clamp;
    const float3 folded = FoldColor(node, "Color");
    Begin().Float(fac, 0).Vector(c1, 1).Vector(c2, 4);
    // The factor is in slot 0, the colours are in 1 to 3 and 4 to 6, and the result goes to 8,
    // clear of the inputs.
    p_.Add(vlt::SVM_NODE_MIX, 0, 1, 4).Add(vlt::SVM_NODE_MIX, mode, 8);
    if (clamp) {
      // As in Math, the clamp is a separate instruction, here working in place on the colour at
      // slot 8.
      p_.Add(vlt::SVM_NODE_MIX, 0, 8, 0).Add(vlt::SVM_NODE_MIX, vlt::MIX_CLAMP, 8);
    }
    p_.ReadFloat3(8).End();
    Push(testing::Message() << "mix " << mode << " fac " << fac << " clamp " << clamp, folded,
         Tame(fac) && Tame(c1) && Tame(c2) && Tame(folded));
  }

  void Gamma(float3 c, float gamma) {
    vlt::GammaNode *node = graph_->create_node<vlt::GammaNode>();
    node->color = c;
    node->gamma = gamma;
    const float3 folded = FoldColor(node, "Color");
    Begin().Vector(c, 1).Float(gamma, 0).Add(vlt::SVM_NODE_GAMMA, 0, 1, 8).ReadFloat3(8).End();
    Push(testing::Message() << "gamma " << gamma, folded, Tame(c) && Tame(gamma) && Tame(folded));
  }

  void Bright(float3 c, float bright, float contrast) {
    vlt::BrightContrastNode *node = graph_->create_node<vlt::BrightContrastNode>();
    node->color = c;
    node->bright = bright;
    node->contrast = contrast;
    const float3 folded = FoldColor(node, "Color");
    Begin().Vector(c, 1).Float(bright, 4).Float(contrast, 5);
    // Brightness and contrast share one word of the entry, with their slots 4 and 5 packed
    // together.
    p_.Add(vlt::SVM_NODE_BRIGHTCONTRAST, 1, 8, Pack(4, 5)).ReadFloat3(8).End();
    Push(testing::Message() << "bright " << bright << " contrast " << contrast, folded,
         Tame(c) && Tame(bright) && Tame(contrast) && Tame(folded));
  }

  void Invert(float fac, float3 c) {
    vlt::InvertNode *node = graph_->create_node<vlt::InvertNode>();
    node->fac = fac;
    node->color = c;
    const float3 folded = FoldColor(node, "Color");
    Begin().Float(fac, 0).Vector(c, 1).Add(vlt::SVM_NODE_INVERT, 0, 1, 8).ReadFloat3(8).End();
    Push(testing::Message() << "invert " << fac, folded, Tame(fac) && Tame(c) && Tame(folded));
  }

  // The conversions the host folds: float to colour, colour and vector to
  // float.
  void Convert(float f, float3 v) {
    vlt::ConvertNode *to_color =
        graph_->create_node<vlt::ConvertNode>(vlt::SocketType::FLOAT, vlt::SocketType::COLOR);
    to_color->value_float = f;
    const float3 folded = FoldColorAt(to_color, to_color->outputs[0]);
    Begin().Float(f, 1).Add(vlt::SVM_NODE_CONVERT, vlt::FLOAT_TO_FLOAT3, 1, 8).ReadFloat3(8).End();
    Push(testing::Message() << "float " << f << " to colour", folded, Tame(f));

    const struct {
      vlt::SocketType::Type from;
      int kind;
    } kinds[] = {{vlt::SocketType::COLOR, vlt::COLOR_TO_FLOAT},
                 {vlt::SocketType::VECTOR, vlt::VECTOR_TO_FLOAT}};
    for (const auto &k : kinds) {
      vlt::ConvertNode *node = graph_->create_node<vlt::ConvertNode>(k.from, vlt::SocketType::FLOAT);
      // Both fields are set so that one loop body serves both source types; the socket type given
      // at creation decides which one is the input.
      node->value_color = v;
      node->value_vector = v;
      const float g = FoldFloatAt(node, node->outputs[0]);
      Begin().Vector(v, 1).Add(vlt::SVM_NODE_CONVERT, k.kind, 1, 8).ReadFloat(8).End();
      Push(testing::Message() << "convert " << k.kind, make_float3(g, g, g), Tame(v));
    }
  }

  void SeparateHsv(float3 c) {
    const char *outputs[3] = {"H", "S", "V"};
    for (int i = 0; i < 3; i++) {
      vlt::SeparateHSVNode *node = graph_->create_node<vlt::SeparateHSVNode>();
      node->color = c;
      const float folded = FoldFloat(node, outputs[i]);
      // Only the output under test gets a slot. For "S" the array becomes 255, 8, 255, and slot 8
      // is what the program reads.
      uint32_t out[3] = {255, 255, 255};
      out[i] = 8;
      Begin().Vector(c, 1).Add(vlt::SVM_NODE_SEPARATE_HSV, 1, out[0], out[1]);
      p_.Add(vlt::SVM_NODE_SEPARATE_HSV, out[2]).ReadFloat(8).End();
      Push(testing::Message() << "separate hsv " << outputs[i], make_float3(folded, folded, folded),
           Tame(c));
    }
  }

  void CombineHsv(float h, float s, float v) {
    vlt::CombineHSVNode *node = graph_->create_node<vlt::CombineHSVNode>();
    node->h = h;
    node->s = s;
    node->v = v;
    const float3 folded = FoldColor(node, "Color");
    Begin().Float(h, 1).Float(s, 2).Float(v, 3).Add(vlt::SVM_NODE_COMBINE_HSV, 1, 2, 3);
    // The three inputs fill the first entry, so the output slot needs a second one.
    p_.Add(vlt::SVM_NODE_COMBINE_HSV, 8).ReadFloat3(8).End();
    Push(testing::Message() << "combine hsv " << h << " " << s << " " << v, folded,
         Tame(h) && Tame(s) && Tame(v) && Tame(folded));
  }

  // The jump entries of all cases first, then their programs.
  Program Assemble() const {
    // Reserves one jump entry per case. With two cases of 5 and 4 entries, the programs start at 2
    // and 7, and those positions go into the y of entries 0 and 1.
    Program all(int(cases_.size()));
    for (size_t i = 0; i < cases_.size(); i++) {
      const int base = all.Here();
      all.nodes[i].y = uint32_t(base);
      // A case ends where the next one starts; the last ends with the collected entries.
      for (size_t e = starts_[i]; e < (i + 1 < cases_.size() ? starts_[i + 1] : p_.nodes.size()); e++) {
        all.nodes.push_back(p_.nodes[e]);
      }
    }
    return all;
  }

  const std::vector<Case> &cases() const { return cases_; }

 private:
  // Has to be paired with one Push, in the same order, because starts_ and cases_ are matched by
  // index.
  Program &Begin() {
    starts_.push_back(p_.nodes.size());
    return p_;
  }

  // Records the expected value for the program opened by the latest Begin.
  void Push(const testing::Message &what, float3 folded, bool tame) {
    cases_.push_back({what.GetString(), folded, tame});
  }

  // Links the output to the sink and folds this one node directly, without a pass over the graph.
  // A successful fold removes the link and leaves the constant in the sink's own field, where the
  // callers read it.
  void Fold(vlt::ShaderNode *node, vlt::ShaderOutput *out, vlt::ShaderInput *sink) {
    graph_->connect(out, sink);
    node->fold_constants(vlt::ConstantFolder(graph_.get(), node, out));
    EXPECT_EQ(sink->link, nullptr) << node->name << " did not fold";
    if (sink->link != nullptr) {
      // After a failed fold the link is removed by hand, so that the next case can use the shared
      // sink.
      graph_->disconnect(sink);
    }
  }
  float FoldFloatAt(vlt::ShaderNode *node, vlt::ShaderOutput *out) {
    // A marker value: if the fold wrote nothing, the marker would be returned and not a plausible
    // leftover of the previous case.
    float_sink_->value1 = -12345.0f;
    Fold(node, out, float_sink_->input("Value1"));
    return float_sink_->value1;
  }
  float3 FoldColorAt(vlt::ShaderNode *node, vlt::ShaderOutput *out) {
    color_sink_->color = make_float3(-12345.0f, -12345.0f, -12345.0f);
    Fold(node, out, color_sink_->input("Color"));
    return color_sink_->color;
  }
  float3 FoldVector(vlt::ShaderNode *node, const char *output) {
    vector_sink_->vector1 = make_float3(-12345.0f, -12345.0f, -12345.0f);
    Fold(node, node->output(output), vector_sink_->input("Vector1"));
    return vector_sink_->vector1;
  }
  float FoldFloat(vlt::ShaderNode *node, const char *output) {
    return FoldFloatAt(node, node->output(output));
  }
  float3 FoldColor(vlt::ShaderNode *node, const char *output) {
    return FoldColorAt(node, node->output(output));
  }

  // Its member is declared before graph_, and members are constructed in declaration order, so the
  // node types are registered before the constructor creates its first node.
  struct Registered {
    Registered() { vlt::register_node_types(); }
  } registered_;
  std::unique_ptr<vlt::ShaderGraph> graph_;
  vlt::MathNode *float_sink_;
  vlt::InvertNode *color_sink_;
  vlt::VectorMathNode *vector_sink_;
  // One program per case, not yet with jump entries.
  Program p_{0};
  // Position in p_ where each case's program begins, before Assemble moves it behind the jump
  // entries.
  std::vector<size_t> starts_;
  std::vector<Case> cases_;
};

// The static pointer is initialised on the first call, so both tests that use the table share one
// copy and see the same case numbers. It is never deleted. A fold that fails while the table is
// being built is reported in the test that made that first call.
FoldCases &AllCases() {
  static FoldCases *all = [] {
    FoldCases *c = new FoldCases;
    // Each operation gets the 10 by 10 operand pairs, with and without clamping, which makes 200
    // cases.
    for (int op = vlt::MATH_ADD; op <= vlt::MATH_ABSOLUTE; op++) {
      for (float a : kOperands) {
        for (float b : kOperands) {
          c->Math(op, a, b, false);
          c->Math(op, a, b, true);
        }
      }
    }
    const float3 colors[][2] = {
        {make_float3(0.2f, 0.6f, 0.9f), make_float3(0.8f, 0.1f, 0.5f)},
        {make_float3(0, 0.5f, 1), make_float3(1, 0, 0)},
        {make_float3(-1, 2.5f, 0.5f), make_float3(0.5f, -0.25f, 3)},
        {make_float3(0.3f, 0.7f, 0.1f), make_float3(0.4f, 0.4f, 0.4f)},
        {make_float3(0, 0, 0), make_float3(0.25f, 1.5f, 0)},
        {make_float3(kNaN, 0.3f, 0), make_float3(0.25f, kNaN, kInf)},
    };
    // Includes factors outside 0 to 1 and NaN, so host and kernel must also agree on how they
    // limit the factor.
    const float facs[] = {-3, 0, 0.25f, 0.5f, 1, 7, kNaN};
    for (int mode = vlt::MIX_BLEND; mode <= vlt::MIX_LINEAR_LIGHT; mode++) {
      for (const auto &pair : colors) {
        for (float fac : facs) {
          c->Mix(mode, fac, pair[0], pair[1], false);
          c->Mix(mode, fac, pair[0], pair[1], true);
        }
      }
    }
    for (const auto &pair : colors) {
      for (const float3 &color : pair) {
        for (float g : {0.0f, -1.0f, 0.5f, 2.2f, kNaN, kInf}) {
          c->Gamma(color, g);
        }
        for (float bright : {0.0f, 1.0f, -1.0f, 2.5f, kNaN}) {
          for (float contrast : {0.0f, 1.0f, -1.0f, 2.5f, kNaN}) {
            c->Bright(color, bright, contrast);
          }
        }
        for (float fac : {0.0f, 0.5f, 1.0f, 2.0f, -1.0f, kNaN, kInf}) {
          c->Invert(fac, color);
        }
        c->SeparateHsv(color);
      }
    }
    for (float f : kOperands) {
      c->Convert(f, make_float3(f, 0.5f, -2.0f));
    }
    // Vector math, ramp, curves and blackbody over the edge operands.
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e30f, kInf, -kInf, kNaN};
    // The loop runs one value past VECTOR_MATH_NORMALIZE, so the two sides are also compared on
    // that operation number.
    for (int op = vlt::VECTOR_MATH_ADD; op <= vlt::VECTOR_MATH_NORMALIZE + 1; op++) {
      for (float e : edges) {
        c->VectorMath(op, make_float3(e, 0.5f, -2.0f), make_float3(1.5f, e, 0.25f));
        c->VectorMath(op, make_float3(e, e, e), make_float3(e, -1.0f, e));
      }
    }
    for (float e : edges) {
      c->Ramp(e, true);
      c->Ramp(e, false);
      // Scaling turns 1 into 0.3, a position between the ramp's points, where interpolation makes
      // a difference.
      c->Ramp(e * 0.3f, true);
      c->Curves(1.0f, make_float3(e, 0.3f, -0.5f), 0.0f, 1.0f);
      c->Curves(0.5f, make_float3(1.7f, e, 0.6f), -1.0f, 2.0f);
      c->Curves(e, make_float3(0.2f, 0.4f, 0.6f), 0.0f, 1.0f);
      // The range has zero width here, since its minimum equals its maximum.
      c->Curves(1.0f, make_float3(e, 0.5f, 0.2f), 0.5f, 0.5f);
      c->Blackbody(e);
      // Turns 1 into 6500 kelvin; even 1e30 stays finite at 6.5e33.
      c->Blackbody(e * 6500.0f);
    }
    for (float kelvin : {800.0f, 965.0f, 1200.0f, 1500.0f, 2000.0f, 4000.0f, 6500.0f, 11999.0f,
                         12000.0f}) {
      c->Blackbody(kelvin);
    }
    // Hues of 1.5 and -0.5 lie outside the 0 to 1 range, on either side.
    for (float h : {0.0f, 0.25f, 0.5f, 0.99f, 1.0f, 1.5f, -0.5f, kNaN}) {
      for (float s : {0.0f, 0.5f, 1.0f}) {
        for (float v : {0.0f, 1.0f, 2.5f}) {
          c->CombineHsv(h, s, v);
        }
      }
    }
    return c;
  }();
  return *all;
}

TEST(ShadingFold, HostFoldingMatchesTheEvaluatorBitForBit) {
  FoldCases &all = AllCases();
  Scene scene;
  scene.Bind(all.Assemble());
  int mismatches = 0;
  for (size_t i = 0; i < all.cases().size(); i++) {
    const FoldCases::Case &c = all.cases()[i];
    Input in;
    // Case i has its jump entry at position i, as Assemble laid them out.
    in.shader = int(i);
    const Result r = scene.Run(in);
    // Must hold before closures[0] is read on the next line.
    ASSERT_EQ(r.closure_count, 1) << c.what;
    const float3 &k = r.closures[0].weight;
    // Comparing bits tells 0.0 from -0.0, which compare equal as floats, and accepts a NaN with
    // the same bits, which as a float would never equal itself.
    const bool same = Bits(k.x) == Bits(c.folded.x) && Bits(k.y) == Bits(c.folded.y) &&
                      Bits(k.z) == Bits(c.folded.z);
    // The counter advances only on a mismatch. With 25 mismatches, 20 are printed in detail and
    // the final check still reports 25.
    if (!same && mismatches++ < 20) {
      ADD_FAILURE() << c.what << ": kernel (" << k.x << ", " << k.y << ", " << k.z
                    << ") folded (" << c.folded.x << ", " << c.folded.y << ", " << c.folded.z
                    << ")";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

#ifdef LUMO_HAVE_OPENCL

// One work item evaluates one shader, with its global id as the shader number. The fields needed
// for a surface run are set one by one, and the node array is the sole array put into the context.
// The closure count travels in w, so the host can tell whether the weight in xyz came from a
// closure.
const char *kFoldKernel = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"

__kernel void shading_fold_cases(__constant KernelConstants *data,
                                 __global const uint4 *svm_nodes, __global float4 *out)
{
  int i = (int)get_global_id(0);
  KernelContext kg;
  kg.data = data;
  kg.__svm_nodes = svm_nodes;
  ShadingPoint sd;
  sd.shader = i;
  sd.flags = 0;
  sd.closure_count = 0;
  sd.extra_slots = 0;
  sd.closure_weight = make_float3(0.0f, 0.0f, 0.0f);
  run_shader_nodes(&kg, &sd, 0, PROGRAM_SURFACE, 0);
  float3 w = sd.closures[0].weight;
  out[i] = make_float4(w.x, w.y, w.z, (float)sd.closure_count);
}
)";

// Runs shader i's surface program for every i on the OpenCL device: (the
// first closure's weight, the closure count) per shader. Empty when the
// machine has no OpenCL platform.
std::vector<vlt::float4> RunOnOpenCl(const Program &nodes, size_t n, const char *options) {
  std::vector<vlt::float4> out;
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    return out;
  }
  std::string log;
  cl_program program = cl.Build(kFoldKernel, options, log);
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // and the empty result returned below.
  EXPECT_NE(program, nullptr) << log;
  if (program == nullptr) {
    return out;
  }
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "shading_fold_cases", &err);
  EXPECT_EQ(err, CL_SUCCESS);
  vlt::KernelConstants constants;
  std::memset(&constants, 0, sizeof(constants));
  cl_mem data = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               sizeof(constants), &constants, &err);
  cl_mem svm = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                              nodes.nodes.size() * sizeof(uint4),
                              const_cast<uint4 *>(nodes.nodes.data()), &err);
  // Sized only after the early returns, so a non-empty result means that the program was built.
  out.resize(n);
  cl_mem out_buf = clCreateBuffer(cl.context, CL_MEM_WRITE_ONLY, n * sizeof(vlt::float4), nullptr,
                                  &err);
  clSetKernelArg(kernel, 0, sizeof(cl_mem), &data);
  clSetKernelArg(kernel, 1, sizeof(cl_mem), &svm);
  clSetKernelArg(kernel, 2, sizeof(cl_mem), &out_buf);
  EXPECT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &n, nullptr, 0, nullptr, nullptr),
            CL_SUCCESS);
  // The blocking read completes before the buffers are released.
  EXPECT_EQ(clEnqueueReadBuffer(cl.queue, out_buf, CL_TRUE, 0, n * sizeof(vlt::float4), out.data(),
                                0, nullptr, nullptr),
            CL_SUCCESS);
  clReleaseMemObject(data);
  clReleaseMemObject(svm);
  clReleaseMemObject(out_buf);
  clReleaseKernel(kernel);
  clReleaseProgram(program);
  return out;
}

TEST(ShadingFold, OpenClEvaluatorAgreesWithinItsTolerance) {
  FoldCases &all = AllCases();
  const size_t n = all.cases().size();
  const std::vector<vlt::float4> out = RunOnOpenCl(all.Assemble(), n, "-cl-fast-relaxed-math");
  if (out.empty()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  int checked = 0, mismatches = 0;
  for (size_t i = 0; i < n; i++) {
    const FoldCases::Case &c = all.cases()[i];
    // The closure count is checked for every case, tame or not; only the values are limited to
    // tame cases.
    ASSERT_EQ(out[i].w, 1.0f) << c.what;
    if (!c.tame) {
      continue;
    }
    checked++;
    const float cpu[3] = {c.folded.x, c.folded.y, c.folded.z};
    const float gpu[3] = {out[i].x, out[i].y, out[i].z};
    for (int k = 0; k < 3; k++) {
      // The tolerance is absolute up to 1 and relative above: 0.001 for a value of 0.1, 0.0025 for
      // 2.5. Writing it as a negated "<=" makes a NaN from the device count as a mismatch.
      if (!(std::fabs(gpu[k] - cpu[k]) <= 1e-3f * std::max(1.0f, std::fabs(cpu[k]))) &&
          mismatches++ < 20) {
        ADD_FAILURE() << c.what << " component " << k << ": " << gpu[k] << " vs " << cpu[k];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Over a quarter of the cases must have been compared, so a stricter Tame cannot quietly empty
  // the test.
  EXPECT_GT(checked, int(n / 4));
}

// A kernel built for fewer node groups or features ends the run at the
// nodes it leaves out, like an unknown code; the geometry node's
// "Backfacing" (the light path node) belongs to every group.
TEST(ShadingFold, NodeGroupsAndFeaturesLeaveOutTheirNodes) {
  Program p(3);
  // Shader 0 adds 1 and 2. In the group 0 build the run stops at the math node, so the readout is
  // never reached and the count is 0; with group 3 it is 1.
  p.Start(0).Float(1, 1).Float(2, 2).Add(vlt::SVM_NODE_MATH, vlt::MATH_ADD, 1, 2).Add(36, 3);
  p.ReadFloat(3).End();
  p.Start(1).Add(vlt::SVM_NODE_LIGHT_PATH, 8, 3).ReadFloat(3).End();
  // The emission after the volume closure shows that the run ends: if the left-out node were
  // merely skipped, the emission would still add a closure and the count would be 1.
  p.Start(2).SetWeight(make_float3(1, 1, 1));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, Pack(vlt::CLOSURE_VOLUME_ABSORPTION, 255, 255, 255), Bits(1), 0);
  p.Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
  const struct {
    const char *options;
    // Expected closure count of shaders 0, 1 and 2 in this build.
    float counts[3];
  } builds[] = {
      {"-cl-fast-relaxed-math -D__NODES_MAX_GROUP__=0 -D__NODES_FEATURES__=15", {0, 1, 0}},
      {"-cl-fast-relaxed-math -D__NODES_MAX_GROUP__=3 -D__NODES_FEATURES__=0", {1, 1, 0}},
  };
  for (const auto &b : builds) {
    SCOPED_TRACE(b.options);
    const std::vector<vlt::float4> out = RunOnOpenCl(p, 3, b.options);
    if (out.empty()) {
      GTEST_SKIP() << "no OpenCL platform";
    }
    for (int s = 0; s < 3; s++) {
      EXPECT_EQ(out[s].w, b.counts[s]) << "shader " << s;
    }
  }
}

#endif

}  // namespace

/*
 * Declares, folds and compiles a set of small shader nodes that work on colours, vectors and float
 * components. Each node type follows the same path: define_node_type describes the sockets and
 * stores the result in the static node_type, which the constructor hands to the base class, so
 * registration has to come before the first node is built. fold_constants can then replace an
 * output with a value, or with the link feeding it, when the inputs allow. Nodes that remain are
 * turned by compile_svm into program entries that refer to their inputs and outputs by stack
 * offset. Folding uses the svm_host functions on the node's own fields, while the compiled entries
 * read the stack, so a change to a node's maths or socket order has to be carried through both.
 */
#include "render/shader/nodes_color.h"

#include <vector>

#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/svm.h"
#include "render/shader/svm_math.h"

namespace vlt {

using namespace node_sockets;

// Gives the place of a member within its node class, which add_input records so that a socket's
// unlinked value lives in that field. This is why the folding code can read fields such as fac or
// color directly.
#define OFFSET(cls, member) VLT_SOCKET_OFFSET(cls, member)

namespace {

// Socket defaults are passed to add_input by address, so they need named objects rather than
// literals. The type of the object has to match the socket type it is used for.
const float kZero = 0.0f;
const float kHalf = 0.5f;
const float kOne = 1.0f;
const bool kFalse = false;
const bool kTrue = true;

// Position of the folded output among the node's outputs.
int output_index(const ConstantFolder &folder) {
  // Finds the output by pointer identity. The separate nodes use the position as a component
  // index, so the order in which their outputs are declared decides which component a fold
  // returns.
  for (size_t i = 0; i < folder.node->outputs.size(); i++) {
    if (folder.node->outputs[i] == folder.output) {
      return int(i);
    }
  }
  return -1;
}

// Index 0 gives x, 1 gives y, and anything else falls through to z.
float component(float3 v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// A table as the node program stores it: one float4 per point.
std::vector<float4> point_table(const array<float3> &points, const array<float> *alpha) {
  // The table length comes from points alone, so alpha, when given, must have at least as many
  // elements. With a null alpha the fourth component is 1, as for curves, which have no alpha of
  // their own.
  std::vector<float4> table(points.size());
  for (size_t i = 0; i < points.size(); i++) {
    const float3 &p = points[i];
    table[i] = make_float4(p.x, p.y, p.z, alpha != nullptr ? (*alpha)[i] : 1.0f);
  }
  return table;
}

// Writes the point count first and the points after it, so the reader knows where the table ends.
// Three points give one count entry followed by three point entries. It must be called straight
// after the entry that uses the table, with nothing emitted between.
void add_table(SVMCompiler &compiler, const std::vector<float4> &table) {
  compiler.add_node(int(table.size()), 0, 0, 0);
  for (const float4 &t : table) {
    compiler.add_node(t);
  }
}

}  // namespace

// RGB to BW.

const NodeType *RGBToBWNode::node_type = nullptr;

void RGBToBWNode::define_node_type() {
  NodeType *type = add_shader_type("rgb_to_bw", node_type_create<RGBToBWNode>);
  // The third argument, here "Color", is the name that input() and output() are given later; the
  // second is the internal name. Renaming the third means changing the lookups in fold_constants
  // and compile_svm as well.
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(RGBToBWNode, color), nullptr);
  add_output(type, "val", "Val", SocketType::FLOAT);
  node_type = type;
}

RGBToBWNode::RGBToBWNode(NodeCreation c) : ShaderNode(c, node_type) {}

void RGBToBWNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant(svm_host::svm_luminance(color));
  }
}

void RGBToBWNode::compile_svm(SVMCompiler &compiler) {
  // Sockets are taken by position here instead of by name, which holds as long as the node has a
  // single input and a single output.
  const int color_offset = compiler.stack_assign(inputs[0]);
  const int val_offset = compiler.stack_assign(outputs[0]);
  compiler.add_node(SVM_NODE_CONVERT, COLOR_TO_FLOAT, color_offset, val_offset);
}

// Invert.

const NodeType *InvertNode::node_type = nullptr;

void InvertNode::define_node_type() {
  NodeType *type = add_shader_type("invert", node_type_create<InvertNode>);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(InvertNode, fac), &kOne);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(InvertNode, color), nullptr);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

InvertNode::InvertNode(NodeCreation c) : ShaderNode(c, node_type) {}

void InvertNode::fold_constants(const ConstantFolder &folder) {
  ShaderInput *fac_in = input("Fac");
  ShaderInput *color_in = input("Color");
  // With fac linked, the field fac is not the value the shader will see, so neither case below can
  // be decided.
  if (fac_in->link != nullptr) {
    return;
  }
  if (color_in->link == nullptr) {
    folder.make_constant(svm_host::svm_invert(fac, color));
  }
  else if (fac == 0.0f) {
    // A factor of 0 leaves the colour as it is, so readers of the output can be attached to the
    // colour's source and the node drops out. With a linked colour and any other factor, such as
    // 0.5, the node stays.
    folder.bypass(color_in->link);
  }
}

void InvertNode::compile_svm(SVMCompiler &compiler) {
  const int fac_offset = compiler.stack_assign(input("Fac"));
  const int color_offset = compiler.stack_assign(input("Color"));
  const int out_offset = compiler.stack_assign(output("Color"));
  compiler.add_node(SVM_NODE_INVERT, fac_offset, color_offset, out_offset);
}

// Mix.

const NodeType *MixNode::node_type = nullptr;

void MixNode::define_node_type() {
  // Static because add_input receives its address, and the type description outlives this call.
  // kBlend below is static for the same reason.
  static NodeEnum types;
  const struct {
    const char *name;
    int value;
  } names[] = {{"mix", MIX_BLEND},
               {"add", MIX_ADD},
               {"multiply", MIX_MULTIPLY},
               {"screen", MIX_SCREEN},
               {"overlay", MIX_OVERLAY},
               {"subtract", MIX_SUBTRACT},
               {"divide", MIX_DIVIDE},
               {"difference", MIX_DIFFERENCE},
               {"darken", MIX_DARKEN},
               {"lighten", MIX_LIGHTEN},
               {"dodge", MIX_DODGE},
               {"burn", MIX_BURN},
               {"hue", MIX_HUE},
               {"saturation", MIX_SATURATION},
               {"value", MIX_VALUE},
               {"color", MIX_COLOR},
               {"soft_light", MIX_SOFT_LIGHT},
               {"linear_light", MIX_LINEAR_LIGHT}};
  for (const auto &n : names) {
    types.insert(n.name, n.value);
  }
  static const int kBlend = MIX_BLEND;
  NodeType *type = add_shader_type("mix", node_type_create<MixNode>);
  // type and use_clamp are settings: compile_svm reads them as plain fields and gives them no
  // stack offset, unlike fac and the two colours.
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(MixNode, type), &kBlend, 0, &types);
  add_input(type, "use_clamp", "Use Clamp", SocketType::BOOLEAN, OFFSET(MixNode, use_clamp),
            &kFalse, 0);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(MixNode, fac), &kHalf);
  add_input(type, "color1", "Color1", SocketType::COLOR, OFFSET(MixNode, color1), nullptr);
  add_input(type, "color2", "Color2", SocketType::COLOR, OFFSET(MixNode, color2), nullptr);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

MixNode::MixNode(NodeCreation c) : ShaderNode(c, node_type) {}

void MixNode::fold_constants(const ConstantFolder &folder) {
  // With everything constant the mix is computed here, and the clamp is applied to the result, as
  // the extra entries in compile_svm would do. Otherwise fold_mix gets the blend type and the
  // clamp flag, to look for cases that a partly constant mix still allows.
  if (folder.all_inputs_constant()) {
    folder.make_constant_clamp(svm_host::svm_mix(type, fac, color1, color2), use_clamp);
  }
  else {
    folder.fold_mix(MixType(type), use_clamp);
  }
}

void MixNode::compile_svm(SVMCompiler &compiler) {
  const int fac_offset = compiler.stack_assign(input("Fac"));
  const int color1_offset = compiler.stack_assign(input("Color1"));
  const int color2_offset = compiler.stack_assign(input("Color2"));
  const int out_offset = compiler.stack_assign(output("Color"));
  // An entry holds four values, the first being the operation, so a mix needs two: the three input
  // offsets, then the blend type and the output offset. The pair has to stay together and in this
  // order.
  compiler.add_node(SVM_NODE_MIX, fac_offset, color1_offset, color2_offset);
  compiler.add_node(SVM_NODE_MIX, type, out_offset);
  if (use_clamp) {
    // Clamping is a second mix pair working in place. out_offset stands where color1 stood in the
    // first pair, so the mixed result is read back, and the clamped value is written to the same
    // offset. It therefore has to follow the mix itself.
    compiler.add_node(SVM_NODE_MIX, 0, out_offset);
    compiler.add_node(SVM_NODE_MIX, MIX_CLAMP, out_offset);
  }
}

// Combine.

namespace {

// Three float inputs into one float3 output, one entry per component.
void compile_combine(SVMCompiler &compiler, ShaderNode *node, const char *names[3],
                     const char *out_name) {
  // The output is assigned again on each pass, which relies on stack_assign returning the same
  // offset for a socket that already has one; otherwise the three components would be scattered.
  // The loop index i tells the entry which component to write.
  ShaderOutput *out = node->output(out_name);
  for (int i = 0; i < 3; i++) {
    const int in_offset = compiler.stack_assign(node->input(names[i]));
    compiler.add_node(SVM_NODE_COMBINE_VECTOR, in_offset, i, compiler.stack_assign(out));
  }
}

void compile_separate(SVMCompiler &compiler, ShaderNode *node, const char *in_name,
                      const char *names[3]) {
  // The reverse of compile_combine: one entry per component, all reading the same input offset.
  // Each of the three outputs gets a stack offset whether or not something is linked to it.
  ShaderInput *in = node->input(in_name);
  for (int i = 0; i < 3; i++) {
    const int in_offset = compiler.stack_assign(in);
    compiler.add_node(SVM_NODE_SEPARATE_VECTOR, in_offset, i,
                      compiler.stack_assign(node->output(names[i])));
  }
}

// The three arrays run in parallel: names[i], ui[i] and offsets[i] describe the same socket. A
// mismatch would store, say, the green value in the field for blue without an error.
void define_three_floats(NodeType *type, const char *const names[3], const char *const ui[3],
                         const int offsets[3]) {
  for (int i = 0; i < 3; i++) {
    add_input(type, names[i], ui[i], SocketType::FLOAT, offsets[i], &kZero);
  }
}

}  // namespace

const NodeType *CombineRGBNode::node_type = nullptr;

void CombineRGBNode::define_node_type() {
  NodeType *type = add_shader_type("combine_rgb", node_type_create<CombineRGBNode>);
  const char *names[3] = {"r", "g", "b"};
  const char *ui[3] = {"R", "G", "B"};
  const int offsets[3] = {OFFSET(CombineRGBNode, r), OFFSET(CombineRGBNode, g),
                          OFFSET(CombineRGBNode, b)};
  define_three_floats(type, names, ui, offsets);
  add_output(type, "image", "Image", SocketType::COLOR);
  node_type = type;
}

CombineRGBNode::CombineRGBNode(NodeCreation c) : ShaderNode(c, node_type) {}

void CombineRGBNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant(make_float3(r, g, b));
  }
}

void CombineRGBNode::compile_svm(SVMCompiler &compiler) {
  // These are the display names given as ui in define_node_type, not the lower-case internal ones,
  // and their order sets the component: "R" goes to x, "G" to y and "B" to z.
  const char *names[3] = {"R", "G", "B"};
  compile_combine(compiler, this, names, "Image");
}

const NodeType *CombineXYZNode::node_type = nullptr;

void CombineXYZNode::define_node_type() {
  NodeType *type = add_shader_type("combine_xyz", node_type_create<CombineXYZNode>);
  const char *names[3] = {"x", "y", "z"};
  const char *ui[3] = {"X", "Y", "Z"};
  const int offsets[3] = {OFFSET(CombineXYZNode, x), OFFSET(CombineXYZNode, y),
                          OFFSET(CombineXYZNode, z)};
  define_three_floats(type, names, ui, offsets);
  // The output type is what sets this node apart from the RGB version; folding and the emitted
  // entries follow the same pattern.
  add_output(type, "vector", "Vector", SocketType::VECTOR);
  node_type = type;
}

CombineXYZNode::CombineXYZNode(NodeCreation c) : ShaderNode(c, node_type) {}

void CombineXYZNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant(make_float3(x, y, z));
  }
}

void CombineXYZNode::compile_svm(SVMCompiler &compiler) {
  const char *names[3] = {"X", "Y", "Z"};
  compile_combine(compiler, this, names, "Vector");
}

const NodeType *CombineHSVNode::node_type = nullptr;

void CombineHSVNode::define_node_type() {
  NodeType *type = add_shader_type("combine_hsv", node_type_create<CombineHSVNode>);
  const char *names[3] = {"h", "s", "v"};
  const char *ui[3] = {"H", "S", "V"};
  const int offsets[3] = {OFFSET(CombineHSVNode, h), OFFSET(CombineHSVNode, s),
                          OFFSET(CombineHSVNode, v)};
  define_three_floats(type, names, ui, offsets);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

CombineHSVNode::CombineHSVNode(NodeCreation c) : ShaderNode(c, node_type) {}

void CombineHSVNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    // The three fields are first packed as x = hue, y = saturation, z = value, the layout
    // hsv_to_rgb works on. For example, (0, 1, 1) becomes pure red, (1, 0, 0).
    folder.make_constant(svm_host::hsv_to_rgb(make_float3(h, s, v)));
  }
}

// compile_combine can't be used here because each resulting colour component depends on all three
// inputs together. One entry has room for three offsets after the operation, so the output offset
// goes in a second entry.
void CombineHSVNode::compile_svm(SVMCompiler &compiler) {
  const int h_offset = compiler.stack_assign(input("H"));
  const int s_offset = compiler.stack_assign(input("S"));
  const int v_offset = compiler.stack_assign(input("V"));
  const int out_offset = compiler.stack_assign(output("Color"));
  compiler.add_node(SVM_NODE_COMBINE_HSV, h_offset, s_offset, v_offset);
  compiler.add_node(SVM_NODE_COMBINE_HSV, out_offset);
}

// Gamma and brightness/contrast.

const NodeType *GammaNode::node_type = nullptr;

void GammaNode::define_node_type() {
  NodeType *type = add_shader_type("gamma", node_type_create<GammaNode>);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(GammaNode, color), nullptr);
  add_input(type, "gamma", "Gamma", SocketType::FLOAT, OFFSET(GammaNode, gamma), &kOne);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

GammaNode::GammaNode(NodeCreation c) : ShaderNode(c, node_type) {}

void GammaNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant(svm_host::svm_gamma(color, gamma));
  }
}

void GammaNode::compile_svm(SVMCompiler &compiler) {
  // The gamma offset comes before the colour offset in the entry, although the sockets are
  // declared the other way round. The argument order is what the entry is read by, so keep it.
  const int gamma_offset = compiler.stack_assign(input("Gamma"));
  const int color_offset = compiler.stack_assign(input("Color"));
  const int out_offset = compiler.stack_assign(output("Color"));
  compiler.add_node(SVM_NODE_GAMMA, gamma_offset, color_offset, out_offset);
}

const NodeType *BrightContrastNode::node_type = nullptr;

void BrightContrastNode::define_node_type() {
  NodeType *type = add_shader_type("brightness_contrast", node_type_create<BrightContrastNode>);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(BrightContrastNode, color),
            nullptr);
  add_input(type, "bright", "Bright", SocketType::FLOAT, OFFSET(BrightContrastNode, bright),
            &kZero);
  add_input(type, "contrast", "Contrast", SocketType::FLOAT,
            OFFSET(BrightContrastNode, contrast), &kZero);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

BrightContrastNode::BrightContrastNode(NodeCreation c) : ShaderNode(c, node_type) {}

void BrightContrastNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant(svm_host::svm_brightness_contrast(color, bright, contrast));
  }
}

void BrightContrastNode::compile_svm(SVMCompiler &compiler) {
  const int color_offset = compiler.stack_assign(input("Color"));
  const int out_offset = compiler.stack_assign(output("Color"));
  const int bright_offset = compiler.stack_assign(input("Bright"));
  const int contrast_offset = compiler.stack_assign(input("Contrast"));
  // Four offsets don't fit beside the operation, so brightness and contrast share one packed
  // argument, brightness first. This keeps the node to a single entry.
  compiler.add_node(SVM_NODE_BRIGHTCONTRAST, color_offset, out_offset,
                    compiler.encode_uchar4(bright_offset, contrast_offset));
}

// Separate.

namespace {

// Call order matters: the outputs get positions 0, 1 and 2 in the order of names, and output_index
// and component depend on that when folding.
void define_three_outputs(NodeType *type, const char *const names[3], const char *const ui[3]) {
  for (int i = 0; i < 3; i++) {
    add_output(type, names[i], ui[i], SocketType::FLOAT);
  }
}

}  // namespace

const NodeType *SeparateRGBNode::node_type = nullptr;

void SeparateRGBNode::define_node_type() {
  NodeType *type = add_shader_type("separate_rgb", node_type_create<SeparateRGBNode>);
  // The socket is looked up as "Image" in compile_svm, while its value is stored in the field
  // color.
  add_input(type, "color", "Image", SocketType::COLOR, OFFSET(SeparateRGBNode, color), nullptr);
  const char *names[3] = {"r", "g", "b"};
  const char *ui[3] = {"R", "G", "B"};
  define_three_outputs(type, names, ui);
  node_type = type;
}

SeparateRGBNode::SeparateRGBNode(NodeCreation c) : ShaderNode(c, node_type) {}

void SeparateRGBNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    // A fold deals with one output, named by folder.output. With color (0.2, 0.5, 0.8) and the G
    // output, output_index gives 1 and the constant is 0.5; R and B are folded by their own calls.
    folder.make_constant(component(color, output_index(folder)));
  }
}

void SeparateRGBNode::compile_svm(SVMCompiler &compiler) {
  const char *names[3] = {"R", "G", "B"};
  compile_separate(compiler, this, "Image", names);
}

const NodeType *SeparateXYZNode::node_type = nullptr;

void SeparateXYZNode::define_node_type() {
  NodeType *type = add_shader_type("separate_xyz", node_type_create<SeparateXYZNode>);
  // The colour type, so a vector link passes through a conversion.
  add_input(type, "vector", "Vector", SocketType::COLOR, OFFSET(SeparateXYZNode, vector), nullptr);
  const char *names[3] = {"x", "y", "z"};
  const char *ui[3] = {"X", "Y", "Z"};
  define_three_outputs(type, names, ui);
  node_type = type;
}

SeparateXYZNode::SeparateXYZNode(NodeCreation c) : ShaderNode(c, node_type) {}

void SeparateXYZNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    // For vector (1, 2, 3), the Z output has index 2 and folds to 3.
    folder.make_constant(component(vector, output_index(folder)));
  }
}

void SeparateXYZNode::compile_svm(SVMCompiler &compiler) {
  const char *names[3] = {"X", "Y", "Z"};
  compile_separate(compiler, this, "Vector", names);
}

const NodeType *SeparateHSVNode::node_type = nullptr;

void SeparateHSVNode::define_node_type() {
  NodeType *type = add_shader_type("separate_hsv", node_type_create<SeparateHSVNode>);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(SeparateHSVNode, color), nullptr);
  const char *names[3] = {"h", "s", "v"};
  const char *ui[3] = {"H", "S", "V"};
  define_three_outputs(type, names, ui);
  node_type = type;
}

SeparateHSVNode::SeparateHSVNode(NodeCreation c) : ShaderNode(c, node_type) {}

void SeparateHSVNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    // The whole colour is converted before a component is picked, since hue, saturation and value
    // each depend on more than one channel. Pure red (1, 0, 0) converts to (0, 1, 1), so the S
    // output, index 1, folds to 1.
    folder.make_constant(component(svm_host::rgb_to_hsv(color), output_index(folder)));
  }
}

void SeparateHSVNode::compile_svm(SVMCompiler &compiler) {
  const int color_offset = compiler.stack_assign(input("Color"));
  const int h_offset = compiler.stack_assign(output("H"));
  const int s_offset = compiler.stack_assign(output("S"));
  const int v_offset = compiler.stack_assign(output("V"));
  // One entry that does the conversion for all three outputs, in place of the per-component copies
  // in compile_separate. The V offset needs the second entry, which must come directly after the
  // first.
  compiler.add_node(SVM_NODE_SEPARATE_HSV, color_offset, h_offset, s_offset);
  compiler.add_node(SVM_NODE_SEPARATE_HSV, v_offset);
}

// Hue/saturation/value.

const NodeType *HSVNode::node_type = nullptr;

void HSVNode::define_node_type() {
  NodeType *type = add_shader_type("hsv", node_type_create<HSVNode>);
  add_input(type, "hue", "Hue", SocketType::FLOAT, OFFSET(HSVNode, hue), &kHalf);
  add_input(type, "saturation", "Saturation", SocketType::FLOAT, OFFSET(HSVNode, saturation),
            &kOne);
  add_input(type, "value", "Value", SocketType::FLOAT, OFFSET(HSVNode, value), &kOne);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(HSVNode, fac), &kOne);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(HSVNode, color), nullptr);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

HSVNode::HSVNode(NodeCreation c) : ShaderNode(c, node_type) {}

void HSVNode::compile_svm(SVMCompiler &compiler) {
  const int color_offset = compiler.stack_assign(input("Color"));
  const int fac_offset = compiler.stack_assign(input("Fac"));
  const int out_offset = compiler.stack_assign(output("Color"));
  const int hue_offset = compiler.stack_assign(input("Hue"));
  const int saturation_offset = compiler.stack_assign(input("Saturation"));
  const int value_offset = compiler.stack_assign(input("Value"));
  // Six offsets are packed into two arguments: colour, factor and output in the first, then hue,
  // saturation and value in the second. The grouping and the order inside each group are part of
  // the entry's layout.
  compiler.add_node(SVM_NODE_HSV, compiler.encode_uchar4(color_offset, fac_offset, out_offset),
                    compiler.encode_uchar4(hue_offset, saturation_offset, value_offset));
}

// Curves.

CurvesNode::CurvesNode(NodeCreation c, const NodeType *type) : ShaderNode(c, type) {}

namespace {

// Shared by the RGB and vector curves. The offsets are taken from CurvesNode although the objects
// are of derived classes, which works because the fields belong to the base and its part sits at
// the start of the object. The table and its range are settings; fac and value can vary per
// shading point.
void define_curves(NodeType *type, SocketType::Type table_type, SocketType::Type value_type,
                   const char *value_ui) {
  add_input(type, "curves", "Curves", table_type, OFFSET(CurvesNode, curves), nullptr, 0);
  add_input(type, "min_x", "Min X", SocketType::FLOAT, OFFSET(CurvesNode, min_x), &kZero, 0);
  add_input(type, "max_x", "Max X", SocketType::FLOAT, OFFSET(CurvesNode, max_x), &kOne, 0);
  // The default factor is 0, the value at which constant_fold bypasses a node with a linked value.
  // A caller that wants the curves applied has to set or link it.
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(CurvesNode, fac), &kZero);
  add_input(type, "value", value_ui, value_type, OFFSET(CurvesNode, value), nullptr);
  add_output(type, "value", value_ui, value_type);
}

}  // namespace

void CurvesNode::compile(SVMCompiler &compiler, int type, ShaderInput *value_in,
                         ShaderOutput *value_out) {
  if (curves.empty()) {
    // No curve to apply: the input passes through to whatever reads the output.
    if (!value_out->links.empty()) {
      compiler.stack_link(value_in, value_out);
    }
    return;
  }
  const int fac_offset = compiler.stack_assign(input("Fac"));
  const int in_offset = compiler.stack_assign(value_in);
  const int out_offset = compiler.stack_assign(value_out);
  // The x range travels in the entry itself, as the bit patterns of the two floats, because the
  // entry's arguments are integers. An ordinary conversion to int would turn a range end of 0.5
  // into 0.
  compiler.add_node(type, compiler.encode_uchar4(fac_offset, in_offset, out_offset),
                    svm_float_bits(min_x), svm_float_bits(max_x));
  // The table follows its entry at once, with 1 in the unused fourth component.
  add_table(compiler, point_table(curves, nullptr));
}

void CurvesNode::constant_fold(const ConstantFolder &folder, ShaderInput *value_in) {
  ShaderInput *fac_in = input("Fac");
  // Three outcomes are possible. If all is constant, the curves are evaluated now, unless the
  // table is empty, in which case compile passes the input through. If fac is an unlinked 0 and
  // the value is linked, the node is bypassed. In other cases, such as a linked fac, nothing
  // changes and the node is compiled.
  if (folder.all_inputs_constant()) {
    if (!curves.empty()) {
      // Built by the same helper that compile uses, so a folded result and a compiled one start
      // from identical points.
      const std::vector<float4> table = point_table(curves, nullptr);
      folder.make_constant(
          svm_host::svm_curves(table.data(), int(table.size()), min_x, max_x, fac, value));
    }
  }
  else if (fac_in->link == nullptr && fac == 0.0f && value_in->link != nullptr) {
    folder.bypass(value_in->link);
  }
}

const NodeType *RGBCurvesNode::node_type = nullptr;

void RGBCurvesNode::define_node_type() {
  NodeType *type = add_shader_type("rgb_curves", node_type_create<RGBCurvesNode>);
  define_curves(type, SocketType::ARRAY_COLOR, SocketType::COLOR, "Color");
  node_type = type;
}

RGBCurvesNode::RGBCurvesNode(NodeCreation c) : CurvesNode(c, node_type) {}

void RGBCurvesNode::compile_svm(SVMCompiler &compiler) {
  // The base class can't name the value socket itself, because its display name differs between
  // the two curve types; the sockets are therefore looked up here and passed in.
  compile(compiler, SVM_NODE_RGB_CURVES, input("Color"), output("Color"));
}

void RGBCurvesNode::fold_constants(const ConstantFolder &folder) {
  constant_fold(folder, input("Color"));
}

const NodeType *VectorCurvesNode::node_type = nullptr;

void VectorCurvesNode::define_node_type() {
  NodeType *type = add_shader_type("vector_curves", node_type_create<VectorCurvesNode>);
  // Same fields as the RGB curves, but the vector socket types, so a different operation is used
  // in compile_svm.
  define_curves(type, SocketType::ARRAY_VECTOR, SocketType::VECTOR, "Vector");
  node_type = type;
}

VectorCurvesNode::VectorCurvesNode(NodeCreation c) : CurvesNode(c, node_type) {}

void VectorCurvesNode::compile_svm(SVMCompiler &compiler) {
  compile(compiler, SVM_NODE_VECTOR_CURVES, input("Vector"), output("Vector"));
}

void VectorCurvesNode::fold_constants(const ConstantFolder &folder) {
  constant_fold(folder, input("Vector"));
}

// Ramp.

const NodeType *RGBRampNode::node_type = nullptr;

void RGBRampNode::define_node_type() {
  NodeType *type = add_shader_type("rgb_ramp", node_type_create<RGBRampNode>);
  // Colours and alphas arrive as two separate arrays and are joined by point_table, colour in x,
  // y, z and alpha in w. Element i of both describes the same ramp position.
  add_input(type, "ramp", "Ramp", SocketType::ARRAY_COLOR, OFFSET(RGBRampNode, ramp), nullptr, 0);
  add_input(type, "ramp_alpha", "Ramp Alpha", SocketType::ARRAY_FLOAT,
            OFFSET(RGBRampNode, ramp_alpha), nullptr, 0);
  add_input(type, "interpolate", "Interpolate", SocketType::BOOLEAN,
            OFFSET(RGBRampNode, interpolate), &kTrue, 0);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(RGBRampNode, fac), &kZero);
  add_output(type, "color", "Color", SocketType::COLOR);
  add_output(type, "alpha", "Alpha", SocketType::FLOAT);
  node_type = type;
}

RGBRampNode::RGBRampNode(NodeCreation c) : ShaderNode(c, node_type) {}

void RGBRampNode::fold_constants(const ConstantFolder &folder) {
  // Without a usable table the fold is left alone and compile_svm supplies the zero outputs. Of
  // the inputs, Fac is the one read from the stack, so its link alone decides whether the result
  // is constant.
  if (!has_table() || input("Fac")->link != nullptr) {
    return;
  }
  const std::vector<float4> table = point_table(ramp, &ramp_alpha);
  // The factor is limited to 0..1 first, so 1.7 reads the end of the ramp and -0.2 the start. The
  // lookup gives colour and alpha together.
  const float4 v = svm_host::rgb_ramp_lookup(table.data(), int(table.size()),
                                             svm_host::saturate_float(fac), interpolate, 0);
  // Called for one output at a time, so the type of constant has to suit that output: three
  // components for Color, a single float for Alpha.
  if (folder.output == output("Color")) {
    folder.make_constant(make_float3(v.x, v.y, v.z));
  }
  else {
    folder.make_constant(v.w);
  }
}

void RGBRampNode::compile_svm(SVMCompiler &compiler) {
  ShaderOutput *color_out = output("Color");
  ShaderOutput *alpha_out = output("Alpha");
  if (!has_table()) {
    // Without a usable table the outputs read black and 0.
    if (!color_out->links.empty()) {
      // A vector constant takes two entries, the destination offset and then the value, which must
      // stay adjacent. The float constant below fits its value and offset into one.
      compiler.add_node(SVM_NODE_VALUE_V, compiler.stack_assign(color_out));
      compiler.add_node(SVM_NODE_VALUE_V, make_float3(0.0f, 0.0f, 0.0f));
    }
    if (!alpha_out->links.empty()) {
      compiler.add_node(SVM_NODE_VALUE_F, svm_float_bits(0.0f), compiler.stack_assign(alpha_out));
    }
    return;
  }
  const int fac_offset = compiler.stack_assign(input("Fac"));
  // Unlike stack_assign, these calls take account of whether the output is read, so a ramp used
  // just for its colour doesn't claim an ordinary place for alpha.
  const int color_offset = compiler.stack_assign_if_linked(color_out);
  const int alpha_offset = compiler.stack_assign_if_linked(alpha_out);
  compiler.add_node(SVM_NODE_RGB_RAMP, compiler.encode_uchar4(fac_offset, color_offset, alpha_offset),
                    interpolate ? 1 : 0, 0);
  // The same joined table that folding looks up, emitted right behind the ramp entry that refers
  // to it.
  add_table(compiler, point_table(ramp, &ramp_alpha));
}

// Fills in node_type for each concrete class; until this has run, the constructors would pass on a
// null type. A new colour node has to be added here. CurvesNode is absent because it gets its type
// from the derived class that is being built.
void register_color_node_types() {
  RGBToBWNode::define_node_type();
  InvertNode::define_node_type();
  MixNode::define_node_type();
  CombineRGBNode::define_node_type();
  CombineHSVNode::define_node_type();
  CombineXYZNode::define_node_type();
  GammaNode::define_node_type();
  BrightContrastNode::define_node_type();
  SeparateRGBNode::define_node_type();
  SeparateHSVNode::define_node_type();
  SeparateXYZNode::define_node_type();
  HSVNode::define_node_type();
  RGBCurvesNode::define_node_type();
  VectorCurvesNode::define_node_type();
  RGBRampNode::define_node_type();
}

}  // namespace vlt

/*
 * Implements part of the shader node library: each class registers a node type with its sockets,
 * may simplify itself when inputs are constant, and emits its instructions into the node program.
 * The define functions have to run first, because the constructors hand the static type pointers
 * they fill to ShaderNode. In a graph, folding replaces or removes nodes through the
 * ConstantFolder; what is left writes to the SVMCompiler, which hands out stack slots and carries
 * the current program type, the background flag and the mix weight slot. Outputs are tested for
 * links where computing them would cost instructions or mesh attributes.
 */
#include "render/shader/nodes.h"

#include <atomic>
#include <cmath>
#include <string>

#include "render/attribute.h"
#include "render/shader.h"
#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_math.h"
#include "render/shader/nodes_texture.h"
#include "render/shader/svm.h"
#include "render/shader/svm_math.h"
#include "util/logging.h"
#include "util/math.h"

namespace vlt {

using namespace node_sockets;

namespace {

const float kZero = 0.0f;
const float kOne = 1.0f;
const float kHalf = 0.5f;
const float kTenth = 0.1f;
const float kTen = 10.0f;
const Transform kIdentity = transform_identity();

bool is_float3(SocketType::Type type) { return SocketType::is_float3(type); }

}  // namespace

// Turns a member into the offset stored in its socket, so generic code such as get_float can reach
// the value without knowing the class.
#define OFFSET(cls, member) VLT_SOCKET_OFFSET(cls, member)

// Output.

const NodeType *OutputNode::node_type = nullptr;

void OutputNode::define_node_type() {
  NodeType *type = add_shader_type("output", node_type_create<OutputNode>);
  closure_input(type, "surface", "Surface");
  closure_input(type, "volume", "Volume");
  add_input(type, "displacement", "Displacement", SocketType::FLOAT, OFFSET(OutputNode, displacement),
        &kZero);
  add_input(type, "normal", "Normal", SocketType::NORMAL, OFFSET(OutputNode, normal), nullptr);
  node_type = type;
}

OutputNode::OutputNode(NodeCreation c) : ShaderNode(c, node_type) {
  special_type = SHADER_SPECIAL_TYPE_OUTPUT;
}

// Writes an instruction only in the displacement program, and only for a linked input; an unlinked
// displacement value is not emitted. Surface and volume closures get nothing from this method in
// any program.
void OutputNode::compile_svm(SVMCompiler &compiler) {
  if (compiler.current_type != PROGRAM_DISPLACEMENT) {
    return;
  }
  ShaderInput *displacement_in = input("Displacement");
  if (displacement_in->link != nullptr) {
    compiler.add_node(SVM_NODE_SET_DISPLACEMENT, compiler.stack_assign(displacement_in));
  }
}

// Conversion.

const NodeType *ConvertNode::node_types[SocketType::NUM_TYPES][SocketType::NUM_TYPES] = {};

// One class serves many registered types, so the pair of kinds is recovered from the type's single
// input and single output.
Node *ConvertNode::create(const NodeType *type) {
  return create_node<ConvertNode>(type->inputs[0].type, type->outputs[0].type);
}

// Registers every ordered pair of the eight kinds, 64 in all, including pairs of the same kind,
// which become proxy nodes. The table is indexed by source first and destination second.
void ConvertNode::define_node_types() {
  const SocketType::Type types[] = {SocketType::FLOAT,  SocketType::INT,    SocketType::COLOR,
                                    SocketType::VECTOR, SocketType::POINT,  SocketType::NORMAL,
                                    SocketType::STRING, SocketType::CLOSURE};
  for (SocketType::Type from : types) {
    for (SocketType::Type to : types) {
      const std::string from_name = SocketType::type_name(from).string();
      const std::string to_name = SocketType::type_name(to).string();
      const std::string name = "convert_" + from_name + "_to_" + to_name;
      NodeType *type = add_shader_type(name.c_str(), create);
      // A pair without a type is skipped and its table entry is left as it was; the constructor
      // would pass that entry on unchecked.
      if (type == nullptr) {
        continue;
      }
      const std::string in_name = "value_" + from_name;
      const std::string out_name = "value_" + to_name;
      int offset = 0;
      // Strings have their own member and closures have no value. All other kinds use the address
      // of value_float, although folding reads value_color and value_vector too, so those members
      // must share the same storage.
      if (from == SocketType::STRING) {
        offset = OFFSET(ConvertNode, value_string);
      }
      else if (from != SocketType::CLOSURE) {
        offset = OFFSET(ConvertNode, value_float);
      }
      add_input(type, in_name.c_str(), in_name.c_str(), from, offset, nullptr);
      add_output(type, out_name.c_str(), out_name.c_str(), to);
      node_types[from][to] = type;
    }
  }
}

ConvertNode::ConvertNode(NodeCreation c, SocketType::Type from_, SocketType::Type to_,
                         bool autoconvert)
    : ShaderNode(c, node_types[from_][to_]), from(from_), to(to_) {
  // The value is a socket only for float, int and vector kinds.
  value_color = make_float3(0.0f, 0.0f, 0.0f);
  // Equal kinds make a proxy even when autoconvert is set; the autoconvert mark goes only to nodes
  // that really change the kind.
  if (from == to) {
    special_type = SHADER_SPECIAL_TYPE_PROXY;
  }
  else if (autoconvert) {
    special_type = SHADER_SPECIAL_TYPE_AUTOCONVERT;
  }
}

// Handles two cases: an unlinked input, whose stored value is converted now, and a link from the
// opposite conversion, which can be skipped. Sources of kind int, string and closure are left
// alone, and so is a constant float going to int.
void ConvertNode::fold_constants(const ConstantFolder &folder) {
  ShaderInput *in = inputs[0];
  if (in->link == nullptr) {
    if (from == SocketType::FLOAT) {
      // The scalar fills all three components, so 0.5 becomes (0.5, 0.5, 0.5).
      if (is_float3(to)) {
        folder.make_constant(make_float3(value_float, value_float, value_float));
      }
    }
    else if (is_float3(from)) {
      if (to == SocketType::FLOAT) {
        // Colours reduce by luminance and the other three-component kinds by average. Emission
        // makes the same split between COLOR_TO_FLOAT and VECTOR_TO_FLOAT, and the two have to
        // agree or folding would change the result.
        if (from == SocketType::COLOR) {
          folder.make_constant(svm_host::svm_luminance(value_color));
        }
        else {
          folder.make_constant(svm_host::svm_vector_average(value_vector));
        }
      }
      else if (is_float3(to)) {
        folder.make_constant(value_color);
      }
    }
    return;
  }
  // A round trip (float to colour to float, say) gives the start back.
  ShaderNode *prev = in->link->parent;
  // The middle kind must have three components, or the first step would already have lost data:
  // colour to float to colour is not undone. A final int is excluded as well. The test finds the
  // opposite conversion by looking up the table with the kinds swapped.
  if (prev->type == node_types[to][from] && is_float3(from) &&
      (to == SocketType::FLOAT || is_float3(to))) {
    ShaderInput *prev_in = prev->inputs[0];
    // Only a linked start can be bypassed to; when the earlier node holds a constant, this node is
    // left as it is.
    if (prev_in->link != nullptr) {
      folder.bypass(prev_in->link);
    }
  }
}

void ConvertNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *in = inputs[0];
  ShaderOutput *out = outputs[0];
  // Stays -1 exactly when neither end is a float or an int, which means that no conversion
  // instruction is needed.
  int kind = -1;
  if (from == SocketType::FLOAT) {
    kind = to == SocketType::INT ? FLOAT_TO_INT : FLOAT_TO_FLOAT3;
  }
  else if (from == SocketType::INT) {
    kind = to == SocketType::FLOAT ? INT_TO_FLOAT : INT_TO_FLOAT3;
  }
  else if (to == SocketType::FLOAT) {
    kind = from == SocketType::COLOR ? COLOR_TO_FLOAT : VECTOR_TO_FLOAT;
  }
  else if (to == SocketType::INT) {
    kind = from == SocketType::COLOR ? COLOR_TO_INT : VECTOR_TO_INT;
  }
  // The slots are claimed input first, then output, and the instruction names them in that order
  // after the conversion kind.
  if (kind >= 0) {
    const int in_offset = compiler.stack_assign(in);
    const int out_offset = compiler.stack_assign(out);
    compiler.add_node(SVM_NODE_CONVERT, kind, in_offset, out_offset);
    return;
  }
  // Between three-component types the value passes unchanged.
  if (in->link != nullptr) {
    // No instruction is added for a linked value; stack_link ties the output to the input instead.
    compiler.stack_link(in, out);
  }
  else {
    // A constant takes two entries: the first names the destination slot, the second carries the
    // three components. They have to stay next to each other and in this order.
    compiler.add_node(SVM_NODE_VALUE_V, compiler.stack_assign(out));
    compiler.add_node(SVM_NODE_VALUE_V, value_vector);
  }
}

// Value.

const NodeType *ValueNode::node_type = nullptr;

void ValueNode::define_node_type() {
  NodeType *type = add_shader_type("value", node_type_create<ValueNode>);
  // Zero flags make the value a plain setting: it is not linkable, so it gets no ShaderInput. That
  // is why folding can treat it as constant without testing for a link.
  add_input(type, "value", "Value", SocketType::FLOAT, OFFSET(ValueNode, value), &kZero, 0);
  add_output(type, "value", "Value", SocketType::FLOAT);
  node_type = type;
}

ValueNode::ValueNode(NodeCreation c) : ShaderNode(c, node_type) {}

void ValueNode::fold_constants(const ConstantFolder &folder) { folder.make_constant(value); }

void ValueNode::compile_svm(SVMCompiler &compiler) {
  const int slot = compiler.stack_assign(output("Value"));
  // The float travels as its raw bits in an integer operand.
  compiler.add_node(SVM_NODE_VALUE_F, svm_float_bits(value), slot);
}

// Math.

const NodeType *MathNode::node_type = nullptr;

void MathNode::define_node_type() {
  static NodeEnum types;
  // The position in this list is the stored number, from 0 for add to 18 for absolute; divide is 3
  // and power is 10. The number is later cast to MathType and written into the program, so the
  // order has to match that enum.
  const char *names[] = {"add",      "subtract", "multiply",   "divide",       "sine",
                         "cosine",   "tangent",  "arcsine",    "arccosine",    "arctangent",
                         "power",    "logarithm", "minimum",   "maximum",      "round",
                         "less_than", "greater_than", "modulo", "absolute"};
  for (int i = 0; i < int(sizeof(names) / sizeof(names[0])); i++) {
    types.insert(names[i], i);
  }
  // The defaults and the enum table are static because registration receives their addresses.
  static const int kAdd = MATH_ADD;
  static const bool kFalse = false;
  NodeType *type = add_shader_type("math", node_type_create<MathNode>);
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(MathNode, type), &kAdd, 0, &types);
  add_input(type, "use_clamp", "Use Clamp", SocketType::BOOLEAN, OFFSET(MathNode, use_clamp), &kFalse,
        0);
  add_input(type, "value1", "Value1", SocketType::FLOAT, OFFSET(MathNode, value1), &kZero);
  add_input(type, "value2", "Value2", SocketType::FLOAT, OFFSET(MathNode, value2), &kZero);
  add_output(type, "value", "Value", SocketType::FLOAT);
  node_type = type;
}

MathNode::MathNode(NodeCreation c) : ShaderNode(c, node_type) {}

// With both operands known the result is computed on the host and clamped if asked. Otherwise the
// operation goes to the folder, which can still simplify when only one operand is known.
void MathNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    folder.make_constant_clamp(svm_host::svm_math(type, value1, value2), use_clamp);
  }
  else {
    folder.fold_math(MathType(type), use_clamp);
  }
}

void MathNode::compile_svm(SVMCompiler &compiler) {
  const int value1_offset = compiler.stack_assign(input("Value1"));
  const int value2_offset = compiler.stack_assign(input("Value2"));
  const int value_offset = compiler.stack_assign(output("Value"));
  // Each operation takes two entries: operation and operand slots first, then the result slot.
  compiler.add_node(SVM_NODE_MATH, type, value1_offset, value2_offset);
  compiler.add_node(SVM_NODE_MATH, value_offset);
  // Clamping is a second operation that reads the result slot and writes back to it, so no extra
  // slot is claimed.
  if (use_clamp) {
    compiler.add_node(SVM_NODE_MATH, MATH_CLAMP, value_offset);
    compiler.add_node(SVM_NODE_MATH, value_offset);
  }
}

// Mix closure and its weights.

const NodeType *MixClosureNode::node_type = nullptr;

void MixClosureNode::define_node_type() {
  NodeType *type = add_shader_type("mix_closure", node_type_create<MixClosureNode>);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(MixClosureNode, fac), &kHalf);
  closure_input(type, "closure1", "Closure1");
  closure_input(type, "closure2", "Closure2");
  add_output(type, "closure", "Closure", SocketType::CLOSURE);
  node_type = type;
}

// The role marks this as a node that joins closures rather than producing one.
MixClosureNode::MixClosureNode(NodeCreation c) : ShaderNode(c, node_type) {
  special_type = SHADER_SPECIAL_TYPE_COMBINE_CLOSURE;
}

void MixClosureNode::compile_svm(SVMCompiler & /*compiler*/) {
  // The compiler emits the closure tree itself.
}

// Reduces the mix to one branch where the choice is already settled. Identical links settle it
// whatever the factor is, even a linked one. An unlinked factor settles it at the ends of its
// range: 0 or less keeps the first closure, 1 or more keeps the second, while 0.3 passes the first
// test, fails the second and leaves the mix in place. If the chosen branch is empty there is
// nothing to bypass to, hence bypass_or_discard.
void MixClosureNode::fold_constants(const ConstantFolder &folder) {
  ShaderInput *fac_in = input("Fac");
  ShaderInput *closure1_in = input("Closure1");
  ShaderInput *closure2_in = input("Closure2");
  // Both branches the same, or both empty.
  if (closure1_in->link == closure2_in->link) {
    folder.bypass_or_discard(closure1_in);
  }
  else if (fac_in->link == nullptr) {
    if (fac > 0.0f) {
      if (fac >= 1.0f) {
        folder.bypass_or_discard(closure2_in);
      }
    }
    else {
      // Also for a factor that is not a number.
      folder.bypass_or_discard(closure1_in);
    }
  }
}

const NodeType *MixClosureWeightNode::node_type = nullptr;

// Works on plain float weights, unlike the mix closure node: one incoming weight and a factor give
// one weight for each branch. With nothing linked, both inputs are 1.
void MixClosureWeightNode::define_node_type() {
  NodeType *type = add_shader_type("mix_closure_weight", node_type_create<MixClosureWeightNode>);
  add_input(type, "weight", "Weight", SocketType::FLOAT, OFFSET(MixClosureWeightNode, weight), &kOne);
  add_input(type, "fac", "Fac", SocketType::FLOAT, OFFSET(MixClosureWeightNode, fac), &kOne);
  add_output(type, "weight1", "Weight1", SocketType::FLOAT);
  add_output(type, "weight2", "Weight2", SocketType::FLOAT);
  node_type = type;
}

MixClosureWeightNode::MixClosureWeightNode(NodeCreation c) : ShaderNode(c, node_type) {}

void MixClosureWeightNode::compile_svm(SVMCompiler &compiler) {
  // Slot order is part of the program's contract.
  const int weight2_offset = compiler.stack_assign(output("Weight2"));
  const int weight1_offset = compiler.stack_assign(output("Weight1"));
  const int weight_offset = compiler.stack_assign(input("Weight"));
  const int fac_offset = compiler.stack_assign(input("Fac"));
  // All four slots are packed into one operand, so each must fit in a byte. The packing order
  // differs from the order in which the slots were claimed.
  compiler.add_node(SVM_NODE_MIX_CLOSURE_WEIGHT,
                    compiler.encode_uchar4(fac_offset, weight_offset, weight1_offset, weight2_offset));
}

// Geometry.

const NodeType *GeometryNode::node_type = nullptr;

void GeometryNode::define_node_type() {
  NodeType *type = add_shader_type("geometry", node_type_create<GeometryNode>);
  // The name used for lookup is "NormalIn", because the node also has an output called "Normal".
  add_input(type, "normal_osl", "NormalIn", SocketType::NORMAL, OFFSET(GeometryNode, normal_osl),
        nullptr, kOslNormal);
  add_output(type, "position", "Position", SocketType::POINT);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  add_output(type, "tangent", "Tangent", SocketType::NORMAL);
  add_output(type, "true_normal", "True Normal", SocketType::NORMAL);
  add_output(type, "incoming", "Incoming", SocketType::VECTOR);
  add_output(type, "parametric", "Parametric", SocketType::POINT);
  add_output(type, "backfacing", "Backfacing", SocketType::FLOAT);
  add_output(type, "pointiness", "Pointiness", SocketType::FLOAT);
  node_type = type;
}

GeometryNode::GeometryNode(NodeCreation c) : ShaderNode(c, node_type) {
  special_type = SHADER_SPECIAL_TYPE_GEOMETRY;
}

// Asks for an attribute only when the output that needs it is in use, so meshes don't carry data
// for nothing. The tangent is built from generated coordinates, which is why it requests those.
// The base class call runs even when the shader has no surface.
void GeometryNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  if (shader->has_surface) {
    if (!output("Tangent")->links.empty()) {
      attributes->add_standard(ATTR_STD_GENERATED);
    }
    if (!output("Pointiness")->links.empty()) {
      attributes->add_standard(ATTR_STD_POINTINESS);
    }
  }
  ShaderNode::request_attributes(shader, attributes);
}

// Emits one instruction per linked output. For the shifted bump samples the geometry and attribute
// opcodes are swapped for their DX or DY forms; the plain and centre samples use the ordinary
// ones.
void GeometryNode::compile_svm(SVMCompiler &compiler) {
  int geom_node = SVM_NODE_GEOMETRY;
  int attr_node = SVM_NODE_ATTR;
  if (bump == SHADER_BUMP_DX) {
    geom_node = SVM_NODE_GEOMETRY_BUMP_DX;
    attr_node = SVM_NODE_ATTR_BUMP_DX;
  }
  else if (bump == SHADER_BUMP_DY) {
    geom_node = SVM_NODE_GEOMETRY_BUMP_DY;
    attr_node = SVM_NODE_ATTR_BUMP_DY;
  }
  // The number is the operand that selects the quantity, while the row order fixes the order of
  // instructions and slots. The two differ on purpose: True Normal, 4, comes before Incoming, 3.
  // Sorting the rows by number would change the program.
  const struct {
    const char *name;
    int kind;
  } geometry_outputs[] = {{"Position", 0}, {"Normal", 1},     {"Tangent", 2},
                          {"True Normal", 4}, {"Incoming", 3}, {"Parametric", 5}};
  for (const auto &o : geometry_outputs) {
    ShaderOutput *out = output(o.name);
    if (!out->links.empty()) {
      compiler.add_node(geom_node, o.kind, compiler.stack_assign(out));
    }
  }
  ShaderOutput *backfacing_out = output("Backfacing");
  if (!backfacing_out->links.empty()) {
    // Backfacing is read through the light path instruction, so it has no shifted form and is the
    // same in all bump samples.
    compiler.add_node(SVM_NODE_LIGHT_PATH, 8, compiler.stack_assign(backfacing_out));
  }
  ShaderOutput *pointiness_out = output("Pointiness");
  if (!pointiness_out->links.empty()) {
    // The volume program gets a constant zero and reads no attribute; request_attributes asks for
    // pointiness only for a surface.
    if (compiler.current_type == PROGRAM_VOLUME) {
      compiler.add_node(SVM_NODE_VALUE_F, svm_float_bits(0.0f), compiler.stack_assign(pointiness_out));
    }
    else {
      const int id = compiler.attribute(ATTR_STD_POINTINESS);
      // The last operand is 0 for this single float; the texture coordinate node passes 1 for its
      // point outputs.
      compiler.add_node(attr_node, id, compiler.stack_assign(pointiness_out), 0);
    }
  }
}

// Texture coordinate.

const NodeType *TextureCoordinateNode::node_type = nullptr;

void TextureCoordinateNode::define_node_type() {
  static const bool kFalse = false;
  NodeType *type = add_shader_type("texture_coordinate", node_type_create<TextureCoordinateNode>);
  typedef TextureCoordinateNode N;
  add_input(type, "from_dupli", "From Dupli", SocketType::BOOLEAN, OFFSET(N, from_dupli), &kFalse, 0);
  add_input(type, "use_transform", "Use Transform", SocketType::BOOLEAN, OFFSET(N, use_transform),
        &kFalse, 0);
  // The identity default matters only if use_transform is set, since compile_svm reads the matrix
  // only then.
  add_input(type, "ob_tfm", "Object Transform", SocketType::TRANSFORM, OFFSET(N, ob_tfm), &kIdentity,
        0);
  add_input(type, "normal_osl", "NormalIn", SocketType::NORMAL, OFFSET(N, normal_osl), nullptr,
        kOslNormal);
  add_output(type, "generated", "Generated", SocketType::POINT);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  add_output(type, "UV", "UV", SocketType::POINT);
  add_output(type, "object", "Object", SocketType::POINT);
  add_output(type, "camera", "Camera", SocketType::POINT);
  add_output(type, "window", "Window", SocketType::POINT);
  add_output(type, "reflection", "Reflection", SocketType::NORMAL);
  node_type = type;
}

TextureCoordinateNode::TextureCoordinateNode(NodeCreation c) : ShaderNode(c, node_type) {}

// With from_dupli set, Generated and UV come from the coordinate instruction and not from mesh
// data, so neither is requested.
void TextureCoordinateNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  if (!from_dupli) {
    const bool generated = !output("Generated")->links.empty();
    if (shader->has_surface) {
      if (generated) {
        attributes->add_standard(ATTR_STD_GENERATED);
      }
      if (!output("UV")->links.empty()) {
        attributes->add_standard(ATTR_STD_UV);
      }
    }
    // A volume needs the transform to generated space in place of per-vertex coordinates. A shader
    // with both a surface and a volume requests both attributes.
    if (shader->has_volume && generated) {
      attributes->add_standard(ATTR_STD_GENERATED_TRANSFORM);
    }
  }
  ShaderNode::request_attributes(shader, attributes);
}

// Each linked output picks the cheapest source valid in the current context: the coordinate
// instruction, the geometry instruction or a mesh attribute. The three opcodes switch together for
// DX and DY samples, so that all outputs are shifted alike.
void TextureCoordinateNode::compile_svm(SVMCompiler &compiler) {
  int texco_node = SVM_NODE_TEX_COORD;
  int geom_node = SVM_NODE_GEOMETRY;
  int attr_node = SVM_NODE_ATTR;
  if (bump == SHADER_BUMP_DX) {
    texco_node = SVM_NODE_TEX_COORD_BUMP_DX;
    geom_node = SVM_NODE_GEOMETRY_BUMP_DX;
    attr_node = SVM_NODE_ATTR_BUMP_DX;
  }
  else if (bump == SHADER_BUMP_DY) {
    texco_node = SVM_NODE_TEX_COORD_BUMP_DY;
    geom_node = SVM_NODE_GEOMETRY_BUMP_DY;
    attr_node = SVM_NODE_ATTR_BUMP_DY;
  }

  ShaderOutput *out = output("Generated");
  if (!out->links.empty()) {
    // The order of these tests decides which source wins. A background has no mesh, so it comes
    // first, even when from_dupli is set, and uses geometry kind 0, the Position of GeometryNode.
    // The mesh attribute is the last choice, left for programs other than the volume one.
    if (compiler.background) {
      compiler.add_node(geom_node, 0, compiler.stack_assign(out));
    }
    else if (from_dupli) {
      compiler.add_node(texco_node, 5, compiler.stack_assign(out));
    }
    else if (compiler.current_type == PROGRAM_VOLUME) {
      compiler.add_node(texco_node, 7, compiler.stack_assign(out));
    }
    else {
      const int id = compiler.attribute(ATTR_STD_GENERATED);
      compiler.add_node(attr_node, id, compiler.stack_assign(out), 1);
    }
  }
  out = output("Normal");
  if (!out->links.empty()) {
    compiler.add_node(texco_node, 0, compiler.stack_assign(out));
  }
  out = output("UV");
  if (!out->links.empty()) {
    if (from_dupli) {
      compiler.add_node(texco_node, 6, compiler.stack_assign(out));
    }
    else {
      const int id = compiler.attribute(ATTR_STD_UV);
      compiler.add_node(attr_node, id, compiler.stack_assign(out), 1);
    }
  }
  out = output("Object");
  if (!out->links.empty()) {
    // The last operand tells the reader whether a matrix follows. When it is 1, the four entries
    // below belong to this instruction, making five in all, and nothing may be added between them.
    compiler.add_node(texco_node, 1, compiler.stack_assign(out), use_transform ? 1 : 0);
    if (use_transform) {
      // The matrix is inverted once here, so the program carries the inverse ready for use at each
      // evaluation.
      const Transform ob_itfm = transform_inverse(ob_tfm);
      compiler.add_node(ob_itfm.x);
      compiler.add_node(ob_itfm.y);
      compiler.add_node(ob_itfm.z);
      compiler.add_node(ob_itfm.w);
    }
  }
  out = output("Camera");
  if (!out->links.empty()) {
    compiler.add_node(texco_node, 2, compiler.stack_assign(out));
  }
  out = output("Window");
  if (!out->links.empty()) {
    compiler.add_node(texco_node, 3, compiler.stack_assign(out));
  }
  out = output("Reflection");
  if (!out->links.empty()) {
    if (compiler.background) {
      // For a background, reflection is geometry kind 3, the same operand GeometryNode uses for
      // Incoming.
      compiler.add_node(geom_node, 3, compiler.stack_assign(out));
    }
    else {
      compiler.add_node(texco_node, 4, compiler.stack_assign(out));
    }
  }
}

// BSDFs.

void compile_closure_weight(SVMCompiler &compiler, ShaderInput *color_in, float3 color) {
  // A linked colour is read from its slot when the program runs; an unlinked one is stored in the
  // instruction and needs no slot. Either way the weight has to be emitted before the closure that
  // uses it, as BsdfNode::compile does.
  if (color_in->link != nullptr) {
    compiler.add_node(SVM_NODE_CLOSURE_WEIGHT, compiler.stack_assign(color_in));
  }
  else {
    compiler.add_node(SVM_NODE_CLOSURE_SET_WEIGHT, color);
  }
}

// The subclass supplies its own registered type. Diffuse is only a starting value, which
// subclasses replace in their constructors when they make another kind.
BsdfNode::BsdfNode(NodeCreation c, const NodeType *type) : ShaderNode(c, type) {
  special_type = SHADER_SPECIAL_TYPE_CLOSURE;
  closure = CLOSURE_DIFFUSE;
}

// Returns true only for the call that wrote the warning. False therefore doesn't prove that the
// kind is supported: a second unsupported kind, even a different one, also gives false. A new
// closure kind has to be added to this list once the renderer makes it, or the warning will be
// misleading.
bool log_unbuilt_bsdf_kind(ClosureKind kind) {
  switch (kind) {
    case CLOSURE_NONE:
    case CLOSURE_DIFFUSE:
    case CLOSURE_OREN_NAYAR:
    case CLOSURE_VELVET:
    case CLOSURE_TRANSLUCENT:
    case CLOSURE_TRANSPARENT:
    case CLOSURE_REFLECTION_SHARP:
    case CLOSURE_REFRACTION_SHARP:
    case CLOSURE_GLASS_SHARP:
    case CLOSURE_REFLECTION_GGX:
    case CLOSURE_REFLECTION_BECKMANN:
    case CLOSURE_ANISOTROPIC_GGX:
    case CLOSURE_ANISOTROPIC_BECKMANN:
    case CLOSURE_REFRACTION_GGX:
    case CLOSURE_REFRACTION_BECKMANN:
    case CLOSURE_GLASS_GGX:
    case CLOSURE_GLASS_BECKMANN:
    case CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY:
    case CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY:
    case CLOSURE_REFLECTION_MULTISCATTER_GGX:
    case CLOSURE_ANISOTROPIC_MULTISCATTER_GGX:
    case CLOSURE_GLASS_MULTISCATTER_GGX:
    case CLOSURE_TOON_DIFFUSE:
    case CLOSURE_TOON_GLOSSY:
    case CLOSURE_HAIR_REFLECTION:
    case CLOSURE_HAIR_TRANSMISSION:
    case CLOSURE_SUBSURFACE_CUBIC:
    case CLOSURE_SUBSURFACE_GAUSSIAN:
    case CLOSURE_SUBSURFACE_BURLEY:
      return false;
    default:
      break;
  }
  static std::atomic<bool> logged{false};
  // The exchange sets the flag and returns its old value in one atomic step, so of several threads
  // compiling at once just one logs.
  if (logged.exchange(true)) {
    return false;
  }
  LOG(WARNING) << "A shader uses closure kind " << int(kind)
               << ", which the renderer does not make yet: it scatters no light.";
  return true;
}

// Shared emission for scattering closures: first the weight, then an entry with the kind, two
// parameters and the mix weight slot, then an entry with the remaining slots. A null parameter
// becomes SVM_STACK_UNUSED. Normal and tangent may be missing from the type, but the Color input
// is used unchecked, so each class calling this must register it.
void BsdfNode::compile(SVMCompiler &compiler, ShaderInput *param1, ShaderInput *param2,
                       ShaderInput *param3, ShaderInput *param4) {
  log_unbuilt_bsdf_kind(closure);
  ShaderInput *color_in = input("Color");
  ShaderInput *normal_in = input("Normal");
  ShaderInput *tangent_in = input("Tangent");

  compile_closure_weight(compiler, color_in, color);

  // Slot order is part of the program's contract.
  const int normal_offset =
      normal_in != nullptr ? compiler.stack_assign_if_linked(normal_in) : SVM_STACK_UNUSED;
  // Only a linked normal or tangent goes through the stack. The null test covers closures that
  // never registered the socket.
  const int tangent_offset =
      tangent_in != nullptr ? compiler.stack_assign_if_linked(tangent_in) : SVM_STACK_UNUSED;
  const int param3_offset = param3 != nullptr ? compiler.stack_assign(param3) : SVM_STACK_UNUSED;
  const int param4_offset = param4 != nullptr ? compiler.stack_assign(param4) : SVM_STACK_UNUSED;
  // The first two parameters travel twice, as a slot and as the member's own value. The third and
  // fourth have only a slot.
  const float value2 = param2 != nullptr ? get_float(param2->socket_type) : 0.0f;
  const float value1 = param1 != nullptr ? get_float(param1->socket_type) : 0.0f;
  const int param2_offset = param2 != nullptr ? compiler.stack_assign(param2) : SVM_STACK_UNUSED;
  const int param1_offset = param1 != nullptr ? compiler.stack_assign(param1) : SVM_STACK_UNUSED;

  // The closure kind shares one operand with three slots, so it too must fit in a byte. The mix
  // weight slot is read from the compiler, which must have set it before this node is compiled.
  compiler.add_node(
      SVM_NODE_CLOSURE_BSDF,
      compiler.encode_uchar4(closure, param1_offset, param2_offset, compiler.mix_weight_offset),
      svm_float_bits(value1), svm_float_bits(value2));
  compiler.add_node(normal_offset, tangent_offset, param3_offset, param4_offset);
}

void BsdfNode::compile_svm(SVMCompiler &compiler) { compile(compiler, nullptr, nullptr); }

const NodeType *DiffuseBsdfNode::node_type = nullptr;

// Registers the inputs common to the scattering closures. Without the normal, the lookup in
// compile gives null and the slot is marked unused. The offsets are taken in BsdfNode but applied
// to derived nodes, so BsdfNode has to stay their first base.
void BsdfNode::add_base_inputs(NodeType *type, bool with_normal) {
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(BsdfNode, color), &kGrey);
  if (with_normal) {
    add_input(type, "normal", "Normal", SocketType::NORMAL, OFFSET(BsdfNode, normal), nullptr,
          kLink | SocketType::DEFAULT_NORMAL);
  }
  add_input(type, "surface_mix_weight", "SurfaceMixWeight", SocketType::FLOAT,
        OFFSET(BsdfNode, surface_mix_weight), &kZero, kLink | kMixWeight);
}

void DiffuseBsdfNode::define_node_type() {
  NodeType *type = add_shader_type("diffuse_bsdf", node_type_create<DiffuseBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "roughness", "Roughness", SocketType::FLOAT, OFFSET(DiffuseBsdfNode, roughness),
        &kZero);
  add_output(type, "BSDF", "BSDF", SocketType::CLOSURE);
  node_type = type;
}

DiffuseBsdfNode::DiffuseBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_DIFFUSE;
}

// Roughness goes in as the first parameter, so both its slot and its stored value end up in the
// main closure entry.
void DiffuseBsdfNode::compile_svm(SVMCompiler &compiler) {
  compile(compiler, input("Roughness"), nullptr);
}

// Emission.

const NodeType *EmissionNode::node_type = nullptr;

void EmissionNode::define_node_type() {
  NodeType *type = add_shader_type("emission", node_type_create<EmissionNode>);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(EmissionNode, color), &kGrey);
  add_input(type, "strength", "Strength", SocketType::FLOAT, OFFSET(EmissionNode, strength), &kTen);
  add_input(type, "surface_mix_weight", "SurfaceMixWeight", SocketType::FLOAT,
        OFFSET(EmissionNode, surface_mix_weight), &kZero, kLink | kMixWeight);
  add_output(type, "emission", "Emission", SocketType::CLOSURE);
  node_type = type;
}

EmissionNode::EmissionNode(NodeCreation c) : ShaderNode(c, node_type) {}

// The node must have inputs named "Color" and "Strength". If either is linked, both go through the
// stack and are multiplied at run time. If neither is, the product is stored directly: the default
// grey 0.8 at strength 10 gives a weight of 8 per channel.
void compile_emission_closure(SVMCompiler &compiler, ShaderNode *node, float3 color,
                              float strength, SVMNodeType closure_node) {
  ShaderInput *color_in = node->input("Color");
  ShaderInput *strength_in = node->input("Strength");
  if (color_in->link != nullptr || strength_in->link != nullptr) {
    // Strength claims its slot before colour although the instruction lists colour first; swapping
    // these lines would change the slot numbers.
    const int strength_offset = compiler.stack_assign(strength_in);
    const int color_offset = compiler.stack_assign(color_in);
    compiler.add_node(SVM_NODE_EMISSION_WEIGHT, color_offset, strength_offset);
  }
  else {
    compiler.add_node(SVM_NODE_CLOSURE_SET_WEIGHT, color * strength);
  }
  compiler.add_node(closure_node, compiler.mix_weight_offset);
}

void fold_emission_closure(const ConstantFolder &folder, ShaderNode *node, float3 color,
                           float strength) {
  ShaderInput *color_in = node->input("Color");
  ShaderInput *strength_in = node->input("Strength");
  // One factor known to be zero is enough, even if the other is linked, because the product is
  // then black whatever arrives. The comparison is exact, so a tiny strength such as 0.001 keeps
  // the closure.
  if ((color_in->link == nullptr && color == make_float3(0.0f, 0.0f, 0.0f)) ||
      (strength_in->link == nullptr && strength == 0.0f)) {
    folder.discard();
  }
}

void EmissionNode::compile_svm(SVMCompiler &compiler) {
  compile_emission_closure(compiler, this, color, strength, SVM_NODE_CLOSURE_EMISSION);
}

void EmissionNode::fold_constants(const ConstantFolder &folder) {
  fold_emission_closure(folder, this, color, strength);
}

// Set normal and bump.

const NodeType *SetNormalNode::node_type = nullptr;

void SetNormalNode::define_node_type() {
  NodeType *type = add_shader_type("set_normal", node_type_create<SetNormalNode>);
  add_input(type, "direction", "Direction", SocketType::VECTOR, OFFSET(SetNormalNode, direction),
        nullptr);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  node_type = type;
}

SetNormalNode::SetNormalNode(NodeCreation c) : ShaderNode(c, node_type) {}

// The direction is always read from a slot, linked or not, and the resulting normal gets a slot of
// its own for later nodes.
void SetNormalNode::compile_svm(SVMCompiler &compiler) {
  const int direction_offset = compiler.stack_assign(input("Direction"));
  const int normal_offset = compiler.stack_assign(output("Normal"));
  compiler.add_node(SVM_NODE_CLOSURE_SET_NORMAL, direction_offset, normal_offset);
}

const NodeType *BumpNode::node_type = nullptr;

void BumpNode::define_node_type() {
  static const bool kFalse = false;
  NodeType *type = add_shader_type("bump", node_type_create<BumpNode>);
  add_input(type, "invert", "Invert", SocketType::BOOLEAN, OFFSET(BumpNode, invert), &kFalse, 0);
  add_input(type, "use_object_space", "UseObjectSpace", SocketType::BOOLEAN,
        OFFSET(BumpNode, use_object_space), &kFalse, 0);
  add_input(type, "height", "Height", SocketType::FLOAT, OFFSET(BumpNode, height), &kOne);
  // Three height readings, at the shading point and shifted along x and y. Their inputs have to be
  // linked before compilation for the bump to have any slope, since all three default to zero.
  add_input(type, "sample_center", "SampleCenter", SocketType::FLOAT, OFFSET(BumpNode, sample_center),
        &kZero);
  add_input(type, "sample_x", "SampleX", SocketType::FLOAT, OFFSET(BumpNode, sample_x), &kZero);
  add_input(type, "sample_y", "SampleY", SocketType::FLOAT, OFFSET(BumpNode, sample_y), &kZero);
  add_input(type, "normal", "Normal", SocketType::NORMAL, OFFSET(BumpNode, normal), nullptr,
        kLink | SocketType::DEFAULT_NORMAL);
  add_input(type, "strength", "Strength", SocketType::FLOAT, OFFSET(BumpNode, strength), &kOne);
  add_input(type, "distance", "Distance", SocketType::FLOAT, OFFSET(BumpNode, distance), &kTenth);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  node_type = type;
}

BumpNode::BumpNode(NodeCreation c) : ShaderNode(c, node_type) {
  special_type = SHADER_SPECIAL_TYPE_BUMP;
}

void BumpNode::compile_svm(SVMCompiler &compiler) {
  // Slot order is part of the program's contract. "Height" itself is read
  // through the three samples.
  const int normal_offset = compiler.stack_assign_if_linked(input("Normal"));
  const int distance_offset = compiler.stack_assign(input("Distance"));
  const int center_offset = compiler.stack_assign(input("SampleCenter"));
  const int dx_offset = compiler.stack_assign(input("SampleX"));
  const int dy_offset = compiler.stack_assign(input("SampleY"));
  const int strength_offset = compiler.stack_assign(input("Strength"));
  const int out_offset = compiler.stack_assign(output("Normal"));
  // The two switches are packed as bytes beside the slots, so this instruction takes a single
  // entry.
  compiler.add_node(
      SVM_NODE_SET_BUMP,
      compiler.encode_uchar4(normal_offset, distance_offset, invert, use_object_space),
      compiler.encode_uchar4(center_offset, dx_offset, dy_offset, strength_offset), out_offset);
}

void BumpNode::fold_constants(const ConstantFolder &folder) {
  ShaderInput *height_in = input("Height");
  ShaderInput *normal_in = input("Normal");
  // A linked height may vary over the surface, so the bump stays. The test is on Height and not on
  // the samples, which means that link has to be in place while folding runs.
  if (height_in->link != nullptr) {
    return;
  }
  // Without a height the bump leaves the normal as it is.
  if (normal_in->link != nullptr) {
    folder.bypass(normal_in->link);
  }
  else {
    // There is no normal to pass on, so a new geometry node supplies the surface normal. It is
    // added to the graph first, which takes ownership and gives it an id, and only then linked to
    // the consumers. Folding can therefore lengthen the graph's node list, which matters to code
    // walking that list.
    GeometryNode *geom = folder.graph->add(create_node<GeometryNode>());
    folder.bypass(geom->output("Normal"));
  }
}

}  // namespace vlt

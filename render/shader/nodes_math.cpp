/*
 * Registers four vector nodes and turns each one into instructions for the shader virtual machine.
 * Registration stores a NodeType in each class's static node_type, which the constructors then
 * pass to ShaderNode, so register_math_node_types must run before any of these nodes is built. At
 * compile time a node asks the SVMCompiler for stack slots for its sockets and emits an opcode
 * with those slots packed beside it. Vector math can also be folded to a constant beforehand, and
 * the normal map node must request its tangent attributes before compile_svm looks them up.
 */
#include "render/shader/nodes_math.h"

#include <string>

#include "render/attribute.h"
#include "render/shader.h"
#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/svm.h"
#include "render/shader/svm_math.h"

namespace vlt {

using namespace node_sockets;

#define OFFSET(cls, member) VLT_SOCKET_OFFSET(cls, member)

namespace {

const float kOne = 1.0f;
// A neutral normal map texel: under the usual 2c - 1 decoding, (0.5, 0.5, 1) becomes (0, 0, 1),
// which leaves the surface normal unbent.
const float3 kFlatNormal = {0.5f, 0.5f, 1.0f, 0.0f};

}  // namespace

// Vector math.

const NodeType *VectorMathNode::node_type = nullptr;

void VectorMathNode::define_node_type() {
  static NodeEnum types;
  const char *names[] = {"add", "subtract", "average", "dot_product", "cross_product", "normalize"};
  // The array index becomes the stored enum value, so the order must match VectorMathType:
  // "dot_product" gets 3. Reordering the names would silently select another operation in both
  // folding and compilation.
  for (int i = 0; i < int(sizeof(names) / sizeof(names[0])); i++) {
    types.insert(names[i], i);
  }
  // Static, because add_input takes the default by address and that address must stay valid after
  // this method returns.
  static const int kAdd = VECTOR_MATH_ADD;
  NodeType *type = add_shader_type("vector_math", node_type_create<VectorMathNode>);
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(VectorMathNode, type), &kAdd, 0, &types);
  add_input(type, "vector1", "Vector1", SocketType::VECTOR, OFFSET(VectorMathNode, vector1),
            nullptr);
  add_input(type, "vector2", "Vector2", SocketType::VECTOR, OFFSET(VectorMathNode, vector2),
            nullptr);
  add_output(type, "value", "Value", SocketType::FLOAT);
  add_output(type, "vector", "Vector", SocketType::VECTOR);
  node_type = type;
}

VectorMathNode::VectorMathNode(NodeCreation c) : ShaderNode(c, node_type) {}

// With constant inputs, one evaluation yields both the scalar and the vector result, and the
// output being folded decides which is used. Otherwise the folder gets the operation alone and
// looks for simplifications that work with partly known inputs.
void VectorMathNode::fold_constants(const ConstantFolder &folder) {
  if (folder.all_inputs_constant()) {
    float value;
    const float3 vector = svm_host::svm_vector_math(&value, type, vector1, vector2);
    if (folder.output == output("Value")) {
      folder.make_constant(value);
    }
    else {
      folder.make_constant(vector);
    }
  }
  else {
    folder.fold_vector_math(VectorMathType(type));
  }
}

// Needs two instructions because the opcode leaves room for three operands: the first carries the
// operation and input slots, the second the output slots. TextureMapping::compile emits the same
// pair by hand, so a change of layout must be made in both places.
void VectorMathNode::compile_svm(SVMCompiler &compiler) {
  const int vector1_offset = compiler.stack_assign(input("Vector1"));
  const int vector2_offset = compiler.stack_assign(input("Vector2"));
  const int value_offset = compiler.stack_assign(output("Value"));
  const int vector_offset = compiler.stack_assign(output("Vector"));
  compiler.add_node(SVM_NODE_VECTOR_MATH, type, vector1_offset, vector2_offset);
  compiler.add_node(SVM_NODE_VECTOR_MATH, value_offset, vector_offset);
}

// Normal.

const NodeType *NormalNode::node_type = nullptr;

void NormalNode::define_node_type() {
  NodeType *type = add_shader_type("normal", node_type_create<NormalNode>);
  add_input(type, "direction", "direction", SocketType::VECTOR, OFFSET(NormalNode, direction),
            nullptr, 0);
  add_input(type, "normal", "Normal", SocketType::NORMAL, OFFSET(NormalNode, normal), nullptr);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  add_output(type, "dot", "Dot", SocketType::FLOAT);
  node_type = type;
}

NormalNode::NormalNode(NodeCreation c) : ShaderNode(c, node_type) {}

void NormalNode::compile_svm(SVMCompiler &compiler) {
  const int in_offset = compiler.stack_assign(input("Normal"));
  const int normal_offset = compiler.stack_assign(output("Normal"));
  const int dot_offset = compiler.stack_assign(output("Dot"));
  compiler.add_node(SVM_NODE_NORMAL, in_offset, normal_offset, dot_offset);
  // The direction is registered with flags 0 and has no stack slot, so its value travels as
  // literal data right behind the opcode that uses it.
  compiler.add_node(make_float4(direction.x, direction.y, direction.z, 0.0f));
}

// Vector transform.

const NodeType *VectorTransformNode::node_type = nullptr;

void VectorTransformNode::define_node_type() {
  static NodeEnum types;
  types.insert("vector", 0);
  types.insert("point", 1);
  types.insert("normal", 2);
  static NodeEnum spaces;
  spaces.insert("world", 0);
  spaces.insert("object", 1);
  spaces.insert("camera", 2);
  // The defaults describe a plain vector going from world to object space. These numbers must
  // agree with the tables filled above.
  static const int kVector = 0;
  static const int kWorld = 0;
  static const int kObject = 1;
  typedef VectorTransformNode N;
  NodeType *type = add_shader_type("vector_transform", node_type_create<N>);
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(N, type), &kVector, 0, &types);
  add_input(type, "convert_from", "Convert From", SocketType::ENUM, OFFSET(N, convert_from),
            &kWorld, 0, &spaces);
  add_input(type, "convert_to", "Convert To", SocketType::ENUM, OFFSET(N, convert_to), &kObject, 0,
            &spaces);
  add_input(type, "vector", "Vector", SocketType::VECTOR, OFFSET(N, vector), nullptr);
  add_output(type, "vector", "Vector", SocketType::VECTOR);
  node_type = type;
}

VectorTransformNode::VectorTransformNode(NodeCreation c) : ShaderNode(c, node_type) {}

// The three enums share one word and the two slots another. The node is emitted even when
// convert_from equals convert_to.
void VectorTransformNode::compile_svm(SVMCompiler &compiler) {
  const int in_offset = compiler.stack_assign(input("Vector"));
  const int out_offset = compiler.stack_assign(output("Vector"));
  compiler.add_node(SVM_NODE_VECTOR_TRANSFORM,
                    compiler.encode_uchar4(type, convert_from, convert_to),
                    compiler.encode_uchar4(in_offset, out_offset));
}

// Normal map.

const NodeType *NormalMapNode::node_type = nullptr;

void NormalMapNode::define_node_type() {
  static NodeEnum spaces;
  const char *names[] = {"tangent", "object", "world", "zentrel_object", "zentrel_world"};
  for (int i = 0; i < 5; i++) {
    spaces.insert(names[i], i);
  }
  // Tangent space is index 0 in the names above; request_attributes and compile_svm test for that
  // literal 0.
  static const int kTangent = 0;
  NodeType *type = add_shader_type("normal_map", node_type_create<NormalMapNode>);
  add_input(type, "space", "Space", SocketType::ENUM, OFFSET(NormalMapNode, space), &kTangent, 0,
            &spaces);
  add_input(type, "attribute", "Attribute", SocketType::STRING, OFFSET(NormalMapNode, attribute),
            nullptr, 0);
  add_input(type, "normal_osl", "NormalIn", SocketType::NORMAL, OFFSET(NormalMapNode, normal_osl),
            nullptr, kOslNormal);
  add_input(type, "strength", "Strength", SocketType::FLOAT, OFFSET(NormalMapNode, strength), &kOne);
  add_input(type, "color", "Color", SocketType::COLOR, OFFSET(NormalMapNode, color), &kFlatNormal);
  add_output(type, "normal", "Normal", SocketType::NORMAL);
  node_type = type;
}

NormalMapNode::NormalMapNode(NodeCreation c) : ShaderNode(c, node_type) {}

// Only tangent space reads tangents, so the other four spaces add nothing here beyond the base
// request. A named UV set leads to derived names: "UVMap" requests "UVMap.tangent" and
// "UVMap.tangent_sign". These must stay identical to the names compile_svm looks up.
void NormalMapNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  if (shader->has_surface && space == 0) {
    if (attribute.empty()) {
      attributes->add_standard(ATTR_STD_UV_TANGENT);
      attributes->add_standard(ATTR_STD_UV_TANGENT_SIGN);
    }
    else {
      attributes->add_name(ustring(attribute.string() + ".tangent"));
      attributes->add_name(ustring(attribute.string() + ".tangent_sign"));
    }
    attributes->add_standard(ATTR_STD_VERTEX_NORMAL);
  }
  ShaderNode::request_attributes(shader, attributes);
}

void NormalMapNode::compile_svm(SVMCompiler &compiler) {
  // Both ids stay 0 for the spaces that use no tangent; the space packed into the instruction
  // tells the cases apart.
  int attr = 0;
  int attr_sign = 0;
  if (space == 0) {
    if (attribute.empty()) {
      attr = compiler.attribute(ATTR_STD_UV_TANGENT);
      attr_sign = compiler.attribute(ATTR_STD_UV_TANGENT_SIGN);
    }
    else {
      attr = compiler.attribute(ustring(attribute.string() + ".tangent"));
      attr_sign = compiler.attribute(ustring(attribute.string() + ".tangent_sign"));
    }
  }
  const int color_offset = compiler.stack_assign(input("Color"));
  const int strength_offset = compiler.stack_assign(input("Strength"));
  const int normal_offset = compiler.stack_assign(output("Normal"));
  compiler.add_node(SVM_NODE_NORMAL_MAP,
                    compiler.encode_uchar4(color_offset, strength_offset, normal_offset, space),
                    attr, attr_sign);
}

// Fills the static node_type of each class, which is null until then.
void register_math_node_types() {
  VectorMathNode::define_node_type();
  NormalNode::define_node_type();
  VectorTransformNode::define_node_type();
  NormalMapNode::define_node_type();
}

}  // namespace vlt

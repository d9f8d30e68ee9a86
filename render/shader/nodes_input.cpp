/*
 * Implements the shader nodes that feed a graph with data about the shading point, ray, object,
 * particle, hair, camera or light, plus a few computed or constant colours. Each node type is
 * registered by define_node_type, which must run before a node is constructed. For a node that
 * reads mesh attributes, request_attributes tells the renderer what to load and compile_svm later
 * looks up the same attributes by id. compile_svm assigns stack slots to sockets and appends
 * instructions, in many nodes one for each linked output. The two attribute steps must make the
 * same choice of attribute, and the output names in the operand tables must match the registered
 * UI names.
 */
#include "render/shader/nodes_input.h"

#include <string>

#include "render/attribute.h"
#include "render/shader.h"
#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/svm.h"
#include "render/shader/svm_math.h"

namespace vlt {

using namespace node_sockets;

namespace {

// Socket defaults are passed to add_input by address, so these values need named objects and
// cannot be literals.
const float kZero = 0.0f;
const float kHalf = 0.5f;
const bool kFalse = false;
const ustring kEmpty;

// An output without links has no reader, so callers use this to avoid requesting data or emitting
// instructions for it.
bool linked(ShaderOutput *out) { return !out->links.empty(); }

// The attribute and texture coordinate codes of a bump copy.
int attr_node(ShaderBump bump) {
  // Bump copies of a node use separate instruction codes for the x and y offset samples. Any other
  // value of bump falls through to the plain code.
  if (bump == SHADER_BUMP_DX) {
    return SVM_NODE_ATTR_BUMP_DX;
  }
  if (bump == SHADER_BUMP_DY) {
    return SVM_NODE_ATTR_BUMP_DY;
  }
  return SVM_NODE_ATTR;
}

// Same mapping as attr_node, for values that come from texture coordinates and not from an
// attribute.
int texco_node(ShaderBump bump) {
  if (bump == SHADER_BUMP_DX) {
    return SVM_NODE_TEX_COORD_BUMP_DX;
  }
  if (bump == SHADER_BUMP_DY) {
    return SVM_NODE_TEX_COORD_BUMP_DY;
  }
  return SVM_NODE_TEX_COORD;
}

// Outputs of a node by UI name with the kind operand that selects each.
struct OutputKind {
  // Must equal the UI name given to add_output, since compile_svm passes it to output() to find
  // the socket.
  const char *name;
  int kind;
};

}  // namespace

// UV map.

const NodeType *UVMapNode::node_type = nullptr;

// Builds the type and stores it in node_type last. The constructor hands that pointer to
// ShaderNode, so this has to run before the first node is created.
void UVMapNode::define_node_type() {
  NodeType *type = add_shader_type("uvmap", node_type_create<UVMapNode>);
  // Linkable, with lower-case UI names, as graph builders know them; only
  // the members are ever read.
  add_input(type, "attribute", "attribute", SocketType::STRING,
            VLT_SOCKET_OFFSET(UVMapNode, attribute), &kEmpty);
  add_input(type, "from_dupli", "from dupli", SocketType::BOOLEAN,
            VLT_SOCKET_OFFSET(UVMapNode, from_dupli), &kFalse);
  add_output(type, "UV", "UV", SocketType::POINT);
  node_type = type;
}

UVMapNode::UVMapNode(NodeCreation c) : ShaderNode(c, node_type) {}

void UVMapNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  // Nothing is requested for from_dupli, because compile_svm then emits a texture coordinate
  // instruction that carries no attribute id.
  if (shader->has_surface && !from_dupli && linked(output("UV"))) {
    if (!attribute.empty()) {
      // A named UV map is requested by its name; an empty name selects the standard UV set.
      attributes->add_name(attribute);
    }
    else {
      attributes->add_standard(ATTR_STD_UV);
    }
  }
  // The base class runs in every case, even when this node itself needs nothing.
  ShaderNode::request_attributes(shader, attributes);
}

void UVMapNode::compile_svm(SVMCompiler &compiler) {
  ShaderOutput *out = output("UV");
  // Returning before stack_assign means an unused node takes neither a slot nor an instruction.
  if (!linked(out)) {
    return;
  }
  // Must be tested before the attribute lookup, because request_attributes asked for no attribute
  // in this mode.
  if (from_dupli) {
    compiler.add_node(texco_node(bump), 6, compiler.stack_assign(out));
    return;
  }
  // Repeats the choice made in request_attributes. If the two differed, the id would refer to an
  // attribute this node never asked for.
  const int id = !attribute.empty() ? compiler.attribute(attribute) : compiler.attribute(ATTR_STD_UV);
  // The last operand is the same 1 that AttributeNode passes for its Color and Vector outputs.
  compiler.add_node(attr_node(bump), id, compiler.stack_assign(out), 1);
}

// Attribute.

const NodeType *AttributeNode::node_type = nullptr;

void AttributeNode::define_node_type() {
  NodeType *type = add_shader_type("attribute", node_type_create<AttributeNode>);
  // The explicit 0 replaces the default socket flags, which UVMapNode leaves in place for its own
  // attribute socket.
  add_input(type, "attribute", "Attribute", SocketType::STRING,
            VLT_SOCKET_OFFSET(AttributeNode, attribute), &kEmpty, 0);
  add_output(type, "color", "Color", SocketType::COLOR);
  add_output(type, "vector", "Vector", SocketType::VECTOR);
  add_output(type, "fac", "Fac", SocketType::FLOAT);
  node_type = type;
}

AttributeNode::AttributeNode(NodeCreation c) : ShaderNode(c, node_type) {}

void AttributeNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  // One request covers all three outputs, since they read the same attribute and differ only in
  // how the value is written.
  if (linked(output("Color")) || linked(output("Vector")) || linked(output("Fac"))) {
    // A name that denotes a standard attribute is requested as that standard; any other name is
    // requested as given. compile_svm makes the same test, so both steps agree on the id.
    const AttributeStandard std = Attribute::standard_from_name(attribute);
    if (std != ATTR_STD_NONE) {
      attributes->add_standard(std);
    }
    else {
      attributes->add_name(attribute);
    }
  }
  // Volumes map their attributes through the generated space.
  if (shader->has_volume) {
    // Does not depend on the links above: a volume shader requests this even when no output of the
    // node is used.
    attributes->add_standard(ATTR_STD_GENERATED_TRANSFORM);
  }
  ShaderNode::request_attributes(shader, attributes);
}

void AttributeNode::compile_svm(SVMCompiler &compiler) {
  const AttributeStandard std = Attribute::standard_from_name(attribute);
  // The id is looked up once, before the links are checked, and is shared by every instruction
  // below.
  const int id = std != ATTR_STD_NONE ? compiler.attribute(std) : compiler.attribute(attribute);
  const int node = attr_node(bump);
  // Color and Vector share kind 1 and Fac uses 0. With Color and Fac linked, two instructions with
  // the same code and id are emitted, one with kind 1 and one with kind 0, each writing its own
  // slot.
  const OutputKind outputs_by_type[] = {{"Color", 1}, {"Vector", 1}, {"Fac", 0}};
  for (const OutputKind &o : outputs_by_type) {
    ShaderOutput *out = output(o.name);
    if (linked(out)) {
      compiler.add_node(node, id, compiler.stack_assign(out), o.kind);
    }
  }
}

// Tangent.

const NodeType *TangentNode::node_type = nullptr;

void TangentNode::define_node_type() {
  // add_input receives the address of this table, so it is static and remains valid after the
  // function returns.
  static NodeEnum direction_types;
  direction_types.insert("radial", DIRECTION_RADIAL);
  direction_types.insert("uv_map", DIRECTION_UV_MAP);
  static NodeEnum axes;
  axes.insert("x", 0);
  axes.insert("y", 1);
  axes.insert("z", 2);
  // Static for the same reason as the enum tables: the default is handed over by address.
  static const int kRadial = DIRECTION_RADIAL;
  static const int kX = 0;
  typedef TangentNode N;
  NodeType *type = add_shader_type("tangent", node_type_create<N>);
  add_input(type, "direction_type", "Direction Type", SocketType::ENUM,
            VLT_SOCKET_OFFSET(N, direction_type), &kRadial, 0, &direction_types);
  add_input(type, "axis", "Axis", SocketType::ENUM, VLT_SOCKET_OFFSET(N, axis), &kX, 0, &axes);
  add_input(type, "attribute", "Attribute", SocketType::STRING, VLT_SOCKET_OFFSET(N, attribute),
            &kEmpty, 0);
  // Has no default value, and compile_svm takes nothing from it.
  add_input(type, "normal_osl", "NormalIn", SocketType::NORMAL, VLT_SOCKET_OFFSET(N, normal_osl),
            nullptr, kOslNormal);
  add_output(type, "tangent", "Tangent", SocketType::NORMAL);
  node_type = type;
}

TangentNode::TangentNode(NodeCreation c) : ShaderNode(c, node_type) {}

namespace {

// The tangent attribute of a named UV set.
ustring uv_tangent_name(ustring uv_map) { return ustring(uv_map.string() + ".tangent"); }

}  // namespace

// Does not look at links: any surface shader holding this node requests the attribute, which
// matches compile_svm emitting its instruction unconditionally.
void TangentNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  if (shader->has_surface) {
    if (direction_type == DIRECTION_UV_MAP) {
      if (attribute.empty()) {
        attributes->add_standard(ATTR_STD_UV_TANGENT);
      }
      else {
        // With attribute set to "map1", the request is for "map1.tangent". compile_svm builds the
        // name with the same helper, so the two cannot drift apart.
        attributes->add_name(uv_tangent_name(attribute));
      }
    }
    else {
      // The radial direction is derived from generated coordinates and needs no UV map.
      attributes->add_standard(ATTR_STD_GENERATED);
    }
  }
  ShaderNode::request_attributes(shader, attributes);
}

void TangentNode::compile_svm(SVMCompiler &compiler) {
  int id;
  if (direction_type == DIRECTION_UV_MAP) {
    // Mirrors the branches of request_attributes; change both together.
    id = attribute.empty() ? compiler.attribute(ATTR_STD_UV_TANGENT)
                           : compiler.attribute(uv_tangent_name(attribute));
  }
  else {
    id = compiler.attribute(ATTR_STD_GENERATED);
  }
  const int tangent_offset = compiler.stack_assign(output("Tangent"));
  // The slot, direction type and axis share one operand in this order. The axis is passed in UV
  // map mode as well.
  compiler.add_node(SVM_NODE_TANGENT, compiler.encode_uchar4(tangent_offset, direction_type, axis),
                    id);
}

// Hair info.

const NodeType *HairInfoNode::node_type = nullptr;

void HairInfoNode::define_node_type() {
  NodeType *type = add_shader_type("hair_info", node_type_create<HairInfoNode>);
  add_output(type, "is_strand", "Is Strand", SocketType::FLOAT);
  add_output(type, "intercept", "Intercept", SocketType::FLOAT);
  add_output(type, "thickness", "Thickness", SocketType::FLOAT);
  // The socket name as graph builders know it.
  add_output(type, "tangent Normal", "Tangent Normal", SocketType::NORMAL);
  node_type = type;
}

HairInfoNode::HairInfoNode(NodeCreation c) : ShaderNode(c, node_type) {}

void HairInfoNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  // Intercept is the only output read from an attribute. The other three come from
  // SVM_NODE_HAIR_INFO and need no request.
  if (shader->has_surface && linked(output("Intercept"))) {
    attributes->add_standard(ATTR_STD_CURVE_INTERCEPT);
  }
  ShaderNode::request_attributes(shader, attributes);
}

void HairInfoNode::compile_svm(SVMCompiler &compiler) {
  ShaderOutput *out = output("Is Strand");
  if (linked(out)) {
    // Hair info kinds are 0, 2 and 3. Kind 1 does not appear because Intercept goes through the
    // attribute instruction below.
    compiler.add_node(SVM_NODE_HAIR_INFO, 0, compiler.stack_assign(out));
  }
  out = output("Intercept");
  if (linked(out)) {
    // The centre code even in a bump copy.
    compiler.add_node(SVM_NODE_ATTR, compiler.attribute(ATTR_STD_CURVE_INTERCEPT),
                      compiler.stack_assign(out), 0);
  }
  out = output("Thickness");
  if (linked(out)) {
    compiler.add_node(SVM_NODE_HAIR_INFO, 2, compiler.stack_assign(out));
  }
  out = output("Tangent Normal");
  if (linked(out)) {
    compiler.add_node(SVM_NODE_HAIR_INFO, 3, compiler.stack_assign(out));
  }
}

// Particle info.

const NodeType *ParticleInfoNode::node_type = nullptr;

namespace {

// Kind 4 is not used.
const OutputKind kParticleOutputs[] = {{"Index", 0},    {"Age", 1},      {"Lifetime", 2},
                                       {"Location", 3}, {"Size", 5},     {"Velocity", 6},
                                       {"Angular Velocity", 7}};

}  // namespace

// The UI names here must match kParticleOutputs exactly, as compile_svm finds each output by that
// name.
void ParticleInfoNode::define_node_type() {
  NodeType *type = add_shader_type("particle_info", node_type_create<ParticleInfoNode>);
  add_output(type, "index", "Index", SocketType::FLOAT);
  add_output(type, "age", "Age", SocketType::FLOAT);
  add_output(type, "lifetime", "Lifetime", SocketType::FLOAT);
  add_output(type, "location", "Location", SocketType::POINT);
  add_output(type, "size", "Size", SocketType::FLOAT);
  add_output(type, "velocity", "Velocity", SocketType::VECTOR);
  add_output(type, "angular_velocity", "Angular Velocity", SocketType::VECTOR);
  node_type = type;
}

ParticleInfoNode::ParticleInfoNode(NodeCreation c) : ShaderNode(c, node_type) {}

void ParticleInfoNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  // All outputs depend on the same standard attribute, so the first linked one settles the matter
  // and the loop stops.
  for (ShaderOutput *out : outputs) {
    if (linked(out)) {
      attributes->add_standard(ATTR_STD_PARTICLE);
      break;
    }
  }
  ShaderNode::request_attributes(shader, attributes);
}

void ParticleInfoNode::compile_svm(SVMCompiler &compiler) {
  // Emits one instruction per linked output. With Size and Velocity linked, the result is two
  // instructions with kinds 5 and 6, in table order.
  for (const OutputKind &o : kParticleOutputs) {
    ShaderOutput *out = output(o.name);
    if (linked(out)) {
      compiler.add_node(SVM_NODE_PARTICLE_INFO, o.kind, compiler.stack_assign(out));
    }
  }
}

// Light path.

const NodeType *LightPathNode::node_type = nullptr;

namespace {

// Kind 8 is the geometry node's "Backfacing".
const OutputKind kLightPathOutputs[] = {
    {"Is Camera Ray", 0},        {"Is Shadow Ray", 1},       {"Is Diffuse Ray", 2},
    {"Is Glossy Ray", 3},        {"Is Singular Ray", 4},     {"Is Reflection Ray", 5},
    {"Is Transmission Ray", 6},  {"Is Volume Scatter Ray", 7}, {"Ray Length", 9},
    {"Ray Depth", 10},           {"Transparent Depth", 11}, {"Transmission Depth", 12}};

}  // namespace

// A new output needs an entry here and one in kLightPathOutputs; without the table entry no
// instruction would ever write its slot.
void LightPathNode::define_node_type() {
  NodeType *type = add_shader_type("light_path", node_type_create<LightPathNode>);
  add_output(type, "is_camera_ray", "Is Camera Ray", SocketType::FLOAT);
  add_output(type, "is_shadow_ray", "Is Shadow Ray", SocketType::FLOAT);
  add_output(type, "is_diffuse_ray", "Is Diffuse Ray", SocketType::FLOAT);
  add_output(type, "is_glossy_ray", "Is Glossy Ray", SocketType::FLOAT);
  add_output(type, "is_singular_ray", "Is Singular Ray", SocketType::FLOAT);
  add_output(type, "is_reflection_ray", "Is Reflection Ray", SocketType::FLOAT);
  add_output(type, "is_transmission_ray", "Is Transmission Ray", SocketType::FLOAT);
  add_output(type, "is_volume_scatter_ray", "Is Volume Scatter Ray", SocketType::FLOAT);
  add_output(type, "ray_length", "Ray Length", SocketType::FLOAT);
  add_output(type, "ray_depth", "Ray Depth", SocketType::FLOAT);
  add_output(type, "transparent_depth", "Transparent Depth", SocketType::FLOAT);
  add_output(type, "transmission_depth", "Transmission Depth", SocketType::FLOAT);
  node_type = type;
}

LightPathNode::LightPathNode(NodeCreation c) : ShaderNode(c, node_type) {}

void LightPathNode::compile_svm(SVMCompiler &compiler) {
  // Kinds come from the table and not from the loop position: Ray Length is the ninth entry but is
  // emitted with kind 9, not 8.
  for (const OutputKind &o : kLightPathOutputs) {
    ShaderOutput *out = output(o.name);
    if (linked(out)) {
      compiler.add_node(SVM_NODE_LIGHT_PATH, o.kind, compiler.stack_assign(out));
    }
  }
}

// Light falloff.

const NodeType *LightFalloffNode::node_type = nullptr;

void LightFalloffNode::define_node_type() {
  static const float kStrength = 100.0f;
  // The type name as graph builders know it.
  NodeType *type = add_shader_type("light_fallof", node_type_create<LightFalloffNode>);
  // An unlinked Strength starts at 100, and Smooth starts at 0.
  add_input(type, "strength", "Strength", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(LightFalloffNode, strength), &kStrength);
  add_input(type, "smooth", "Smooth", SocketType::FLOAT, VLT_SOCKET_OFFSET(LightFalloffNode, smooth),
            &kZero);
  add_output(type, "quadratic", "Quadratic", SocketType::FLOAT);
  add_output(type, "linear", "Linear", SocketType::FLOAT);
  add_output(type, "constant", "Constant", SocketType::FLOAT);
  node_type = type;
}

LightFalloffNode::LightFalloffNode(NodeCreation c) : ShaderNode(c, node_type) {}

void LightFalloffNode::compile_svm(SVMCompiler &compiler) {
  const OutputKind falloffs[] = {{"Quadratic", 0}, {"Linear", 1}, {"Constant", 2}};
  for (const OutputKind &o : falloffs) {
    ShaderOutput *out = output(o.name);
    // Skipping here also keeps the two inputs from being given slots when no falloff is used.
    if (!linked(out)) {
      continue;
    }
    // Slot order is part of the program's contract.
    const int out_offset = compiler.stack_assign(out);
    // Slots are assigned in the order output, Smooth, Strength, which is the reverse of the order
    // in which they are packed below. Reordering these calls could change the slot numbers in the
    // compiled program.
    const int smooth_offset = compiler.stack_assign(input("Smooth"));
    const int strength_offset = compiler.stack_assign(input("Strength"));
    // With Quadratic and Constant linked, this runs twice, with kinds 0 and 2, and both
    // instructions read the same two inputs.
    compiler.add_node(SVM_NODE_LIGHT_FALLOFF, o.kind,
                      compiler.encode_uchar4(strength_offset, smooth_offset, out_offset));
  }
}

// Object info.

const NodeType *ObjectInfoNode::node_type = nullptr;

void ObjectInfoNode::define_node_type() {
  NodeType *type = add_shader_type("object_info", node_type_create<ObjectInfoNode>);
  add_output(type, "location", "Location", SocketType::VECTOR);
  add_output(type, "object_index", "Object Index", SocketType::FLOAT);
  add_output(type, "material_index", "Material Index", SocketType::FLOAT);
  add_output(type, "random", "Random", SocketType::FLOAT);
  node_type = type;
}

ObjectInfoNode::ObjectInfoNode(NodeCreation c) : ShaderNode(c, node_type) {}

// Needs no request_attributes override, since the instruction carries only a kind and an output
// slot and no attribute id.
void ObjectInfoNode::compile_svm(SVMCompiler &compiler) {
  const OutputKind infos[] = {{"Location", 0}, {"Object Index", 1}, {"Material Index", 2},
                              {"Random", 3}};
  for (const OutputKind &o : infos) {
    ShaderOutput *out = output(o.name);
    if (linked(out)) {
      compiler.add_node(SVM_NODE_OBJECT_INFO, o.kind, compiler.stack_assign(out));
    }
  }
}

// Camera.

const NodeType *CameraNode::node_type = nullptr;

void CameraNode::define_node_type() {
  NodeType *type = add_shader_type("camera_info", node_type_create<CameraNode>);
  add_output(type, "view_vector", "View Vector", SocketType::VECTOR);
  add_output(type, "view_z_depth", "View Z Depth", SocketType::FLOAT);
  add_output(type, "view_distance", "View Distance", SocketType::FLOAT);
  node_type = type;
}

CameraNode::CameraNode(NodeCreation c) : ShaderNode(c, node_type) {}

void CameraNode::compile_svm(SVMCompiler &compiler) {
  // The evaluator writes all three, linked or not.
  const int vector_offset = compiler.stack_assign(output("View Vector"));
  const int z_depth_offset = compiler.stack_assign(output("View Z Depth"));
  const int distance_offset = compiler.stack_assign(output("View Distance"));
  // A single instruction carries all three slots, so unlike the per-output nodes this one is
  // emitted even when nothing is linked.
  compiler.add_node(SVM_NODE_CAMERA, vector_offset, z_depth_offset, distance_offset);
}

// Fresnel and layer weight.

const NodeType *FresnelNode::node_type = nullptr;

void FresnelNode::define_node_type() {
  static const float kIor = 1.45f;
  NodeType *type = add_shader_type("fresnel", node_type_create<FresnelNode>);
  // Normal has no default value; compile_svm gives it a slot only when it is linked.
  add_input(type, "normal", "Normal", SocketType::NORMAL, VLT_SOCKET_OFFSET(FresnelNode, normal),
            nullptr, kOslNormal);
  add_input(type, "IOR", "IOR", SocketType::FLOAT, VLT_SOCKET_OFFSET(FresnelNode, IOR), &kIor);
  add_output(type, "fac", "Fac", SocketType::FLOAT);
  node_type = type;
}

FresnelNode::FresnelNode(NodeCreation c) : ShaderNode(c, node_type) {}

void FresnelNode::compile_svm(SVMCompiler &compiler) {
  // Slot order is part of the program's contract.
  const int ior_offset = compiler.stack_assign(input("IOR"));
  // Unlike IOR, which always goes through stack_assign, an unlinked normal is left without a slot
  // of its own.
  const int normal_offset = compiler.stack_assign_if_linked(input("Normal"));
  const int fac_offset = compiler.stack_assign(output("Fac"));
  // The IOR member is passed in encoded form next to its slot, so the instruction holds both the
  // stack location and the stored value.
  compiler.add_node(SVM_NODE_FRESNEL, ior_offset, svm_float_bits(IOR),
                    compiler.encode_uchar4(normal_offset, fac_offset));
}

const NodeType *LayerWeightNode::node_type = nullptr;

void LayerWeightNode::define_node_type() {
  NodeType *type = add_shader_type("layer_weight", node_type_create<LayerWeightNode>);
  add_input(type, "normal", "Normal", SocketType::NORMAL,
            VLT_SOCKET_OFFSET(LayerWeightNode, normal), nullptr, kOslNormal);
  // Blend starts at 0.5 when the node is created.
  add_input(type, "blend", "Blend", SocketType::FLOAT, VLT_SOCKET_OFFSET(LayerWeightNode, blend),
            &kHalf);
  add_output(type, "fresnel", "Fresnel", SocketType::FLOAT);
  add_output(type, "facing", "Facing", SocketType::FLOAT);
  node_type = type;
}

LayerWeightNode::LayerWeightNode(NodeCreation c) : ShaderNode(c, node_type) {}

void LayerWeightNode::compile_svm(SVMCompiler &compiler) {
  const OutputKind weights[] = {{"Fresnel", 0}, {"Facing", 1}};
  for (const OutputKind &o : weights) {
    ShaderOutput *out = output(o.name);
    // Fresnel and Facing are separate instructions, so an unused one costs nothing.
    if (!linked(out)) {
      continue;
    }
    // Slot order is part of the program's contract.
    const int blend_offset = compiler.stack_assign_if_linked(input("Blend"));
    // Inputs are assigned before the output here, the opposite of LightFalloffNode. Keep each
    // node's own order.
    const int normal_offset = compiler.stack_assign_if_linked(input("Normal"));
    const int out_offset = compiler.stack_assign(out);
    // Blend has a slot only when linked, so its stored value travels along in the second operand.
    // The third packs the kind first, then the normal and output slots.
    compiler.add_node(SVM_NODE_LAYER_WEIGHT, blend_offset, svm_float_bits(blend),
                      compiler.encode_uchar4(o.kind, normal_offset, out_offset));
  }
}

// Wireframe.

const NodeType *WireframeNode::node_type = nullptr;

void WireframeNode::define_node_type() {
  static const float kSize = 0.01f;
  NodeType *type = add_shader_type("wireframe", node_type_create<WireframeNode>);
  // Registered with flags 0 and read straight from the member in compile_svm, so it never takes a
  // stack slot.
  add_input(type, "use_pixel_size", "Use Pixel Size", SocketType::BOOLEAN,
            VLT_SOCKET_OFFSET(WireframeNode, use_pixel_size), &kFalse, 0);
  add_input(type, "size", "Size", SocketType::FLOAT, VLT_SOCKET_OFFSET(WireframeNode, size), &kSize);
  add_output(type, "fac", "Fac", SocketType::FLOAT);
  node_type = type;
}

WireframeNode::WireframeNode(NodeCreation c) : ShaderNode(c, node_type) {}

void WireframeNode::compile_svm(SVMCompiler &compiler) {
  // Which bump sample the kernel offsets the shading point for.
  int bump_offset = 0;
  // The x sample becomes 1, the y sample 2, and everything else stays 0. The instruction code is
  // the same for all three, so this operand is what tells the copies apart.
  if (bump == SHADER_BUMP_DX) {
    bump_offset = 1;
  }
  else if (bump == SHADER_BUMP_DY) {
    bump_offset = 2;
  }
  const int size_offset = compiler.stack_assign(input("Size"));
  const int fac_offset = compiler.stack_assign(output("Fac"));
  // Both settings share one operand. With use_pixel_size on in the y copy, the packed values are 1
  // and 2.
  compiler.add_node(SVM_NODE_WIREFRAME, size_offset, fac_offset,
                    compiler.encode_uchar4(use_pixel_size, bump_offset));
}

// Wavelength and blackbody.

const NodeType *WavelengthNode::node_type = nullptr;

void WavelengthNode::define_node_type() {
  static const float kWavelength = 500.0f;
  NodeType *type = add_shader_type("wavelength", node_type_create<WavelengthNode>);
  // The default is 500, used while the socket is unlinked.
  add_input(type, "wavelength", "Wavelength", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(WavelengthNode, wavelength), &kWavelength);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

WavelengthNode::WavelengthNode(NodeCreation c) : ShaderNode(c, node_type) {}

void WavelengthNode::compile_svm(SVMCompiler &compiler) {
  // The input slot is taken before the output slot, and the instruction lists them in the same
  // order.
  const int wavelength_offset = compiler.stack_assign(input("Wavelength"));
  const int color_offset = compiler.stack_assign(output("Color"));
  compiler.add_node(SVM_NODE_WAVELENGTH, wavelength_offset, color_offset);
}

const NodeType *BlackbodyNode::node_type = nullptr;

void BlackbodyNode::define_node_type() {
  static const float kTemperature = 1200.0f;
  NodeType *type = add_shader_type("blackbody", node_type_create<BlackbodyNode>);
  add_input(type, "temperature", "Temperature", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(BlackbodyNode, temperature), &kTemperature);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

BlackbodyNode::BlackbodyNode(NodeCreation c) : ShaderNode(c, node_type) {}

void BlackbodyNode::fold_constants(const ConstantFolder &folder) {
  // Folding is possible only when Temperature is not fed by another node; the member then holds
  // the final value. Otherwise the colour has to be computed by the instruction from compile_svm.
  if (folder.all_inputs_constant()) {
    // The colour is computed on the host, so it should agree with what SVM_NODE_BLACKBODY
    // produces, or folding would change the image.
    folder.make_constant(svm_host::blackbody_to_rgb(temperature));
  }
}

void BlackbodyNode::compile_svm(SVMCompiler &compiler) {
  const int temperature_offset = compiler.stack_assign(input("Temperature"));
  const int color_offset = compiler.stack_assign(output("Color"));
  compiler.add_node(SVM_NODE_BLACKBODY, temperature_offset, color_offset);
}

// Colour constant.

const NodeType *ColorNode::node_type = nullptr;

void ColorNode::define_node_type() {
  NodeType *type = add_shader_type("color", node_type_create<ColorNode>);
  add_input(type, "value", "Value", SocketType::COLOR, VLT_SOCKET_OFFSET(ColorNode, value), nullptr,
            0);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

ColorNode::ColorNode(NodeCreation c) : ShaderNode(c, node_type) {}

// Needs no all_inputs_constant check, because the result is just the stored member and compile_svm
// reads that same member directly.
void ColorNode::fold_constants(const ConstantFolder &folder) { folder.make_constant(value); }

void ColorNode::compile_svm(SVMCompiler &compiler) {
  ShaderOutput *out = output("Color");
  if (linked(out)) {
    // The colour takes two entries: the first names the output slot and the second carries the
    // value. They must stay adjacent and in this order.
    compiler.add_node(SVM_NODE_VALUE_V, compiler.stack_assign(out));
    compiler.add_node(SVM_NODE_VALUE_V, value);
  }
}

}  // namespace vlt

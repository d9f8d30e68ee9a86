/*
 * Registers the closure nodes of the shader graph and turns them into SVM program entries: surface
 * scattering, subsurface, background, holdout, ambient occlusion, volumes and the closure sum. A
 * class's define_node_type describes its sockets and stores the result in the static node_type,
 * which the constructor hands to its base, so registration has to come before the first node is
 * created. In the scattering and volume classes compile_svm settles the closure kind and then
 * passes chosen inputs, in a fixed slot order, to the compile method of BsdfNode or VolumeNode.
 * Glossy, glass and refraction nodes also go through simplify_for_scene, which may swap their
 * distribution for a sharp one.
 */
#include "render/shader/nodes_closure.h"

#include "render/shader.h"
#include "render/shader/constant_fold.h"
#include "render/shader/node_sockets.h"
#include "render/shader/svm.h"

namespace vlt {

using namespace node_sockets;

namespace {

// These are named objects because add_input takes its default by address, and a literal has none.
// The address is passed untyped as far as the reader can see, so the type must fit the socket: a
// float for FLOAT, a float3 for COLOR or VECTOR.
const float kZero = 0.0f;
const float kOne = 1.0f;
const float kHalf = 0.5f;
const float kFifth = 0.2f;
// The IOR default of glass and refraction (the Fresnel node's is 1.45).
const float kBsdfIor = 0.3f;
// Also serves as the zero vector for the tangent inputs.
const float3 kBlack = {0.0f, 0.0f, 0.0f, 0.0f};
const float3 kTenthVector = {0.1f, 0.1f, 0.1f, 0.0f};

// Not linked and this smooth or smoother: a mirror.
const float kSharpRoughness = 1e-4f;


// Shared by the scattering nodes whose output is called "BSDF"; subsurface scattering registers
// its own "BSSRDF" output instead.
void bsdf_output(NodeType *type) { add_output(type, "BSDF", "BSDF", SocketType::CLOSURE); }

// A linked roughness is never sharp, since its value comes from the graph and the field says
// nothing about it. The limit itself counts: 0.0001 is sharp, the glossy default of 0.2 is not.
// The node must have a "Roughness" input, because the lookup is dereferenced unchecked.
bool is_sharp(ShaderNode *node, float roughness) {
  return node->input("Roughness")->link == nullptr && roughness <= kSharpRoughness;
}

// The roughness simplification of glossy, glass and refraction nodes.
void simplify_distribution(ShaderNode *node, Scene *scene, float roughness, ClosureKind sharp,
                           ClosureKind *distribution, ClosureKind *distribution_orig,
                           ClosureKind *closure) {
  // Saves the user's choice on the first run only. On a second run distribution may already hold
  // the sharp kind, and saving that would lose the choice. Example: GGX with roughness 0 and no
  // filter becomes sharp while distribution_orig keeps GGX; if the filter is later set to 0.5, GGX
  // comes back.
  if (*distribution_orig == CLOSURE_DISTRIBUTION_UNSAVED) {
    *distribution_orig = *distribution;
  }
  // Any nonzero filter value takes this branch, so roughness is looked at only when the filter is
  // exactly zero.
  if (scene_filter_glossy(scene) != 0.0f) {
    // The filter blurs mirrors anyway: keep the user's choice.
    *distribution = *distribution_orig;
  }
  else if (is_sharp(node, roughness)) {
    *distribution = sharp;
  }
  *closure = *distribution;
}

}  // namespace

// Translucent and transparent.

const NodeType *TranslucentBsdfNode::node_type = nullptr;

// The pattern the other nodes here follow: create the type, add the inputs, add the output, then
// publish the finished type through node_type.
void TranslucentBsdfNode::define_node_type() {
  NodeType *type = add_shader_type("translucent_bsdf", node_type_create<TranslucentBsdfNode>);
  add_base_inputs(type, true);
  bsdf_output(type);
  // The constructor reads this pointer, which is null until now; a node built earlier would hand a
  // null type to its base.
  node_type = type;
}

// The kind is fixed here for good: this node has no enum input, and its compile_svm does not set
// closure again.
TranslucentBsdfNode::TranslucentBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_TRANSLUCENT;
}

// Both parameter slots stay empty, as the node adds no inputs beyond the base ones.
void TranslucentBsdfNode::compile_svm(SVMCompiler &compiler) { compile(compiler, nullptr, nullptr); }

const NodeType *TransparentBsdfNode::node_type = nullptr;

void TransparentBsdfNode::define_node_type() {
  NodeType *type = add_shader_type("transparent_bsdf", node_type_create<TransparentBsdfNode>);
  // False leaves out the "Normal" input: light goes straight through, whichever way the surface
  // faces.
  add_base_inputs(type, false);
  bsdf_output(type);
  node_type = type;
}

TransparentBsdfNode::TransparentBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_TRANSPARENT;
}

// As with translucent, nothing but the base inputs takes part.
void TransparentBsdfNode::compile_svm(SVMCompiler &compiler) { compile(compiler, nullptr, nullptr); }

// Velvet.

const NodeType *VelvetBsdfNode::node_type = nullptr;

void VelvetBsdfNode::define_node_type() {
  NodeType *type = add_shader_type("velvet_bsdf", node_type_create<VelvetBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "sigma", "Sigma", SocketType::FLOAT, VLT_SOCKET_OFFSET(VelvetBsdfNode, sigma), &kOne);
  bsdf_output(type);
  node_type = type;
}

VelvetBsdfNode::VelvetBsdfNode(NodeCreation c) : BsdfNode(c, node_type) { closure = CLOSURE_VELVET; }

// Sigma takes the first slot; the second is unused.
void VelvetBsdfNode::compile_svm(SVMCompiler &compiler) { compile(compiler, input("Sigma"), nullptr); }

// Glossy.

const NodeType *GlossyBsdfNode::node_type = nullptr;

void GlossyBsdfNode::define_node_type() {
  // Static so that the table outlives this call, because add_input is given only its address. The
  // names map straight to closure kinds, which lets simplify_distribution and compile_svm copy the
  // chosen value into closure without a lookup.
  static NodeEnum distributions;
  distributions.insert("sharp", CLOSURE_REFLECTION_SHARP);
  distributions.insert("beckmann", CLOSURE_REFLECTION_BECKMANN);
  distributions.insert("GGX", CLOSURE_REFLECTION_GGX);
  distributions.insert("ashikhmin_shirley", CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY);
  distributions.insert("Multiscatter GGX", CLOSURE_REFLECTION_MULTISCATTER_GGX);
  static const int kDefault = CLOSURE_REFLECTION_GGX;
  NodeType *type = add_shader_type("glossy_bsdf", node_type_create<GlossyBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "distribution", "Distribution", SocketType::ENUM,
            VLT_SOCKET_OFFSET(GlossyBsdfNode, distribution), &kDefault, 0, &distributions);
  add_input(type, "roughness", "Roughness", SocketType::FLOAT, VLT_SOCKET_OFFSET(GlossyBsdfNode, roughness),
            &kFifth);
  bsdf_output(type);
  node_type = type;
}

GlossyBsdfNode::GlossyBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_REFLECTION_GGX;
  // Marks that no choice has been saved yet; simplify_distribution replaces it with the
  // distribution it finds on its first run.
  distribution_orig = CLOSURE_DISTRIBUTION_UNSAVED;
}

// Has to run before compile_svm to have an effect, since that method picks its inputs by the
// distribution left here.
void GlossyBsdfNode::simplify_for_scene(Scene *scene) {
  simplify_distribution(this, scene, roughness, CLOSURE_REFLECTION_SHARP, &distribution,
                        &distribution_orig, &closure);
}

// Only an unlinked, near-zero roughness makes the choice in simplify_distribution hinge on the
// glossy filter, so only then does a change of that scene setting matter to this node.
bool GlossyBsdfNode::depends_on_integrator() { return is_sharp(this, roughness); }

void GlossyBsdfNode::compile_svm(SVMCompiler &compiler) {
  // Read again here so that the kind compiled matches the distribution field even if
  // simplify_for_scene has not run; the constructor's value is just a starting point.
  closure = distribution;
  if (closure == CLOSURE_REFLECTION_SHARP) {
    // A mirror has no roughness to pass, so both slots are empty.
    compile(compiler, nullptr, nullptr);
  }
  else if (closure == CLOSURE_REFLECTION_MULTISCATTER_GGX) {
    // Light that bounces several times between microfacets is tinted at each bounce, so this kind
    // needs the color as a parameter of its own, in the third slot.
    compile(compiler, input("Roughness"), nullptr, input("Color"));
  }
  else {
    compile(compiler, input("Roughness"), nullptr);
  }
}

// Glass.

const NodeType *GlassBsdfNode::node_type = nullptr;

void GlassBsdfNode::define_node_type() {
  // Has its own kinds, separate from the glossy ones, and no Ashikhmin-Shirley entry.
  static NodeEnum distributions;
  distributions.insert("sharp", CLOSURE_GLASS_SHARP);
  distributions.insert("beckmann", CLOSURE_GLASS_BECKMANN);
  distributions.insert("GGX", CLOSURE_GLASS_GGX);
  distributions.insert("Multiscatter GGX", CLOSURE_GLASS_MULTISCATTER_GGX);
  static const int kDefault = CLOSURE_GLASS_GGX;
  NodeType *type = add_shader_type("glass_bsdf", node_type_create<GlassBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "distribution", "Distribution", SocketType::ENUM,
            VLT_SOCKET_OFFSET(GlassBsdfNode, distribution), &kDefault, 0, &distributions);
  // With this default of 0 an untouched glass node counts as sharp. Although its distribution
  // defaults to GGX, it becomes CLOSURE_GLASS_SHARP whenever the scene has no glossy filter.
  add_input(type, "roughness", "Roughness", SocketType::FLOAT, VLT_SOCKET_OFFSET(GlassBsdfNode, roughness),
            &kZero);
  add_input(type, "IOR", "IOR", SocketType::FLOAT, VLT_SOCKET_OFFSET(GlassBsdfNode, IOR), &kBsdfIor);
  bsdf_output(type);
  node_type = type;
}

GlassBsdfNode::GlassBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_GLASS_SHARP;
  distribution_orig = CLOSURE_DISTRIBUTION_UNSAVED;
}

void GlassBsdfNode::simplify_for_scene(Scene *scene) {
  simplify_distribution(this, scene, roughness, CLOSURE_GLASS_SHARP, &distribution,
                        &distribution_orig, &closure);
}

// Same test as the one that guards the sharp swap, so the two agree on which nodes the filter
// affects.
bool GlassBsdfNode::depends_on_integrator() { return is_sharp(this, roughness); }

void GlassBsdfNode::compile_svm(SVMCompiler &compiler) {
  closure = distribution;
  if (closure == CLOSURE_GLASS_SHARP) {
    // The first slot is left null rather than closed up, which keeps IOR in the second slot for
    // all glass kinds.
    compile(compiler, nullptr, input("IOR"));
  }
  else if (closure == CLOSURE_GLASS_MULTISCATTER_GGX) {
    // The glossy layout with IOR filled in: roughness first, IOR second, color third.
    compile(compiler, input("Roughness"), input("IOR"), input("Color"));
  }
  else {
    compile(compiler, input("Roughness"), input("IOR"));
  }
}

// Refraction.

const NodeType *RefractionBsdfNode::node_type = nullptr;

void RefractionBsdfNode::define_node_type() {
  // There is no multiscatter entry here, which is why compile_svm below needs just two cases and
  // never passes the color.
  static NodeEnum distributions;
  distributions.insert("sharp", CLOSURE_REFRACTION_SHARP);
  distributions.insert("beckmann", CLOSURE_REFRACTION_BECKMANN);
  distributions.insert("GGX", CLOSURE_REFRACTION_GGX);
  static const int kDefault = CLOSURE_REFRACTION_GGX;
  NodeType *type = add_shader_type("refraction_bsdf", node_type_create<RefractionBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "distribution", "Distribution", SocketType::ENUM,
            VLT_SOCKET_OFFSET(RefractionBsdfNode, distribution), &kDefault, 0, &distributions);
  add_input(type, "roughness", "Roughness", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(RefractionBsdfNode, roughness), &kZero);
  add_input(type, "IOR", "IOR", SocketType::FLOAT, VLT_SOCKET_OFFSET(RefractionBsdfNode, IOR), &kBsdfIor);
  bsdf_output(type);
  node_type = type;
}

RefractionBsdfNode::RefractionBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_REFRACTION_SHARP;
  distribution_orig = CLOSURE_DISTRIBUTION_UNSAVED;
}

// The sharp kind passed in must belong to this node's own family, as it ends up in both
// distribution and closure.
void RefractionBsdfNode::simplify_for_scene(Scene *scene) {
  simplify_distribution(this, scene, roughness, CLOSURE_REFRACTION_SHARP, &distribution,
                        &distribution_orig, &closure);
}

bool RefractionBsdfNode::depends_on_integrator() { return is_sharp(this, roughness); }

void RefractionBsdfNode::compile_svm(SVMCompiler &compiler) {
  closure = distribution;
  if (closure == CLOSURE_REFRACTION_SHARP) {
    // IOR keeps the second slot, as in glass, with the roughness slot empty.
    compile(compiler, nullptr, input("IOR"));
  }
  else {
    compile(compiler, input("Roughness"), input("IOR"));
  }
}

// Toon.

const NodeType *ToonBsdfNode::node_type = nullptr;

void ToonBsdfNode::define_node_type() {
  // Both components share one set of inputs, so the choice changes the closure kind but not the
  // parameters.
  static NodeEnum components;
  components.insert("diffuse", CLOSURE_TOON_DIFFUSE);
  components.insert("glossy", CLOSURE_TOON_GLOSSY);
  static const int kDefault = CLOSURE_TOON_DIFFUSE;
  NodeType *type = add_shader_type("toon_bsdf", node_type_create<ToonBsdfNode>);
  add_base_inputs(type, true);
  add_input(type, "component", "Component", SocketType::ENUM, VLT_SOCKET_OFFSET(ToonBsdfNode, component),
            &kDefault, 0, &components);
  add_input(type, "size", "Size", SocketType::FLOAT, VLT_SOCKET_OFFSET(ToonBsdfNode, size), &kHalf);
  add_input(type, "smooth", "Smooth", SocketType::FLOAT, VLT_SOCKET_OFFSET(ToonBsdfNode, smooth), &kZero);
  bsdf_output(type);
  node_type = type;
}

ToonBsdfNode::ToonBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_TOON_DIFFUSE;
}

void ToonBsdfNode::compile_svm(SVMCompiler &compiler) {
  // The component replaces the diffuse kind set by the constructor; without this line a glossy
  // toon node would compile as diffuse.
  closure = component;
  compile(compiler, input("Size"), input("Smooth"));
}

// Anisotropic.

const NodeType *AnisotropicBsdfNode::node_type = nullptr;

void AnisotropicBsdfNode::define_node_type() {
  // No sharp entry, and this node does not use simplify_distribution: a roughness of 0 keeps the
  // distribution chosen.
  static NodeEnum distributions;
  distributions.insert("beckmann", CLOSURE_ANISOTROPIC_BECKMANN);
  distributions.insert("GGX", CLOSURE_ANISOTROPIC_GGX);
  distributions.insert("Multiscatter GGX", CLOSURE_ANISOTROPIC_MULTISCATTER_GGX);
  distributions.insert("ashikhmin_shirley", CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY);
  static const int kDefault = CLOSURE_ANISOTROPIC_GGX;
  typedef AnisotropicBsdfNode N;
  NodeType *type = add_shader_type("anisotropic_bsdf", node_type_create<N>);
  add_base_inputs(type, true);
  add_input(type, "distribution", "Distribution", SocketType::ENUM, VLT_SOCKET_OFFSET(N, distribution),
            &kDefault, 0, &distributions);
  // The zero vector is no usable direction. The DEFAULT_TANGENT flag marks the input as one that
  // gets a tangent when nothing is linked.
  add_input(type, "tangent", "Tangent", SocketType::VECTOR, VLT_SOCKET_OFFSET(N, tangent), &kBlack,
            kLink | SocketType::DEFAULT_TANGENT);
  add_input(type, "roughness", "Roughness", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, roughness), &kFifth);
  add_input(type, "anisotropy", "Anisotropy", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, anisotropy), &kHalf);
  add_input(type, "rotation", "Rotation", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, rotation), &kZero);
  bsdf_output(type);
  node_type = type;
}

AnisotropicBsdfNode::AnisotropicBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_ANISOTROPIC_GGX;
}

// Adds to the base class's requests. A linked tangent brings its own data through the graph, and a
// shader with no surface has no use for one, so neither case asks for generated coordinates here.
void AnisotropicBsdfNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  // The default tangent runs along the generated coordinates.
  if (shader->has_surface && input("Tangent")->link == nullptr) {
    attributes->add_standard(ATTR_STD_GENERATED);
  }
  // Still needed after the node's own request, or whatever the base method asks for would be lost.
  ShaderNode::request_attributes(shader, attributes);
}

void AnisotropicBsdfNode::compile_svm(SVMCompiler &compiler) {
  closure = distribution;
  if (closure == CLOSURE_ANISOTROPIC_MULTISCATTER_GGX) {
    // Rotation already holds the third slot, so the color moves to the fourth, unlike in glossy
    // and glass.
    compile(compiler, input("Roughness"), input("Anisotropy"), input("Rotation"), input("Color"));
  }
  else {
    compile(compiler, input("Roughness"), input("Anisotropy"), input("Rotation"));
  }
}

// Hair.

const NodeType *HairBsdfNode::node_type = nullptr;

void HairBsdfNode::define_node_type() {
  // Reflection and transmission are separate kinds with the same parameters; a material that needs
  // both uses two nodes.
  static NodeEnum components;
  components.insert("reflection", CLOSURE_HAIR_REFLECTION);
  components.insert("transmission", CLOSURE_HAIR_TRANSMISSION);
  static const int kDefault = CLOSURE_HAIR_REFLECTION;
  typedef HairBsdfNode N;
  NodeType *type = add_shader_type("hair_bsdf", node_type_create<N>);
  add_base_inputs(type, true);
  add_input(type, "component", "Component", SocketType::ENUM, VLT_SOCKET_OFFSET(N, component), &kDefault, 0,
            &components);
  add_input(type, "offset", "Offset", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, offset), &kZero);
  add_input(type, "roughness_u", "RoughnessU", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, roughness_u), &kFifth);
  add_input(type, "roughness_v", "RoughnessV", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, roughness_v), &kFifth);
  add_input(type, "tangent", "Tangent", SocketType::VECTOR, VLT_SOCKET_OFFSET(N, tangent), &kBlack);
  bsdf_output(type);
  node_type = type;
}

HairBsdfNode::HairBsdfNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_HAIR_REFLECTION;
}

void HairBsdfNode::compile_svm(SVMCompiler &compiler) {
  closure = component;
  // The two roughness values fill the first slots and the offset comes third, which differs from
  // the order the inputs are registered in.
  compile(compiler, input("RoughnessU"), input("RoughnessV"), input("Offset"));
}

// Subsurface scattering.

const NodeType *SubsurfaceScatteringNode::node_type = nullptr;

void SubsurfaceScatteringNode::define_node_type() {
  static NodeEnum falloffs;
  falloffs.insert("cubic", CLOSURE_SUBSURFACE_CUBIC);
  falloffs.insert("gaussian", CLOSURE_SUBSURFACE_GAUSSIAN);
  falloffs.insert("burley", CLOSURE_SUBSURFACE_BURLEY);
  static const int kDefault = CLOSURE_SUBSURFACE_BURLEY;
  static const float kScale = 0.01f;
  typedef SubsurfaceScatteringNode N;
  NodeType *type = add_shader_type("subsurface_scattering", node_type_create<N>);
  add_base_inputs(type, true);
  add_input(type, "falloff", "Falloff", SocketType::ENUM, VLT_SOCKET_OFFSET(N, falloff), &kDefault, 0,
            &falloffs);
  add_input(type, "scale", "Scale", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, scale), &kScale);
  add_input(type, "radius", "Radius", SocketType::VECTOR, VLT_SOCKET_OFFSET(N, radius), &kTenthVector);
  add_input(type, "sharpness", "Sharpness", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, sharpness), &kZero);
  add_input(type, "texture_blur", "Texture Blur", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, texture_blur),
            &kOne);
  // Named differently from the output of the other scattering nodes, so bsdf_output does not fit
  // here.
  add_output(type, "BSSRDF", "BSSRDF", SocketType::CLOSURE);
  node_type = type;
}

// The falloff default; the members are not set yet when this runs.
SubsurfaceScatteringNode::SubsurfaceScatteringNode(NodeCreation c) : BsdfNode(c, node_type) {
  closure = CLOSURE_SUBSURFACE_BURLEY;
}

bool SubsurfaceScatteringNode::has_subsurface_bump() {
  // The geometry normal that an unlinked normal gets is no bump.
  ShaderInput *normal_in = input("Normal");
  // The link is tested first because the second half follows it. Example: no link gives false, a
  // link from the geometry node gives false, and a link from a bump node gives true.
  return normal_in->link != nullptr &&
         normal_in->link->parent->special_type != SHADER_SPECIAL_TYPE_GEOMETRY;
}

void SubsurfaceScatteringNode::compile_svm(SVMCompiler &compiler) {
  closure = falloff;
  // Uses all four slots, in an order that differs from registration: Texture Blur comes second,
  // ahead of Radius and Sharpness.
  compile(compiler, input("Scale"), input("Texture Blur"), input("Radius"), input("Sharpness"));
}

// Background.

const NodeType *BackgroundNode::node_type = nullptr;

void BackgroundNode::define_node_type() {
  NodeType *type = add_shader_type("background_shader", node_type_create<BackgroundNode>);
  add_input(type, "color", "Color", SocketType::COLOR, VLT_SOCKET_OFFSET(BackgroundNode, color), &kGrey);
  add_input(type, "strength", "Strength", SocketType::FLOAT, VLT_SOCKET_OFFSET(BackgroundNode, strength),
            &kOne);
  // A background has only the surface mix weight; holdout below has one for volumes too.
  add_input(type, "surface_mix_weight", "SurfaceMixWeight", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(BackgroundNode, surface_mix_weight), &kZero, kLink | kMixWeight);
  add_output(type, "background", "Background", SocketType::CLOSURE);
  node_type = type;
}

BackgroundNode::BackgroundNode(NodeCreation c) : ShaderNode(c, node_type) {}

// Shares the emission code and differs only in the closure node that ends the sequence.
void BackgroundNode::compile_svm(SVMCompiler &compiler) {
  compile_emission_closure(compiler, this, color, strength, SVM_NODE_CLOSURE_BACKGROUND);
}

// The node goes along with its two values because a zero counts only while its input is unlinked,
// which the values alone cannot show.
void BackgroundNode::fold_constants(const ConstantFolder &folder) {
  fold_emission_closure(folder, this, color, strength);
}

// Holdout.

const NodeType *HoldoutNode::node_type = nullptr;

void HoldoutNode::define_node_type() {
  NodeType *type = add_shader_type("holdout", node_type_create<HoldoutNode>);
  add_input(type, "surface_mix_weight", "SurfaceMixWeight", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(HoldoutNode, surface_mix_weight), &kZero, kLink | kMixWeight);
  add_input(type, "volume_mix_weight", "VolumeMixWeight", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(HoldoutNode, volume_mix_weight), &kZero, kLink | kMixWeight);
  add_output(type, "holdout", "Holdout", SocketType::CLOSURE);
  node_type = type;
}

HoldoutNode::HoldoutNode(NodeCreation c) : ShaderNode(c, node_type) {}

void HoldoutNode::compile_svm(SVMCompiler &compiler) {
  // There is no color input, so the weight is a constant one. It must come before the closure
  // entry, which works with the weight set last.
  compiler.add_node(SVM_NODE_CLOSURE_SET_WEIGHT, make_float3(1.0f, 1.0f, 1.0f));
  compiler.add_node(SVM_NODE_CLOSURE_HOLDOUT, compiler.mix_weight_offset);
}

// Ambient occlusion.

const NodeType *AmbientOcclusionNode::node_type = nullptr;

void AmbientOcclusionNode::define_node_type() {
  typedef AmbientOcclusionNode N;
  NodeType *type = add_shader_type("ambient_occlusion", node_type_create<N>);
  // This input serves OSL; compile_svm below does not read it.
  add_input(type, "normal_osl", "NormalIn", SocketType::NORMAL, VLT_SOCKET_OFFSET(N, normal_osl), nullptr,
            kOslNormal);
  add_input(type, "color", "Color", SocketType::COLOR, VLT_SOCKET_OFFSET(N, color), &kGrey);
  add_input(type, "surface_mix_weight", "SurfaceMixWeight", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(N, surface_mix_weight), &kZero, kLink | kMixWeight);
  add_output(type, "AO", "AO", SocketType::CLOSURE);
  node_type = type;
}

AmbientOcclusionNode::AmbientOcclusionNode(NodeCreation c) : ShaderNode(c, node_type) {}

void AmbientOcclusionNode::compile_svm(SVMCompiler &compiler) {
  // Weight first, closure second, the same order as in holdout.
  compile_closure_weight(compiler, input("Color"), color);
  compiler.add_node(SVM_NODE_CLOSURE_AMBIENT_OCCLUSION, compiler.mix_weight_offset);
}

// Volumes.

VolumeNode::VolumeNode(NodeCreation c, const NodeType *type) : ShaderNode(c, type) {
  // A starting value that the derived constructors overwrite with their own kind, since the base
  // constructor runs first.
  closure = CLOSURE_VOLUME_SCATTER;
}

// Either parameter may be null, and then gives a value of 0 and the offset SVM_STACK_UNUSED.
// Example: absorption with an unlinked density of 1 passes value1 = 1, value2 = 0 and an unused
// second offset.
void VolumeNode::compile(SVMCompiler &compiler, ShaderInput *param1, ShaderInput *param2) {
  compile_closure_weight(compiler, input("Color"), color);
  // Slot order is part of the program's contract.
  const float value2 = param2 != nullptr ? get_float(param2->socket_type) : 0.0f;
  const float value1 = param1 != nullptr ? get_float(param1->socket_type) : 0.0f;
  // The second parameter gets its stack place before the first. Separate statements pin that order
  // down; written as arguments of one call, the two assignments could run in either order, as C++
  // leaves that open.
  const int param2_offset = param2 != nullptr ? compiler.stack_assign(param2) : SVM_STACK_UNUSED;
  const int param1_offset = param1 != nullptr ? compiler.stack_assign(param1) : SVM_STACK_UNUSED;
  compiler.add_node(
      SVM_NODE_CLOSURE_VOLUME,
      compiler.encode_uchar4(closure, param1_offset, param2_offset, compiler.mix_weight_offset),
      svm_float_bits(value1), svm_float_bits(value2));
}

void VolumeNode::compile_svm(SVMCompiler &compiler) { compile(compiler, nullptr, nullptr); }

namespace {

// "Color" and "Density" of both volume classes.
void volume_inputs(NodeType *type) {
  // The offsets are taken in VolumeNode, where these fields live, so one helper serves both
  // derived classes. A field moved into a derived class would need its own offset there.
  add_input(type, "color", "Color", SocketType::COLOR, VLT_SOCKET_OFFSET(VolumeNode, color), &kGrey);
  add_input(type, "density", "Density", SocketType::FLOAT, VLT_SOCKET_OFFSET(VolumeNode, density), &kOne);
}

// Kept apart from volume_inputs so that scatter can register its anisotropy between density and
// the mix weight.
void volume_weight_and_output(NodeType *type) {
  add_input(type, "volume_mix_weight", "VolumeMixWeight", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(VolumeNode, volume_mix_weight), &kZero, kLink | kMixWeight);
  add_output(type, "volume", "Volume", SocketType::CLOSURE);
}

}  // namespace

const NodeType *AbsorptionVolumeNode::node_type = nullptr;

void AbsorptionVolumeNode::define_node_type() {
  NodeType *type = add_shader_type("absorption_volume", node_type_create<AbsorptionVolumeNode>);
  volume_inputs(type);
  volume_weight_and_output(type);
  node_type = type;
}

AbsorptionVolumeNode::AbsorptionVolumeNode(NodeCreation c) : VolumeNode(c, node_type) {
  // Replaces the scatter kind that the VolumeNode constructor has just set.
  closure = CLOSURE_VOLUME_ABSORPTION;
}

void AbsorptionVolumeNode::compile_svm(SVMCompiler &compiler) {
  // Absorption has no direction, so density is its only parameter.
  compile(compiler, input("Density"), nullptr);
}

const NodeType *ScatterVolumeNode::node_type = nullptr;

void ScatterVolumeNode::define_node_type() {
  NodeType *type = add_shader_type("scatter_volume", node_type_create<ScatterVolumeNode>);
  volume_inputs(type);
  // The default of 0 scatters evenly in all directions.
  add_input(type, "anisotropy", "Anisotropy", SocketType::FLOAT,
            VLT_SOCKET_OFFSET(ScatterVolumeNode, anisotropy), &kZero);
  volume_weight_and_output(type);
  node_type = type;
}

ScatterVolumeNode::ScatterVolumeNode(NodeCreation c) : VolumeNode(c, node_type) {
  closure = CLOSURE_VOLUME_SCATTER;
}

void ScatterVolumeNode::compile_svm(SVMCompiler &compiler) {
  // Density stays in the first slot, as in absorption, and anisotropy takes the second.
  compile(compiler, input("Density"), input("Anisotropy"));
}

// Add closure.

const NodeType *AddClosureNode::node_type = nullptr;

void AddClosureNode::define_node_type() {
  NodeType *type = add_shader_type("add_closure", node_type_create<AddClosureNode>);
  closure_input(type, "closure1", "Closure1");
  closure_input(type, "closure2", "Closure2");
  add_output(type, "closure", "Closure", SocketType::CLOSURE);
  node_type = type;
}

AddClosureNode::AddClosureNode(NodeCreation c) : ShaderNode(c, node_type) {
  // Marks the node as one that joins closures rather than making one; its own compile_svm emits
  // nothing.
  special_type = SHADER_SPECIAL_TYPE_COMBINE_CLOSURE;
}

void AddClosureNode::compile_svm(SVMCompiler & /*compiler*/) {
  // The compiler emits the closure tree itself.
}

// Two linked inputs make a real sum and stay. With only Closure1 linked that input is passed on,
// and with only Closure2 linked that one is. With neither, Closure2 is passed while unlinked, and
// the folder discards the node.
void AddClosureNode::fold_constants(const ConstantFolder &folder) {
  ShaderInput *closure1_in = input("Closure1");
  ShaderInput *closure2_in = input("Closure2");
  if (closure1_in->link != nullptr && closure2_in->link != nullptr) {
    return;
  }
  // A lone input replaces the sum; with none the sum is empty.
  folder.bypass_or_discard(closure1_in->link != nullptr ? closure1_in : closure2_in);
}

}  // namespace vlt

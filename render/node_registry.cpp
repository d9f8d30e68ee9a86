/*
 * Fills the node type registry in one pass by running a list of definition functions; Object's,
 * for example, adds its type with its sockets and then sets Object::node_type. The list sits in
 * the initialiser of a function-local static, so the first call does all the work and later ones
 * only pass a test. It has to run before nodes are made, because a constructor such as Object's
 * hands its class's static type pointer to Node, and that pointer is null until the definition has
 * run.
 */
#include "render/node_registry.h"

#include "render/background.h"
#include "render/camera.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_math.h"
#include "render/shader/nodes_texture.h"

namespace vlt {

void register_node_types() {
  // C++ runs this initialiser once even if several threads call at the same time; the others wait
  // until it ends. Nothing in the list may call register_node_types itself, as re-entering the
  // initialiser is undefined behaviour.
  static const bool registered = [] {
    Shader::define_node_type();
    ConvertNode::define_node_types();
    OutputNode::define_node_type();
    ValueNode::define_node_type();
    MathNode::define_node_type();
    MixClosureNode::define_node_type();
    MixClosureWeightNode::define_node_type();
    GeometryNode::define_node_type();
    TextureCoordinateNode::define_node_type();
    DiffuseBsdfNode::define_node_type();
    EmissionNode::define_node_type();
    SetNormalNode::define_node_type();
    BumpNode::define_node_type();
    TranslucentBsdfNode::define_node_type();
    TransparentBsdfNode::define_node_type();
    VelvetBsdfNode::define_node_type();
    GlossyBsdfNode::define_node_type();
    GlassBsdfNode::define_node_type();
    RefractionBsdfNode::define_node_type();
    ToonBsdfNode::define_node_type();
    AnisotropicBsdfNode::define_node_type();
    HairBsdfNode::define_node_type();
    SubsurfaceScatteringNode::define_node_type();
    BackgroundNode::define_node_type();
    HoldoutNode::define_node_type();
    AmbientOcclusionNode::define_node_type();
    AbsorptionVolumeNode::define_node_type();
    ScatterVolumeNode::define_node_type();
    AddClosureNode::define_node_type();
    UVMapNode::define_node_type();
    AttributeNode::define_node_type();
    TangentNode::define_node_type();
    HairInfoNode::define_node_type();
    ParticleInfoNode::define_node_type();
    LightPathNode::define_node_type();
    LightFalloffNode::define_node_type();
    ObjectInfoNode::define_node_type();
    CameraNode::define_node_type();
    FresnelNode::define_node_type();
    LayerWeightNode::define_node_type();
    WireframeNode::define_node_type();
    WavelengthNode::define_node_type();
    BlackbodyNode::define_node_type();
    ColorNode::define_node_type();
    Background::define_node_type();
    Camera::define_node_type();
    Light::define_node_type();
    Film::define_node_type();
    Integrator::define_node_type();
    Mesh::define_node_type();
    Object::define_node_type();
    register_color_node_types();
    register_math_node_types();
    register_texture_node_types();
    // The value carries no result; the static just needs something to be initialised from.
    return true;
  }();
  (void)registered;
}

}  // namespace vlt

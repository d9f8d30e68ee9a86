#ifndef VLT_RENDER_NODES_CLOSURE_H
#define VLT_RENDER_NODES_CLOSURE_H

// Closure nodes beyond diffuse and emission: the other surface scattering
// models, subsurface scattering, background, holdout, ambient occlusion,
// volumes, and the sum of two closures.

#include "render/shader/nodes.h"

namespace vlt {

class TranslucentBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(TranslucentBsdfNode)
};

class TransparentBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(TransparentBsdfNode)
  bool is_transparent_surface() override { return true; }
};

class VelvetBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(VelvetBsdfNode)

  float sigma;
};

// Glossy, glass and refraction: an unlinked roughness of at most 1e-4 turns
// into the sharp kind unless the integrator filters glossy paths; the user's
// distribution is saved to come back to.
class GlossyBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(GlossyBsdfNode)
  void simplify_for_scene(Scene *scene) override;
  bool depends_on_integrator() override;
  ClosureKind closure_type() override { return distribution; }

  float roughness;
  ClosureKind distribution;
  ClosureKind distribution_orig;
};

class GlassBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(GlassBsdfNode)
  void simplify_for_scene(Scene *scene) override;
  bool depends_on_integrator() override;
  ClosureKind closure_type() override { return distribution; }

  float roughness;
  float IOR;
  ClosureKind distribution;
  ClosureKind distribution_orig;
};

class RefractionBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(RefractionBsdfNode)
  void simplify_for_scene(Scene *scene) override;
  bool depends_on_integrator() override;
  ClosureKind closure_type() override { return distribution; }

  float roughness;
  float IOR;
  ClosureKind distribution;
  ClosureKind distribution_orig;
};

class ToonBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(ToonBsdfNode)

  float smooth;
  float size;
  ClosureKind component;
};

class AnisotropicBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(AnisotropicBsdfNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  ClosureKind closure_type() override { return distribution; }

  float3 tangent;
  float roughness;
  float anisotropy;
  float rotation;
  ClosureKind distribution;
};

class HairBsdfNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(HairBsdfNode)
  ClosureKind closure_type() override { return component; }

  ClosureKind component;
  float offset;
  float roughness_u;
  float roughness_v;
  float3 tangent;
};

class SubsurfaceScatteringNode : public BsdfNode {
 public:
  SHADER_NODE_CLASS(SubsurfaceScatteringNode)
  bool is_subsurface_closure() override { return true; }
  bool has_subsurface_bump() override;
  ClosureKind closure_type() override { return falloff; }

  float scale;
  float3 radius;
  float sharpness;
  float texture_blur;
  ClosureKind falloff;
};

class BackgroundNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(BackgroundNode)
  void fold_constants(const ConstantFolder &folder) override;
  ClosureKind closure_type() override { return CLOSURE_BACKGROUND; }

  float3 color;
  float strength;
  float surface_mix_weight;
};

class HoldoutNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(HoldoutNode)
  int feature_group_level() override { return 1; }
  ClosureKind closure_type() override { return CLOSURE_HOLDOUT; }

  float surface_mix_weight;
  float volume_mix_weight;
};

class AmbientOcclusionNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(AmbientOcclusionNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 1; }
  ClosureKind closure_type() override { return CLOSURE_AMBIENT_OCCLUSION; }

  float3 normal_osl;
  float3 color;
  float surface_mix_weight;
};

// Base of the volume closures: one weight entry and one closure entry.
class VolumeNode : public ShaderNode {
 public:
  VolumeNode(NodeCreation c, const NodeType *type);
  ShaderNode *clone() const override { return new VolumeNode(*this); }
  void compile_svm(SVMCompiler &compiler) override;
  // Each parameter is an input of the node, or null.
  void compile(SVMCompiler &compiler, ShaderInput *param1, ShaderInput *param2);
  int feature_group_level() override { return 1; }
  // The volume feature, and the bump feature for a bump copy.
  int feature_flags() override { return bump != SHADER_BUMP_NONE ? 5 : 1; }
  ClosureKind closure_type() override { return closure; }
  bool equals(const ShaderNode & /*other*/) override { return false; }

  float3 color;
  float density;
  float volume_mix_weight;
  ClosureKind closure;
};

class AbsorptionVolumeNode : public VolumeNode {
 public:
  SHADER_NODE_CLASS(AbsorptionVolumeNode)
};

class ScatterVolumeNode : public VolumeNode {
 public:
  SHADER_NODE_CLASS(ScatterVolumeNode)

  float anisotropy;
};

class AddClosureNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(AddClosureNode)
  void fold_constants(const ConstantFolder &folder) override;
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_CLOSURE_H

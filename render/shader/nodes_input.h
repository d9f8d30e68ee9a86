/*
 * Declares ShaderNode subclasses whose data members hold input values and whose overrides tell the
 * shader graph what a node needs. The request_attributes overrides add the mesh data a node reads,
 * varies_spatially returns true where the result depends on the shading point, and
 * feature_group_level and feature_flags report the features required. Where a class leaves one of
 * these out, the ShaderNode answer applies, so an omission carries meaning just as an override
 * does.
 */
#ifndef VLT_RENDER_NODES_INPUT_H
#define VLT_RENDER_NODES_INPUT_H

// Input nodes beyond geometry and texture coordinates: named UV sets, mesh
// attributes, tangents, hair and particle values, the light path, object and
// camera state, view-angle weights, wireframe, colours of a wavelength or a
// temperature, and colour constants.

#include "render/shader/nodes.h"

namespace vlt {

class UVMapNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(UVMapNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 1; }

  ustring attribute;
  bool from_dupli;
};

// Unlike UVMapNode, this class does not override feature_group_level, so the level from ShaderNode
// applies.
class AttributeNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(AttributeNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }

  ustring attribute;
};

class TangentNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(TangentNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 3; }

  enum DirectionType { DIRECTION_RADIAL = 0, DIRECTION_UV_MAP = 1 };

  // Kept as int although its values are DirectionType, because an ENUM socket writes a plain int,
  // as it does for VectorMathNode::type.
  int direction_type;
  int axis;
  ustring attribute;
  float3 normal_osl;
};

// The two flag values overlap: 6 is 2 | 4, so a bump copy still asks for everything the ordinary
// node asks for.
class HairInfoNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(HairInfoNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 1; }
  // The hair feature, and the bump feature for a bump copy.
  int feature_flags() override { return bump != SHADER_BUMP_NONE ? 6 : 2; }
};

// Leaves varies_spatially to the base class, as the light path and object nodes do, while still
// adding its own attribute requests.
class ParticleInfoNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(ParticleInfoNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  int feature_group_level() override { return 1; }
};

class LightPathNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(LightPathNode)
  int feature_group_level() override { return 1; }
};

class LightFalloffNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(LightFalloffNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 2; }

  float strength;
  float smooth;
};

class ObjectInfoNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(ObjectInfoNode)
  int feature_group_level() override { return 1; }
};

class CameraNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(CameraNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 2; }
};

class FresnelNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(FresnelNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 1; }

  float3 normal;
  float IOR;
};

class LayerWeightNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(LayerWeightNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 1; }

  float3 normal;
  float blend;
};

class WireframeNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(WireframeNode)
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 3; }

  float size;
  bool use_pixel_size;
};

class WavelengthNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(WavelengthNode)
  int feature_group_level() override { return 3; }

  float wavelength;
};

// Overrides fold_constants, which WavelengthNode does not, although both take a single float.
class BlackbodyNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(BlackbodyNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float temperature;
};

// Overrides only fold_constants; spatial variation and feature level both come from ShaderNode.
class ColorNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(ColorNode)
  void fold_constants(const ConstantFolder &folder) override;

  float3 value;
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_INPUT_H

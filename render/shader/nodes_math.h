#ifndef VLT_RENDER_NODES_MATH_H
#define VLT_RENDER_NODES_MATH_H

// Vector nodes: vector math, the normal node, vector transforms and normal
// maps. The scalar math node lives with the first node classes.

#include "render/shader/nodes.h"

namespace vlt {

void register_math_node_types();

class VectorMathNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(VectorMathNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 1; }

  float3 vector1;
  float3 vector2;
  int type;
};

class NormalNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(NormalNode)
  int feature_group_level() override { return 2; }

  float3 direction;
  float3 normal;
};

class VectorTransformNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(VectorTransformNode)
  int feature_group_level() override { return 3; }

  int type;
  int convert_from;
  int convert_to;
  float3 vector;
};

class NormalMapNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(NormalMapNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  int feature_group_level() override { return 3; }

  int space;
  ustring attribute;
  float strength;
  float3 color;
  float3 normal_osl;
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_MATH_H

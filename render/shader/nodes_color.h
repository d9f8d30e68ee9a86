/*
 * Declares the shader graph nodes that alter, blend, build or split colours and vectors. Each node
 * holds its unlinked input values in public members, and most override fold_constants so that a
 * node with known inputs can be replaced before it is compiled. The two curves nodes share their
 * data and their compile and folding helpers through CurvesNode. The ramp node instead keeps its
 * table in two parallel arrays that must agree in size.
 */
#ifndef VLT_RENDER_NODES_COLOR_H
#define VLT_RENDER_NODES_COLOR_H

// Colour nodes: luminance, inversion, the mix blends, combining and
// separating components, gamma, brightness/contrast, HSV adjustment, and
// the table-driven curves and ramp.

#include "render/shader/nodes.h"
#include "util/array.h"

namespace vlt {

void register_color_node_types();

class RGBToBWNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(RGBToBWNode)
  void fold_constants(const ConstantFolder &folder) override;

  float3 color;
};

class InvertNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(InvertNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float fac;
  float3 color;
};

class MixNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(MixNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  int type;
  bool use_clamp;
  float3 color1;
  float3 color2;
  float fac;
};

class CombineRGBNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(CombineRGBNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float r, g, b;
};

class CombineHSVNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(CombineHSVNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float h, s, v;
};

class CombineXYZNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(CombineXYZNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float x, y, z;
};

class GammaNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(GammaNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 1; }

  float3 color;
  float gamma;
};

class BrightContrastNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(BrightContrastNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 1; }

  float3 color;
  float bright;
  float contrast;
};

class SeparateRGBNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(SeparateRGBNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float3 color;
};

class SeparateHSVNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(SeparateHSVNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float3 color;
};

class SeparateXYZNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(SeparateXYZNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 3; }

  float3 vector;
};

// Overrides neither fold_constants nor feature_group_level, so the ShaderNode behaviour applies to
// both.
class HSVNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(HSVNode)

  float hue;
  float saturation;
  float value;
  float fac;
  float3 color;
};

// Base of the two curves nodes; not registered itself.
class CurvesNode : public ShaderNode {
 public:
  // The derived class passes its own node type up, because this base does not use
  // SHADER_NODE_CLASS.
  CurvesNode(NodeCreation c, const NodeType *type);
  int feature_group_level() override { return 3; }

  // Each entry is a float3, so one table serves all three channels.
  array<float3> curves;
  float min_x;
  float max_x;
  float fac;
  float3 value;

 protected:
  // Derived nodes pass their own type code and sockets, which keeps the shared step independent of
  // the socket names of either node.
  void compile(SVMCompiler &compiler, int type, ShaderInput *value_in, ShaderOutput *value_out);
  // A helper and not an override of fold_constants, despite the similar name. The derived
  // overrides know which socket holds their value and can pass it here.
  void constant_fold(const ConstantFolder &folder, ShaderInput *value_in);
};

class RGBCurvesNode : public CurvesNode {
 public:
  SHADER_NODE_CLASS(RGBCurvesNode)
  void fold_constants(const ConstantFolder &folder) override;
};

class VectorCurvesNode : public CurvesNode {
 public:
  SHADER_NODE_CLASS(VectorCurvesNode)
  void fold_constants(const ConstantFolder &folder) override;
};

class RGBRampNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(RGBRampNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 1; }

  array<float3> ramp;
  // Parallel to ramp: the alpha at an index belongs to the colour at the same index, so both must
  // be resized together.
  array<float> ramp_alpha;
  float fac;
  bool interpolate;

 private:
  // True when every colour has an alpha and there is at least one entry. With 256 colours and 256
  // alphas it holds; with 256 and 255, or with both empty, it does not. After it holds, an index
  // valid in one array is valid in the other.
  bool has_table() const { return !ramp.empty() && ramp.size() == ramp_alpha.size(); }
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_COLOR_H

#ifndef VLT_RENDER_NODES_H
#define VLT_RENDER_NODES_H

// The shader node library.

#include "render/node_registry.h"
#include "render/shader/graph.h"
#include "util/transform.h"

namespace vlt {

// Logs once per process, the first time a BSDF node of a kind whose lobes
// the kernel does not make yet is compiled (the render would show it black).
// Returns whether this call logged.
bool log_unbuilt_bsdf_kind(ClosureKind kind);

#define SHADER_NODE_CLASS(type)                                             \
  explicit type(NodeCreation c);                                            \
  static const NodeType *node_type;                                         \
  static void define_node_type();                                           \
  ShaderNode *clone() const override { return new type(*this); }           \
  void compile_svm(SVMCompiler &compiler) override;

class OutputNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(OutputNode)
  bool equals(const ShaderNode & /*other*/) override { return false; }

  float displacement;
  float3 normal;
};

class ConvertNode : public ShaderNode {
 public:
  ConvertNode(NodeCreation c, SocketType::Type from, SocketType::Type to, bool autoconvert = false);
  // The whole family of conversion types, "convert_<from>_to_<to>".
  static void define_node_types();
  ShaderNode *clone() const override { return new ConvertNode(*this); }
  void compile_svm(SVMCompiler &compiler) override;
  void fold_constants(const ConstantFolder &folder) override;

  SocketType::Type from, to;
  // One value read as the from type.
  union {
    float value_float;
    int value_int;
    float3 value_color;
    float3 value_vector;
    float3 value_point;
    float3 value_normal;
  };
  ustring value_string;

  // By SocketType::Type number; null for pairs that have no converter.
  static const NodeType *node_types[SocketType::NUM_TYPES][SocketType::NUM_TYPES];

 private:
  static Node *create(const NodeType *type);
};

class ValueNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(ValueNode)
  void fold_constants(const ConstantFolder &folder) override;

  float value;
};

class MathNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(MathNode)
  void fold_constants(const ConstantFolder &folder) override;
  int feature_group_level() override { return 1; }

  float value1;
  float value2;
  int type;
  bool use_clamp;
};

class MixClosureNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(MixClosureNode)
  void fold_constants(const ConstantFolder &folder) override;

  float fac;
};

class MixClosureWeightNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(MixClosureWeightNode)

  float weight;
  float fac;
};

class GeometryNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(GeometryNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }

  float3 normal_osl;
};

class TextureCoordinateNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(TextureCoordinateNode)
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  bool depends_on_object() override { return use_transform; }

  float3 normal_osl;
  bool from_dupli;
  bool use_transform;
  Transform ob_tfm;
};

// The weight entry of a closure from its "Color" input.
void compile_closure_weight(SVMCompiler &compiler, ShaderInput *color_in, float3 color);

// Base of the surface scattering nodes: one weight entry and one two-entry
// closure node.
class BsdfNode : public ShaderNode {
 public:
  BsdfNode(NodeCreation c, const NodeType *type);
  ShaderNode *clone() const override { return new BsdfNode(*this); }
  void compile_svm(SVMCompiler &compiler) override;
  // Each parameter is an input of the node, or null.
  void compile(SVMCompiler &compiler, ShaderInput *param1, ShaderInput *param2,
               ShaderInput *param3 = nullptr, ShaderInput *param4 = nullptr);
  bool varies_spatially() override { return true; }
  ClosureKind closure_type() override { return closure; }
  bool equals(const ShaderNode & /*other*/) override { return false; }
  // "Color", "Normal" (when with_normal) and "SurfaceMixWeight".
  static void add_base_inputs(NodeType *type, bool with_normal);

  float3 color;
  float3 normal;
  float surface_mix_weight;
  ClosureKind closure;
};

class DiffuseBsdfNode : public BsdfNode {
 public:
  explicit DiffuseBsdfNode(NodeCreation c);
  static const NodeType *node_type;
  static void define_node_type();
  ShaderNode *clone() const override { return new DiffuseBsdfNode(*this); }
  void compile_svm(SVMCompiler &compiler) override;

  float roughness;
};

// Emission and background closures: the weight from "Color" and "Strength",
// then closure_node; and their folding, which drops the closure when either
// is an unlinked zero.
void compile_emission_closure(SVMCompiler &compiler, ShaderNode *node, float3 color,
                              float strength, SVMNodeType closure_node);
void fold_emission_closure(const ConstantFolder &folder, ShaderNode *node, float3 color,
                           float strength);

class EmissionNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(EmissionNode)
  void fold_constants(const ConstantFolder &folder) override;
  bool emits_light() override { return true; }
  ClosureKind closure_type() override { return CLOSURE_EMISSION; }

  float3 color;
  float strength;
  float surface_mix_weight;
};

class SetNormalNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(SetNormalNode)

  float3 direction;
};

class BumpNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(BumpNode)
  void fold_constants(const ConstantFolder &folder) override;
  bool varies_spatially() override { return true; }
  // The bump feature.
  int feature_flags() override { return 4; }

  bool invert;
  bool use_object_space;
  float height;
  float sample_center;
  float sample_x;
  float sample_y;
  float3 normal;
  float strength;
  float distance;
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_H

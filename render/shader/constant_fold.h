#ifndef VLT_RENDER_CONSTANT_FOLD_H
#define VLT_RENDER_CONSTANT_FOLD_H

// The operations by which a node folds one of its outputs: replace it by a
// constant, route its consumers to another output, or drop a closure.

#include "render/shader/graph.h"

namespace vlt {

class ConstantFolder {
 public:
  ConstantFolder(ShaderGraph *graph, ShaderNode *node, ShaderOutput *output)
      : graph(graph), node(node), output(output) {}

  bool all_inputs_constant() const;

  // The consumers take the value as their own and lose the link.
  void make_constant(float value) const;
  void make_constant(float3 value) const;
  // With clamp, to [0, 1]; a value that is not a number becomes 0.
  void make_constant_clamp(float value, bool clamp) const;
  void make_constant_clamp(float3 value, bool clamp) const;
  // 0 or (0, 0, 0) by the output's type; nothing for other types.
  void make_zero() const;

  void bypass(ShaderOutput *new_output) const;
  // For closure outputs.
  void discard() const;
  void bypass_or_discard(ShaderInput *input) const;
  // Replaces the output by the input's value or source; false when the
  // types differ, or when a linked input would have to be clamped.
  bool try_bypass_or_make_constant(ShaderInput *input, bool clamp = false) const;

  // Unlinked and 0 (all three components for a float3).
  bool is_zero(ShaderInput *input) const;
  bool is_one(ShaderInput *input) const;

  // Partial folds of nodes with some input linked.
  void fold_mix(MixType type, bool clamp) const;
  void fold_math(MathType type, bool clamp) const;
  void fold_vector_math(VectorMathType type) const;

  ShaderGraph *const graph;
  ShaderNode *const node;
  ShaderOutput *const output;
};

}  // namespace vlt

#endif  // VLT_RENDER_CONSTANT_FOLD_H

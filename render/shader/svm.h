#ifndef VLT_RENDER_SVM_H
#define VLT_RENDER_SVM_H

// The node program compiler: each shader becomes a few short programs of
// 16-byte entries in the scene's shared "__svm_nodes" array, run by the
// kernel's stack machine.

#include <cstring>
#include <string>

#include "render/attribute.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "util/logging.h"

namespace vlt {

class ImageManager;

// The 32-bit pattern of a float, for entry operands.
inline int svm_float_bits(float f) {
  int bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// Counts and times of one shader's compilation, for the log.
struct SVMCompileSummary {
  int num_svm_nodes = 0;
  int peak_stack_usage = 0;
  double time_finalize = 0.0;
  double time_finalize_bump = 0.0;
  double time_generate_surface = 0.0;
  double time_generate_bump = 0.0;
  double time_generate_volume = 0.0;
  double time_generate_displacement = 0.0;
  double time_total = 0.0;

  std::string report() const;
};

// The nodes emitted so far for one program root.
struct SVMCompilerState {
  explicit SVMCompilerState(ShaderGraph *graph);

  ShaderNodeSet nodes_done;
  ShaderNodeSet closure_done;
  // By node id, for the readiness tests.
  vector<bool> done_flags;
};

class SVMCompiler {
 public:
  SVMCompiler(ShaderManager *shader_manager, ImageManager *image_manager);

  // Appends shader's programs to global_svm_nodes and points jump entry
  // index at them.
  void compile(Scene *scene, Shader *shader, vector<int4> &global_svm_nodes, int index,
               SVMCompileSummary *summary = nullptr);

  // The node classes' interface.
  int stack_size(SocketType::Type type);
  int stack_find_offset(int size);
  int stack_find_offset(SocketType::Type type) { return stack_find_offset(stack_size(type)); }
  void stack_clear_offset(SocketType::Type type, int offset);
  int stack_assign(ShaderInput *input);
  int stack_assign(ShaderOutput *output);
  int stack_assign_if_linked(ShaderInput *input);
  int stack_assign_if_linked(ShaderOutput *output);
  // output shares the slots of what feeds input.
  void stack_link(ShaderInput *input, ShaderOutput *output);

  void add_node(int a = 0, int b = 0, int c = 0, int d = 0);
  void add_node(int type, float3 f);
  void add_node(float4 f);
  // Four 8-bit lanes; a larger operand would spill into the next lane.
  uint encode_uchar4(uint x, uint y = 0, uint z = 0, uint w = 0) {
    CHECK_LE(x, 255u);
    CHECK_LE(y, 255u);
    CHECK_LE(z, 255u);
    CHECK_LE(w, 255u);
    return x | (y << 8) | (z << 16) | (w << 24);
  }

  int attribute(ustring name);
  int attribute(AttributeStandard std);

  ImageManager *image_manager;
  ShaderManager *shader_manager;
  // The shader being compiled is the scene's default background.
  bool background = false;

  ShaderProgramType current_type = PROGRAM_SURFACE;
  Shader *current_shader = nullptr;
  ShaderGraph *current_graph = nullptr;
  // Slot of the mix weight of the closure being emitted.
  int mix_weight_offset = SVM_STACK_UNUSED;

 private:
  void compile_type(Shader *shader, ShaderGraph *graph, ShaderProgramType type);

  void find_dependencies(ShaderNodeSet &dependencies, const ShaderNodeSet &done,
                         ShaderInput *input, ShaderNode *skip_node = nullptr);
  bool is_skipped(ShaderInput *input);
  void generate_node(ShaderNode *node, ShaderNodeSet &done);
  void generate_closure_node(ShaderNode *node, SVMCompilerState *state);
  void generate_nodes(const ShaderNodeSet &nodes, SVMCompilerState *state);
  void generate_shared_nodes(ShaderNode *root, ShaderNode *node, const ShaderNodeSet &shared,
                             SVMCompilerState *state);
  void generate_closure_tree(ShaderNode *root, ShaderNode *node, SVMCompilerState *state);
  void release_consumed_outputs(ShaderNode *node, const ShaderNodeSet &done);
  void release_constants(ShaderNode *node);

  vector<int4> svm_nodes;
  int stack_users[SVM_STACK_SIZE];
  int peak_stack_use = 0;
  bool compile_failed = false;
};

}  // namespace vlt

#endif  // VLT_RENDER_SVM_H

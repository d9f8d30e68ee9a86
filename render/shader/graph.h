#ifndef VLT_RENDER_GRAPH_H
#define VLT_RENDER_GRAPH_H

// Shader graphs: nodes with linkable sockets, the links between them, and
// the passes that prepare a graph for the node program compiler.

#include <map>
#include <set>
#include <string>

#include "util/node.h"
#include "util/vector.h"

namespace vlt {
#include "kernel/svm/svm_types.h"
}

namespace vlt {

class AttributeRequestSet;
class ConstantFolder;
class OSLCompiler;
class OutputNode;
class Scene;
class Shader;
class ShaderGraph;
class ShaderNode;
class ShaderOutput;
class SVMCompiler;

// The scene's glossy filter width, read by the roughness simplification;
// defined with the integrator, so the shader files need no scene header.
float scene_filter_glossy(const Scene *scene);

// The node's role in the graph passes.
enum ShaderNodeSpecialType {
  SHADER_SPECIAL_TYPE_NONE = 0,
  SHADER_SPECIAL_TYPE_PROXY = 1,
  SHADER_SPECIAL_TYPE_AUTOCONVERT = 2,
  SHADER_SPECIAL_TYPE_GEOMETRY = 3,
  SHADER_SPECIAL_TYPE_SCRIPT = 4,
  SHADER_SPECIAL_TYPE_IMAGE_SLOT = 5,
  SHADER_SPECIAL_TYPE_CLOSURE = 6,
  SHADER_SPECIAL_TYPE_COMBINE_CLOSURE = 7,
  SHADER_SPECIAL_TYPE_OUTPUT = 8,
  SHADER_SPECIAL_TYPE_BUMP = 9,
};

// Which bump sample a node computes.
enum ShaderBump {
  SHADER_BUMP_NONE = 0,
  SHADER_BUMP_CENTER = 1,
  SHADER_BUMP_DX = 2,
  SHADER_BUMP_DY = 3,
};

// The back end of script shaders. Nothing here builds scripts: the node
// classes' script emission is never called.
class OSLCompiler {};

class ShaderInput {
 public:
  ShaderInput(const SocketType &socket_type, ShaderNode *parent)
      : socket_type(socket_type), parent(parent) {}

  ustring name() const { return socket_type.ui_name; }
  int flags() const { return socket_type.flags; }
  SocketType::Type type() const { return socket_type.type; }

  // The unlinked value: the node member that the socket addresses.
  void set(float f);
  void set(float3 f);
  void set(int i);

  const SocketType &socket_type;
  ShaderNode *parent;
  ShaderOutput *link = nullptr;
  int stack_offset = SVM_STACK_UNUSED;
};

class ShaderOutput {
 public:
  ShaderOutput(const SocketType &socket_type, ShaderNode *parent)
      : socket_type(socket_type), parent(parent) {}

  ustring name() const { return socket_type.ui_name; }
  SocketType::Type type() const { return socket_type.type; }

  const SocketType &socket_type;
  ShaderNode *parent;
  // In the order the connections were made.
  vector<ShaderInput *> links;
  int stack_offset = SVM_STACK_UNUSED;
};

class ShaderNode : public Node {
 public:
  ShaderNode(NodeCreation c, const NodeType *type);
  // Deletes the socket objects.
  virtual ~ShaderNode();

  // One socket object per linkable input and per output of the type.
  void create_inputs_outputs(const NodeType *type);

  // First socket whose UI name is the text; null when there is none.
  ShaderInput *input(const char *name);
  ShaderOutput *output(const char *name);
  ShaderInput *input(ustring name);
  ShaderOutput *output(ustring name);

  // A heap copy by the class's copy constructor. It shares the original's
  // socket objects until the caller rebuilds them (ShaderGraph does).
  virtual ShaderNode *clone() const = 0;
  // Adds the mesh attributes the node reads.
  virtual void request_attributes(Shader *shader, AttributeRequestSet *attributes);
  virtual void compile_osl(OSLCompiler &compiler) {}
  virtual void compile_svm(SVMCompiler &compiler) = 0;
  virtual void fold_constants(const ConstantFolder &folder) {}
  virtual void simplify_for_scene(Scene *scene) {}
  virtual bool emits_light() { return false; }
  virtual bool is_transparent_surface() { return false; }
  virtual bool is_subsurface_closure() { return false; }
  virtual bool has_subsurface_bump() { return false; }
  virtual bool varies_spatially() { return false; }
  virtual bool depends_on_object() { return false; }
  virtual bool depends_on_integrator() { return false; }
  virtual int feature_group_level() { return 0; }
  virtual int feature_flags();
  virtual ClosureKind closure_type() { return CLOSURE_NONE; }
  // Whether the graph may merge this node into other.
  virtual bool equals(const ShaderNode &other);

  vector<ShaderInput *> inputs;
  vector<ShaderOutput *> outputs;
  // Number in its graph; -1 until added.
  int id = -1;
  ShaderBump bump = SHADER_BUMP_NONE;
  ShaderNodeSpecialType special_type = SHADER_SPECIAL_TYPE_NONE;

 protected:
  ShaderNode(const ShaderNode &other) = default;
};

// Node sets and maps ordered by node id, so every pass that walks them is
// deterministic.
struct ShaderNodeIDComparator {
  bool operator()(const ShaderNode *a, const ShaderNode *b) const { return a->id < b->id; }
};
typedef std::set<ShaderNode *, ShaderNodeIDComparator> ShaderNodeSet;
typedef std::map<ShaderNode *, ShaderNode *, ShaderNodeIDComparator> ShaderNodeMap;

class ShaderGraph {
 public:
  // With its output node, id 0.
  ShaderGraph();
  ~ShaderGraph();
  ShaderGraph(const ShaderGraph &) = delete;
  ShaderGraph &operator=(const ShaderGraph &) = delete;

  // Takes ownership and numbers the node.
  template<typename T> T *add(T *node) {
    add_node(node);
    return node;
  }
  // create_node and add in one.
  template<typename T, typename... Args> T *create_node(Args &&...args) {
    return add(vlt::create_node<T>(std::forward<Args>(args)...));
  }

  OutputNode *output();

  // Links from to to, through a conversion node when the types differ.
  // Refused with one line on stderr when to is linked already or the types
  // cannot be converted.
  void connect(ShaderOutput *from, ShaderInput *to);
  void disconnect(ShaderOutput *from);
  void disconnect(ShaderInput *to);
  // Moves the consumers of from to to (none when to is null) and unlinks
  // the node's own inputs.
  void relink(ShaderNode *node, ShaderOutput *from, ShaderOutput *to);

  // A deep copy with its own output node.
  ShaderGraph *copy();
  void remove_pass_through_nodes();
  void finalize(Scene *scene, bool do_bump = false, bool do_osl = false, bool do_simplify = false,
                bool bump_in_object_space = false);
  // Closures the graph can produce, for the device's closure budget.
  int count_closures();
  void dump_graph(const char *filename);

  // Every node upstream of input, added to the set.
  void find_dependencies(ShaderNodeSet &dependencies, ShaderInput *input);

  vector<ShaderNode *> nodes;
  uint64_t num_node_ids = 0;
  bool finalized = false;

 private:
  void add_node(ShaderNode *node);
  void copy_nodes(ShaderNodeSet &nodes, ShaderNodeMap &nnodemap);
  void delete_nodes(const std::set<ShaderNode *> &removed);

  void link_default_inputs(bool do_osl);
  void clean(Scene *scene);
  void constant_fold();
  void simplify_settings(Scene *scene);
  void deduplicate_nodes();
  void break_loops(ShaderNode *node, vector<bool> &visited, vector<bool> &on_stack);
  void refine_bump_nodes();
  void build_displacement_bump(bool use_object_space);
  void insert_closure_weights(ShaderNode *node, ShaderOutput *weight_out, bool volume);
};

}  // namespace vlt

#endif  // VLT_RENDER_GRAPH_H

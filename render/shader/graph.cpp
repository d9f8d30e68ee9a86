#include "render/shader/graph.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "render/attribute.h"
#include "render/shader.h"
#include "render/shader/constant_fold.h"
#include "render/shader/nodes.h"
#include "render/shader/svm_math.h"
#include "util/logging.h"

namespace vlt {

namespace {

const char *text(ustring s) { return s.empty() ? "" : s.c_str(); }

bool has_linked_input(const ShaderNode *node) {
  for (const ShaderInput *input : node->inputs) {
    if (input->link != nullptr) {
      return true;
    }
  }
  return false;
}

// A node is ready once every node that feeds it is done.
bool inputs_done(const ShaderNode *node, const std::set<ShaderNode *> &done) {
  for (const ShaderInput *input : node->inputs) {
    if (input->link != nullptr && done.count(input->link->parent) == 0) {
      return false;
    }
  }
  return true;
}

// Queues the consumers of node's outputs that have become ready.
void schedule_consumers(ShaderNode *node, std::deque<ShaderNode *> &queue,
                        std::set<ShaderNode *> &scheduled, const std::set<ShaderNode *> &done,
                        bool *has_output_links = nullptr) {
  for (ShaderOutput *output : node->outputs) {
    for (ShaderInput *input : output->links) {
      if (has_output_links != nullptr) {
        *has_output_links = true;
      }
      ShaderNode *to = input->parent;
      if (scheduled.count(to) == 0 && inputs_done(to, done)) {
        queue.push_back(to);
        scheduled.insert(to);
      }
    }
  }
}

}  // namespace

void ShaderInput::set(float f) { parent->set(socket_type, f); }
void ShaderInput::set(float3 f) { parent->set(socket_type, f); }
void ShaderInput::set(int i) { parent->set(socket_type, i); }

ShaderNode::ShaderNode(NodeCreation c, const NodeType *type) : Node(c, type) {
  create_inputs_outputs(type);
}

ShaderNode::~ShaderNode() {
  for (ShaderInput *input : inputs) {
    delete input;
  }
  for (ShaderOutput *output : outputs) {
    delete output;
  }
}

void ShaderNode::create_inputs_outputs(const NodeType *type) {
  for (const SocketType &socket : type->inputs) {
    if (socket.flags & SocketType::LINKABLE) {
      inputs.push_back(new ShaderInput(socket, this));
    }
  }
  for (const SocketType &socket : type->outputs) {
    outputs.push_back(new ShaderOutput(socket, this));
  }
}

ShaderInput *ShaderNode::input(const char *name) {
  const char *wanted = name != nullptr ? name : "";
  for (ShaderInput *socket : inputs) {
    if (std::strcmp(text(socket->name()), wanted) == 0) {
      return socket;
    }
  }
  return nullptr;
}

ShaderOutput *ShaderNode::output(const char *name) {
  const char *wanted = name != nullptr ? name : "";
  for (ShaderOutput *socket : outputs) {
    if (std::strcmp(text(socket->name()), wanted) == 0) {
      return socket;
    }
  }
  return nullptr;
}

ShaderInput *ShaderNode::input(ustring name) {
  for (ShaderInput *socket : inputs) {
    if (socket->name() == name) {
      return socket;
    }
  }
  return nullptr;
}

ShaderOutput *ShaderNode::output(ustring name) {
  for (ShaderOutput *socket : outputs) {
    if (socket->name() == name) {
      return socket;
    }
  }
  return nullptr;
}

void ShaderNode::request_attributes(Shader *shader, AttributeRequestSet *attributes) {
  for (ShaderInput *input : inputs) {
    if (input->link != nullptr) {
      continue;
    }
    if (input->flags() & SocketType::DEFAULT_GENERATED) {
      if (shader->has_surface) {
        attributes->add_standard(ATTR_STD_GENERATED);
      }
      if (shader->has_volume) {
        attributes->add_standard(ATTR_STD_GENERATED_TRANSFORM);
      }
    }
    else if ((input->flags() & SocketType::DEFAULT_UV) && shader->has_surface) {
      attributes->add_standard(ATTR_STD_UV);
    }
  }
}

int ShaderNode::feature_flags() { return bump != SHADER_BUMP_NONE ? 4 : 0; }

bool ShaderNode::equals(const ShaderNode &other) {
  if (type != other.type || bump != other.bump) {
    return false;
  }
  for (const SocketType &socket : type->inputs) {
    if (!(socket.flags & SocketType::LINKABLE) && !equals_value(other, socket)) {
      return false;
    }
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    const ShaderInput *a = inputs[i];
    const ShaderInput *b = other.inputs[i];
    if (a->link == nullptr && b->link == nullptr) {
      if (!equals_value(other, a->socket_type)) {
        return false;
      }
    }
    else if (a->link != b->link) {
      // Linked to different outputs, or only one of them linked.
      return false;
    }
  }
  return true;
}

ShaderGraph::ShaderGraph() { create_node<OutputNode>(); }

ShaderGraph::~ShaderGraph() {
  for (ShaderNode *node : nodes) {
    delete node;
  }
}

void ShaderGraph::add_node(ShaderNode *node) {
  node->id = int(num_node_ids++);
  nodes.push_back(node);
}

OutputNode *ShaderGraph::output() { return static_cast<OutputNode *>(nodes.front()); }

void ShaderGraph::connect(ShaderOutput *from, ShaderInput *to) {
  for (;;) {
    if (to->link != nullptr) {
      fprintf(stderr, "Veltra shader graph connect: input already connected.\n");
      return;
    }
    if (from->type() == to->type()) {
      to->link = from;
      from->links.push_back(to);
      return;
    }
    if (from->type() == SocketType::CLOSURE || to->type() == SocketType::CLOSURE) {
      fprintf(stderr,
              "Veltra shader graph connect: can only connect closure to closure (%s.%s to %s.%s).\n",
              text(from->parent->name), text(from->name()), text(to->parent->name),
              text(to->name()));
      return;
    }
    // A pair without a conversion node type (a float into a boolean, say)
    // would leave the input reading a converter that writes nothing.
    if (ConvertNode::node_types[from->type()][to->type()] == nullptr) {
      fprintf(stderr, "Veltra shader graph connect: cannot convert %s to %s (%s.%s to %s.%s).\n",
              text(SocketType::type_name(from->type())), text(SocketType::type_name(to->type())),
              text(from->parent->name), text(from->name()), text(to->parent->name),
              text(to->name()));
      return;
    }
    ConvertNode *convert = create_node<ConvertNode>(from->type(), to->type(), true);
    connect(from, convert->inputs[0]);
    from = convert->outputs[0];
  }
}

void ShaderGraph::disconnect(ShaderOutput *from) {
  for (ShaderInput *input : from->links) {
    input->link = nullptr;
  }
  from->links.clear();
}

void ShaderGraph::disconnect(ShaderInput *to) {
  ShaderOutput *from = to->link;
  if (from == nullptr) {
    return;
  }
  vector<ShaderInput *> &links = from->links;
  for (size_t i = 0; i < links.size();) {
    if (links[i] == to) {
      links.erase(links.begin() + i);
    }
    else {
      i++;
    }
  }
  to->link = nullptr;
}

void ShaderGraph::relink(ShaderNode *node, ShaderOutput *from, ShaderOutput *to) {
  const vector<ShaderInput *> outputs = from->links;
  for (ShaderInput *input : node->inputs) {
    if (input->link != nullptr) {
      disconnect(input);
    }
  }
  for (ShaderInput *input : outputs) {
    disconnect(input);
    if (to != nullptr) {
      connect(to, input);
    }
  }
}

void ShaderGraph::find_dependencies(ShaderNodeSet &dependencies, ShaderInput *input) {
  if (input->link == nullptr) {
    return;
  }
  ShaderNode *node = input->link->parent;
  if (dependencies.count(node) != 0) {
    return;
  }
  for (ShaderInput *in : node->inputs) {
    find_dependencies(dependencies, in);
  }
  dependencies.insert(node);
}

void ShaderGraph::copy_nodes(ShaderNodeSet &nodes_, ShaderNodeMap &nnodemap) {
  for (ShaderNode *node : nodes_) {
    ShaderNode *nnode = node->clone();
    nnodemap[node] = nnode;
    // The copy still points at the original's sockets.
    nnode->inputs.clear();
    nnode->outputs.clear();
    nnode->create_inputs_outputs(nnode->type);
  }
  for (ShaderNode *node : nodes_) {
    for (ShaderInput *input : node->inputs) {
      if (input->link == nullptr) {
        continue;
      }
      ShaderOutput *output = input->link;
      ShaderNode *nfrom = nnodemap[output->parent];
      ShaderNode *nto = nnodemap[node];
      connect(nfrom->output(text(output->name())), nto->input(text(input->name())));
    }
  }
}

ShaderGraph *ShaderGraph::copy() {
  ShaderGraph *newgraph = new ShaderGraph();
  ShaderNodeSet nodes_all(nodes.begin(), nodes.end());
  ShaderNodeMap nodes_copy;
  copy_nodes(nodes_all, nodes_copy);
  // The copy of this graph's output node takes the place of the new one;
  // the counter is not reset, so the copies are numbered from 1.
  delete newgraph->nodes.front();
  newgraph->nodes.clear();
  for (ShaderNode *node : nodes) {
    newgraph->add(nodes_copy[node]);
  }
  return newgraph;
}

void ShaderGraph::delete_nodes(const std::set<ShaderNode *> &removed) {
  vector<ShaderNode *> kept;
  for (ShaderNode *node : nodes) {
    if (removed.count(node) != 0) {
      delete node;
    }
    else {
      kept.push_back(node);
    }
  }
  nodes.swap(kept);
}

void ShaderGraph::remove_pass_through_nodes() {
  std::set<ShaderNode *> removed;
  for (ShaderNode *node : nodes) {
    if (node->special_type != SHADER_SPECIAL_TYPE_PROXY) {
      continue;
    }
    ShaderInput *input = node->inputs[0];
    ShaderOutput *output = node->outputs[0];
    if (input->link != nullptr) {
      relink(node, output, input->link);
    }
    else {
      const vector<ShaderInput *> links = output->links;
      for (ShaderInput *to : links) {
        ShaderNode *to_node = to->parent;
        if (to_node->special_type == SHADER_SPECIAL_TYPE_AUTOCONVERT) {
          // Inputs that take a default link get it later instead.
          bool all_links_removed = true;
          const vector<ShaderInput *> autolinks = to_node->outputs[0]->links;
          for (ShaderInput *autoin : autolinks) {
            if (autoin->flags() & SocketType::DEFAULT_LINK_MASK) {
              disconnect(autoin);
            }
            else {
              all_links_removed = false;
            }
          }
          if (all_links_removed) {
            removed.insert(to_node);
          }
        }
        disconnect(to);
        to_node->copy_value(to->socket_type, *node, input->socket_type);
      }
    }
    removed.insert(node);
  }
  if (!removed.empty()) {
    delete_nodes(removed);
  }
}

void ShaderGraph::finalize(Scene *scene, bool do_bump, bool do_osl, bool do_simplify,
                           bool bump_in_object_space) {
  if (!finalized) {
    link_default_inputs(do_osl);
    clean(scene);
    refine_bump_nodes();
    if (do_bump) {
      build_displacement_bump(bump_in_object_space);
    }
    ShaderInput *surface_in = output()->input("Surface");
    ShaderInput *volume_in = output()->input("Volume");
    if (surface_in->link != nullptr) {
      insert_closure_weights(surface_in->link->parent, nullptr, false);
    }
    if (volume_in->link != nullptr) {
      insert_closure_weights(volume_in->link->parent, nullptr, true);
    }
    finalized = true;
  }
  else if (do_simplify) {
    simplify_settings(scene);
  }
}

void ShaderGraph::link_default_inputs(bool do_osl) {
  ShaderNode *geom = nullptr;
  ShaderNode *texco = nullptr;
  auto geometry = [&](const char *name) {
    if (geom == nullptr) {
      geom = vlt::create_node<GeometryNode>();
    }
    return geom->output(name);
  };
  auto texture_coordinate = [&](const char *name) {
    if (texco == nullptr) {
      texco = vlt::create_node<TextureCoordinateNode>();
    }
    return texco->output(name);
  };
  // Nodes that connect inserts are appended; they have no default links.
  const size_t num_nodes = nodes.size();
  for (size_t i = 0; i < num_nodes; i++) {
    for (ShaderInput *input : nodes[i]->inputs) {
      if (input->link != nullptr) {
        continue;
      }
      const int flags = input->flags();
      if ((flags & SocketType::OSL_ONLY) && !do_osl) {
        continue;
      }
      if (flags & SocketType::DEFAULT_GENERATED) {
        connect(texture_coordinate("Generated"), input);
      }
      else if (flags & SocketType::DEFAULT_UV) {
        connect(texture_coordinate("UV"), input);
      }
      else if (flags & SocketType::DEFAULT_INCOMING) {
        connect(geometry("Incoming"), input);
      }
      else if (flags & SocketType::DEFAULT_NORMAL) {
        connect(geometry("Normal"), input);
      }
      else if (flags & SocketType::DEFAULT_POSITION) {
        connect(geometry("Position"), input);
      }
      else if (flags & SocketType::DEFAULT_TANGENT) {
        connect(geometry("Tangent"), input);
      }
    }
  }
  if (geom != nullptr) {
    add(geom);
  }
  if (texco != nullptr) {
    add(texco);
  }
}

void ShaderGraph::clean(Scene *scene) {
  constant_fold();
  simplify_settings(scene);
  deduplicate_nodes();

  vector<bool> visited(num_node_ids, false);
  vector<bool> on_stack(num_node_ids, false);
  break_loops(output(), visited, on_stack);

  std::set<ShaderNode *> removed;
  for (ShaderNode *node : nodes) {
    if (!visited[node->id]) {
      for (ShaderInput *input : node->inputs) {
        disconnect(input);
      }
      removed.insert(node);
    }
  }
  if (!removed.empty()) {
    delete_nodes(removed);
  }
}

void ShaderGraph::break_loops(ShaderNode *node, vector<bool> &visited, vector<bool> &on_stack) {
  visited[node->id] = true;
  on_stack[node->id] = true;
  for (ShaderInput *input : node->inputs) {
    if (input->link == nullptr) {
      continue;
    }
    ShaderNode *depnode = input->link->parent;
    if (on_stack[depnode->id]) {
      disconnect(input);
      fprintf(stderr, "Veltra shader graph: detected cycle in graph, connection removed.\n");
    }
    else if (!visited[depnode->id]) {
      break_loops(depnode, visited, on_stack);
    }
  }
  on_stack[node->id] = false;
}

void ShaderGraph::constant_fold() {
  ShaderInput *displacement_in = output()->input("Displacement");
  const bool has_displacement = displacement_in->link != nullptr;

  std::deque<ShaderNode *> queue;
  std::set<ShaderNode *> scheduled, done;
  for (ShaderNode *node : nodes) {
    if (!has_linked_input(node)) {
      queue.push_back(node);
      scheduled.insert(node);
    }
  }
  while (!queue.empty()) {
    ShaderNode *node = queue.front();
    queue.pop_front();
    done.insert(node);
    for (ShaderOutput *output : node->outputs) {
      if (output->links.empty()) {
        continue;
      }
      for (ShaderInput *input : output->links) {
        ShaderNode *to = input->parent;
        if (scheduled.count(to) == 0 && inputs_done(to, done)) {
          queue.push_back(to);
          scheduled.insert(to);
        }
      }
      ConstantFolder folder(this, node, output);
      node->fold_constants(folder);
    }
  }

  // Keep the displacement program: a folded displacement becomes a value
  // node.
  if (has_displacement && displacement_in->link == nullptr) {
    ValueNode *value = create_node<ValueNode>();
    value->value = output()->displacement;
    connect(value->output("Value"), displacement_in);
  }
}

void ShaderGraph::simplify_settings(Scene *scene) {
  for (ShaderNode *node : nodes) {
    node->simplify_for_scene(scene);
  }
}

void ShaderGraph::deduplicate_nodes() {
  std::deque<ShaderNode *> queue;
  std::set<ShaderNode *> scheduled, done;
  std::map<ustring, ShaderNodeSet> candidates;
  int num_deduplicated = 0;
  for (ShaderNode *node : nodes) {
    if (!has_linked_input(node)) {
      queue.push_back(node);
      scheduled.insert(node);
    }
  }
  while (!queue.empty()) {
    ShaderNode *node = queue.front();
    queue.pop_front();
    done.insert(node);
    bool has_output_links = false;
    schedule_consumers(node, queue, scheduled, done, &has_output_links);
    if (!has_output_links) {
      continue;
    }
    ShaderNodeSet &same_type = candidates[node->type->name];
    bool merged = false;
    for (ShaderNode *other : same_type) {
      if (other != node && node->equals(*other)) {
        for (size_t i = 0; i < node->outputs.size(); i++) {
          relink(node, node->outputs[i], other->outputs[i]);
        }
        merged = true;
        num_deduplicated++;
        break;
      }
    }
    if (!merged) {
      same_type.insert(node);
    }
  }
  if (num_deduplicated > 0) {
    VLOG(1) << "Deduplicated " << num_deduplicated << " nodes.";
  }
}

void ShaderGraph::refine_bump_nodes() {
  // The walk includes the copies this pass appends.
  for (size_t i = 0; i < nodes.size(); i++) {
    ShaderNode *node = nodes[i];
    if (node->special_type != SHADER_SPECIAL_TYPE_BUMP) {
      continue;
    }
    ShaderInput *bump_input = node->input("Height");
    if (bump_input->link == nullptr) {
      continue;
    }
    ShaderNodeSet nodes_bump;
    find_dependencies(nodes_bump, bump_input);
    ShaderNodeMap nodes_dx, nodes_dy;
    copy_nodes(nodes_bump, nodes_dx);
    copy_nodes(nodes_bump, nodes_dy);
    for (ShaderNode *n : nodes_bump) {
      n->bump = SHADER_BUMP_CENTER;
    }
    for (auto &pair : nodes_dx) {
      pair.second->bump = SHADER_BUMP_DX;
    }
    for (auto &pair : nodes_dy) {
      pair.second->bump = SHADER_BUMP_DY;
    }
    ShaderOutput *out = bump_input->link;
    const char *out_name = text(out->name());
    connect(nodes_dx[out->parent]->output(out_name), node->input("SampleX"));
    connect(nodes_dy[out->parent]->output(out_name), node->input("SampleY"));
    for (auto &pair : nodes_dx) {
      add(pair.second);
    }
    for (auto &pair : nodes_dy) {
      add(pair.second);
    }
    connect(out, node->input("SampleCenter"));
    disconnect(bump_input);
  }
}

void ShaderGraph::build_displacement_bump(bool use_object_space) {
  ShaderInput *displacement_in = output()->input("Displacement");
  if (displacement_in->link == nullptr) {
    return;
  }
  ShaderNodeSet nodes_displace;
  find_dependencies(nodes_displace, displacement_in);
  ShaderNodeMap nodes_center, nodes_dx, nodes_dy;
  copy_nodes(nodes_displace, nodes_center);
  copy_nodes(nodes_displace, nodes_dx);
  copy_nodes(nodes_displace, nodes_dy);
  for (auto &pair : nodes_center) {
    pair.second->bump = SHADER_BUMP_CENTER;
  }
  for (auto &pair : nodes_dx) {
    pair.second->bump = SHADER_BUMP_DX;
  }
  for (auto &pair : nodes_dy) {
    pair.second->bump = SHADER_BUMP_DY;
  }

  SetNormalNode *set_normal = create_node<SetNormalNode>();
  BumpNode *bump = create_node<BumpNode>();
  bump->use_object_space = use_object_space;

  ShaderOutput *out = displacement_in->link;
  const char *out_name = text(out->name());
  connect(nodes_center[out->parent]->output(out_name), bump->input("SampleCenter"));
  connect(nodes_dx[out->parent]->output(out_name), bump->input("SampleX"));
  connect(nodes_dy[out->parent]->output(out_name), bump->input("SampleY"));
  connect(bump->output("Normal"), set_normal->input("Direction"));
  connect(set_normal->output("Normal"), output()->input("Normal"));

  for (auto &pair : nodes_center) {
    add(pair.second);
  }
  for (auto &pair : nodes_dx) {
    add(pair.second);
  }
  for (auto &pair : nodes_dy) {
    add(pair.second);
  }
}

void ShaderGraph::insert_closure_weights(ShaderNode *node, ShaderOutput *weight_out, bool volume) {
  while (node->special_type == SHADER_SPECIAL_TYPE_COMBINE_CLOSURE) {
    ShaderInput *fac_in = node->input("Fac");
    ShaderInput *closure1_in = node->input("Closure1");
    ShaderInput *closure2_in = node->input("Closure2");
    ShaderOutput *weight1_out = weight_out;
    ShaderOutput *weight2_out = weight_out;
    if (fac_in != nullptr) {
      MixClosureWeightNode *mix_node = create_node<MixClosureWeightNode>();
      if (fac_in->link != nullptr) {
        connect(fac_in->link, mix_node->input("Fac"));
      }
      else {
        mix_node->fac = node->get_float(fac_in->socket_type);
      }
      if (weight_out != nullptr) {
        connect(weight_out, mix_node->input("Weight"));
      }
      weight1_out = mix_node->output("Weight1");
      weight2_out = mix_node->output("Weight2");
    }
    if (closure1_in->link != nullptr) {
      insert_closure_weights(closure1_in->link->parent, weight1_out, volume);
    }
    if (closure2_in->link == nullptr) {
      return;
    }
    node = closure2_in->link->parent;
    weight_out = weight2_out;
  }

  ShaderInput *weight_in = node->input(volume ? "VolumeMixWeight" : "SurfaceMixWeight");
  if (weight_in == nullptr) {
    return;
  }
  const float value = node->get_float(weight_in->socket_type);
  if (weight_in->link != nullptr || value != 0.0f) {
    MathNode *math_node = create_node<MathNode>();
    if (weight_in->link != nullptr) {
      connect(weight_in->link, math_node->input("Value1"));
    }
    else {
      math_node->value1 = value;
    }
    if (weight_out != nullptr) {
      connect(weight_out, math_node->input("Value2"));
    }
    else {
      math_node->value2 = 1.0f;
    }
    weight_out = math_node->output("Value");
    if (weight_in->link != nullptr) {
      disconnect(weight_in);
    }
  }
  if (weight_out != nullptr) {
    connect(weight_out, weight_in);
  }
  else {
    weight_in->set(value + 1.0f);
  }
}

int ShaderGraph::count_closures() {
  int num_closures = 0;
  for (ShaderNode *node : nodes) {
    num_closures += svm_host::closure_kind_slot_count(node->closure_type());
  }
  return num_closures;
}

void ShaderGraph::dump_graph(const char *filename) {
  FILE *fd = fopen(filename, "w");
  if (fd == nullptr) {
    printf("Error opening file for dumping the graph: %s\n", filename);
    return;
  }
  fprintf(fd, "digraph shader_graph {\n");
  fprintf(fd, "ranksep=1.5\n");
  fprintf(fd, "rankdir=LR\n");
  fprintf(fd, "splines=false\n");
  for (ShaderNode *node : nodes) {
    fprintf(fd, "// NODE: %p\n", static_cast<void *>(node));
    fprintf(fd, "\"%p\" [shape=record,label=\"{", static_cast<void *>(node));
    if (!node->inputs.empty()) {
      fprintf(fd, "{");
      for (size_t i = 0; i < node->inputs.size(); i++) {
        if (i != 0) {
          fprintf(fd, "|");
        }
        fprintf(fd, "<IN_%p>%s", static_cast<void *>(node->inputs[i]), text(node->inputs[i]->name()));
      }
      fprintf(fd, "}|");
    }
    fprintf(fd, "%s", text(node->name));
    if (node->bump == SHADER_BUMP_CENTER) {
      fprintf(fd, " (bump:center)");
    }
    else if (node->bump == SHADER_BUMP_DX) {
      fprintf(fd, " (bump:dx)");
    }
    else if (node->bump == SHADER_BUMP_DY) {
      fprintf(fd, " (bump:dy)");
    }
    if (!node->outputs.empty()) {
      fprintf(fd, "|{");
      for (size_t i = 0; i < node->outputs.size(); i++) {
        if (i != 0) {
          fprintf(fd, "|");
        }
        fprintf(fd, "<OUT_%p>%s", static_cast<void *>(node->outputs[i]),
                text(node->outputs[i]->name()));
      }
      fprintf(fd, "}");
    }
    fprintf(fd, "}\"]");
  }
  for (ShaderNode *node : nodes) {
    for (ShaderOutput *output : node->outputs) {
      for (ShaderInput *input : output->links) {
        fprintf(fd, "// CONNECTION: OUT_%p->IN_%p (%s:%s)\n", static_cast<void *>(output),
                static_cast<void *>(input), text(output->name()), text(input->name()));
        fprintf(fd, "\"%p\":\"OUT_%p\":e -> \"%p\":\"IN_%p\":w [label=\"\"]\n",
                static_cast<void *>(output->parent), static_cast<void *>(output),
                static_cast<void *>(input->parent), static_cast<void *>(input));
      }
    }
  }
  fprintf(fd, "}\n");
  fclose(fd);
}

}  // namespace vlt

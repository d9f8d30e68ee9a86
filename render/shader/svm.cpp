/*
 * Turns a shader graph into programs of int4 entries for the kernel's stack machine. compile()
 * finalizes the graphs and runs compile_type for each program; every run starts with an empty
 * svm_nodes and is appended to the shared array. Within a run, generate_closure_tree walks down
 * from the root and emits the value nodes a closure depends on before the closure itself, each
 * node calling back into the stack and add_node methods. Values pass between nodes in stack slots,
 * where stack_users counts the holders of each slot. current_type and current_shader are shared
 * state that must be set before a node is emitted.
 */
#include "render/shader/svm.h"

#include <algorithm>
#include <cstdio>

#include "render/shader/nodes.h"
#include "util/logging.h"
#include "util/string.h"
#include "util/time.h"

namespace vlt {

namespace {

// Adds to out and keeps what is already there, so repeated calls collect a union of intersections.
// std::set_intersection needs both inputs sorted by the comparator it is given, so the sets
// themselves must be ordered by node ID.
void set_intersection_into(const ShaderNodeSet &a, const ShaderNodeSet &b, ShaderNodeSet &out) {
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()),
                        ShaderNodeIDComparator());
}

}  // namespace

// Compiler.

SVMCompiler::SVMCompiler(ShaderManager *shader_manager_, ImageManager *image_manager_)
    : image_manager(image_manager_), shader_manager(shader_manager_) {
  std::fill(stack_users, stack_users + SVM_STACK_SIZE, 0);
}

// done_flags is indexed by node->id, so ids must lie below num_node_ids. It mirrors nodes_done as
// a flat array, and code that marks a node done has to update both.
SVMCompilerState::SVMCompilerState(ShaderGraph *graph)
    : done_flags(graph->num_node_ids, false) {}

// Types without a stack value, closures among them, have size 0: stack_find_offset then returns
// SVM_STACK_UNUSED and stack_clear_offset does nothing.
int SVMCompiler::stack_size(SocketType::Type type) {
  switch (type) {
    case SocketType::FLOAT:
    case SocketType::INT:
      return 1;
    case SocketType::COLOR:
    case SocketType::VECTOR:
    case SocketType::POINT:
    case SocketType::NORMAL:
      return 3;
    default:
      return 0;
  }
}

// First fit: takes the lowest run of free slots that is long enough and gives each slot one user.
// With slot 0 taken and size 3, the run is complete at i = 3, so the offset is 3 + 1 - 3 = 1 and
// the peak becomes at least 4.
int SVMCompiler::stack_find_offset(int size) {
  if (size <= 0) {
    return SVM_STACK_UNUSED;
  }
  int num_unused = 0;
  for (int i = 0; i < SVM_STACK_SIZE; i++) {
    num_unused = stack_users[i] != 0 ? 0 : num_unused + 1;
    if (num_unused == size) {
      const int offset = i + 1 - size;
      peak_stack_use = std::max(i + 1, peak_stack_use);
      for (int j = offset; j <= i; j++) {
        stack_users[j] = 1;
      }
      return offset;
    }
  }
  // The flag stays set until compile_type ends, so the message appears once per program however
  // many later requests fail. Emission carries on with an in-range offset, and compile_type then
  // throws the entries away.
  if (!compile_failed) {
    compile_failed = true;
    fprintf(stderr, "Veltra: out of SVM stack space, shader \"%s\" too big.\n",
            current_shader->name.c_str());
  }
  // The program is discarded at its end.
  return 0;
}

// Takes one user off each slot instead of zeroing it, because stack_link lets two outputs hold the
// same slots. A slot can be handed out again when its count reaches 0.
void SVMCompiler::stack_clear_offset(SocketType::Type type, int offset) {
  const int size = stack_size(type);
  for (int i = 0; i < size && offset + i < SVM_STACK_SIZE; i++) {
    // A failed program's placeholder slot 0 was never taken.
    if (stack_users[offset + i] > 0) {
      stack_users[offset + i]--;
    }
  }
}

// Tries three sources in order: a slot this input already has, the slot of the linked output, or a
// new slot filled with the input's own value. Sharing the output's slot adds no user, since
// release_consumed_outputs frees it once on behalf of all consumers. The third case emits entries,
// so the call has to come before the entry that reads the slot is added.
int SVMCompiler::stack_assign(ShaderInput *input) {
  if (input->stack_offset != SVM_STACK_UNUSED) {
    return input->stack_offset;
  }
  if (input->link != nullptr && input->link->stack_offset != SVM_STACK_UNUSED) {
    input->stack_offset = input->link->stack_offset;
    return input->stack_offset;
  }
  // Unlinked, or linked from an output that its node did not write: the
  // input's own value, as a constant.
  ShaderNode *node = input->parent;
  input->stack_offset = stack_find_offset(input->type());
  switch (input->type()) {
    case SocketType::FLOAT:
      add_node(SVM_NODE_VALUE_F, svm_float_bits(node->get_float(input->socket_type)),
               input->stack_offset);
      break;
    case SocketType::INT:
      // The integer goes in unconverted, in the operand where the float case puts its bit pattern.
      add_node(SVM_NODE_VALUE_F, node->get_int(input->socket_type), input->stack_offset);
      break;
    case SocketType::COLOR:
    case SocketType::VECTOR:
    case SocketType::POINT:
    case SocketType::NORMAL:
      // A vector takes two entries: the first names the slot and the second carries x, y and z,
      // because one entry has room for three operands beside its type.
      add_node(SVM_NODE_VALUE_V, input->stack_offset);
      add_node(SVM_NODE_VALUE_V, node->get_float3(input->socket_type));
      break;
    default:
      break;
  }
  return input->stack_offset;
}

int SVMCompiler::stack_assign(ShaderOutput *output) {
  if (output->stack_offset == SVM_STACK_UNUSED) {
    output->stack_offset = stack_find_offset(output->type());
  }
  return output->stack_offset;
}

int SVMCompiler::stack_assign_if_linked(ShaderInput *input) {
  return input->link != nullptr ? stack_assign(input) : SVM_STACK_UNUSED;
}

// The release code reaches an output through the inputs that consume it, so slots given to an
// output without links would stay taken until the program ends.
int SVMCompiler::stack_assign_if_linked(ShaderOutput *output) {
  return output->links.empty() ? SVM_STACK_UNUSED : stack_assign(output);
}

// Lets a node pass a value through without copying it. The extra user stands for the second
// holder: slots at count 1 from their source go to 2, and are reused after both releases have
// brought them back to 0. An output that already has slots is left as it is.
void SVMCompiler::stack_link(ShaderInput *input, ShaderOutput *output) {
  if (output->stack_offset != SVM_STACK_UNUSED) {
    return;
  }
  output->stack_offset = stack_assign(input);
  const int size = stack_size(output->type());
  for (int i = 0; i < size && output->stack_offset + i < SVM_STACK_SIZE; i++) {
    stack_users[output->stack_offset + i]++;
  }
}

void SVMCompiler::add_node(int a, int b, int c, int d) { svm_nodes.push_back(make_int4(a, b, c, d)); }

void SVMCompiler::add_node(int type, float3 f) {
  add_node(type, svm_float_bits(f.x), svm_float_bits(f.y), svm_float_bits(f.z));
}

void SVMCompiler::add_node(float4 f) {
  add_node(svm_float_bits(f.x), svm_float_bits(f.y), svm_float_bits(f.z), svm_float_bits(f.w));
}

int SVMCompiler::attribute(ustring name) { return shader_manager->attribute_id(name); }

int SVMCompiler::attribute(AttributeStandard std) {
  return shader_manager->standard_attribute_id(std);
}

// find_dependencies and generate_nodes must agree on this test. If only the first skipped a link,
// generate_nodes would wait for a node that is not in its set and loop without end.
bool SVMCompiler::is_skipped(ShaderInput *input) {
  // The displacement program does not follow links from bump nodes.
  return current_type == PROGRAM_DISPLACEMENT && input->link != nullptr &&
         input->link->parent->special_type == SHADER_SPECIAL_TYPE_BUMP;
}

// Depth-first walk that collects the node feeding input and everything above it that is not yet
// done. The walk stops at done nodes and at skip_node, so what is reachable solely through
// skip_node stays out. The set is ordered by node ID, not by the order of insertion, which is why
// generate_nodes has to work out the emission order itself.
void SVMCompiler::find_dependencies(ShaderNodeSet &dependencies, const ShaderNodeSet &done,
                                    ShaderInput *input, ShaderNode *skip_node) {
  if (input->link == nullptr) {
    return;
  }
  ShaderNode *node = input->link->parent;
  if (done.count(node) != 0 || node == skip_node || dependencies.count(node) != 0) {
    return;
  }
  for (ShaderInput *in : node->inputs) {
    if (!is_skipped(in)) {
      find_dependencies(dependencies, done, in, skip_node);
    }
  }
  dependencies.insert(node);
}

// Frees the slots of each output feeding node once no other consumer still needs them. If an
// output feeds nodes A and B, emitting A leaves its slots alone, and emitting B, with A in done,
// releases them.
void SVMCompiler::release_consumed_outputs(ShaderNode *node, const ShaderNodeSet &done) {
  for (ShaderInput *input : node->inputs) {
    ShaderOutput *output = input->link;
    if (output == nullptr || output->stack_offset == SVM_STACK_UNUSED) {
      continue;
    }
    bool all_consumed = true;
    for (ShaderInput *consumer : output->links) {
      // node is not in done yet when this runs, so it has to be exempted by name or its own inputs
      // would keep the slots taken.
      if (consumer->parent != node && done.count(consumer->parent) == 0) {
        all_consumed = false;
        break;
      }
    }
    if (all_consumed) {
      stack_clear_offset(output->type(), output->stack_offset);
      // Marking the output unused also covers a node that reads the same output through two
      // inputs: the second pass of the loop skips it, so the users are not taken off twice.
      output->stack_offset = SVM_STACK_UNUSED;
      for (ShaderInput *consumer : output->links) {
        // The consumers hold copies of the offset. Left in place, a copy would look to
        // release_constants like a slot of the input's own, and it would be freed a second time.
        consumer->stack_offset = SVM_STACK_UNUSED;
      }
    }
  }
}

void SVMCompiler::release_constants(ShaderNode *node) {
  for (ShaderInput *input : node->inputs) {
    // Constants: unlinked inputs, and linked ones whose source wrote no
    // slot (stack_assign gave them their own value).
    const bool own_slot = input->link == nullptr || input->link->stack_offset == SVM_STACK_UNUSED;
    if (own_slot && input->stack_offset != SVM_STACK_UNUSED) {
      stack_clear_offset(input->type(), input->stack_offset);
      input->stack_offset = SVM_STACK_UNUSED;
    }
  }
}

void SVMCompiler::generate_node(ShaderNode *node, ShaderNodeSet &done) {
  // compile_svm has to come first, since it assigns and reads the slots that the two release calls
  // then give back. The next node can reuse them at once.
  node->compile_svm(*this);
  release_consumed_outputs(node, done);
  release_constants(node);

  // The spatial flags depend on which program is being emitted, while the object and integrator
  // flags gather over all of the shader's programs.
  if (node->varies_spatially()) {
    if (current_type == PROGRAM_SURFACE) {
      current_shader->has_surface_spatial_varying = true;
    }
    else if (current_type == PROGRAM_VOLUME) {
      current_shader->has_heterogeneous_volume = true;
    }
  }
  if (node->depends_on_object()) {
    current_shader->has_object_dependency = true;
  }
  if (node->depends_on_integrator()) {
    current_shader->has_integrator_dependency = true;
  }
}

// Sweeps the set until everything in it is emitted, as ID order need not follow the links. If node
// 2 reads from node 5, the first sweep passes over 2 and emits 5, and the second emits 2. Each
// pending source of a node must be in the set or already done, otherwise the loop does not end.
void SVMCompiler::generate_nodes(const ShaderNodeSet &nodes, SVMCompilerState *state) {
  bool all_done;
  do {
    all_done = true;
    for (ShaderNode *node : nodes) {
      if (state->done_flags[node->id]) {
        continue;
      }
      bool ready = true;
      for (ShaderInput *input : node->inputs) {
        if (input->link != nullptr && !is_skipped(input) &&
            !state->done_flags[input->link->parent->id]) {
          ready = false;
          break;
        }
      }
      if (ready) {
        generate_node(node, state->nodes_done);
        state->nodes_done.insert(node);
        state->done_flags[node->id] = true;
      }
      else {
        all_done = false;
      }
    }
  } while (!all_done);
}

// Emits what the closure's inputs depend on, then its mix weight, then the closure. Dependencies
// are gathered afresh for each input, so nodes emitted for an earlier input are already in
// nodes_done and drop out.
void SVMCompiler::generate_closure_node(ShaderNode *node, SVMCompilerState *state) {
  for (ShaderInput *input : node->inputs) {
    if (input->link != nullptr && !is_skipped(input)) {
      ShaderNodeSet dependencies;
      find_dependencies(dependencies, state->nodes_done, input);
      generate_nodes(dependencies, state);
    }
  }

  ShaderInput *weight_in =
      node->input(current_type == PROGRAM_VOLUME ? "VolumeMixWeight" : "SurfaceMixWeight");
  // A constant weight of 1 changes nothing, so it gets neither a slot nor an entry. A constant
  // such as 0.5 is written to a slot by stack_assign, ahead of the closure's own entries, and
  // generate_node releases that slot afterwards with the other constants.
  if (weight_in != nullptr &&
      (weight_in->link != nullptr || node->get_float(weight_in->socket_type) != 1.0f)) {
    mix_weight_offset = stack_assign(weight_in);
  }
  else {
    mix_weight_offset = SVM_STACK_UNUSED;
  }
  generate_node(node, state->nodes_done);
  mix_weight_offset = SVM_STACK_UNUSED;

  if (current_type == PROGRAM_SURFACE) {
    if (node->emits_light()) {
      current_shader->has_surface_emission = true;
    }
    if (node->is_transparent_surface()) {
      current_shader->has_surface_transparent = true;
    }
    if (node->is_subsurface_closure()) {
      current_shader->has_surface_bssrdf = true;
      if (node->has_subsurface_bump()) {
        current_shader->has_bssrdf_bump = true;
      }
    }
  }
}

// Follows closure links downwards and emits the first shared closure on each path together with
// its whole subtree. Value nodes in the shared set are left for the generate_nodes call that
// follows.
void SVMCompiler::generate_shared_nodes(ShaderNode *root, ShaderNode *node,
                                        const ShaderNodeSet &shared, SVMCompilerState *state) {
  if (shared.count(node) != 0) {
    generate_closure_tree(root, node, state);
    return;
  }
  for (ShaderInput *input : node->inputs) {
    if (input->type() == SocketType::CLOSURE && input->link != nullptr) {
      generate_shared_nodes(root, input->link->parent, shared, state);
    }
  }
}

// Emits the closures below node in depth-first order. Mix nodes with a linked factor put each
// branch behind a conditional jump, so the kernel can pass over a closure that the factor rules
// out.
void SVMCompiler::generate_closure_tree(ShaderNode *root, ShaderNode *node, SVMCompilerState *state) {
  if (state->closure_done.count(node) != 0) {
    return;
  }
  // A closure can be reached along several links; marking it on entry makes the later visits
  // return, so it is emitted once.
  state->closure_done.insert(node);

  if (node->special_type == SHADER_SPECIAL_TYPE_COMBINE_CLOSURE) {
    ShaderInput *closure1_in = node->input("Closure1");
    ShaderInput *closure2_in = node->input("Closure2");
    ShaderInput *fac_in = node->input("Fac");
    if (closure1_in->link == nullptr && closure2_in->link == nullptr) {
      return;
    }
    if (fac_in != nullptr && fac_in->link != nullptr) {
      // Both jumps read the factor, so the nodes that compute it go in front of them.
      ShaderNodeSet dependencies;
      find_dependencies(dependencies, state->nodes_done, fac_in);
      generate_nodes(dependencies, state);

      // Nodes both branches need, or that the root needs besides this
      // node, go before the jumps: a skipped branch must not hold them.
      ShaderNodeSet closure1_deps, closure2_deps, shared;
      find_dependencies(closure1_deps, state->nodes_done, closure1_in);
      find_dependencies(closure2_deps, state->nodes_done, closure2_in);
      set_intersection_into(closure1_deps, closure2_deps, shared);
      // Example: the root mixes this node with closure A, and a texture feeds both A and a closure
      // in one of the branches here. Emitted inside the branch, the texture would count as done
      // while A could read a slot that a taken jump left unwritten. Passing node as skip_node
      // keeps its own subtree from counting as a need of the root.
      if (root != node) {
        for (ShaderInput *input : root->inputs) {
          ShaderNodeSet root_deps;
          find_dependencies(root_deps, state->nodes_done, input, node);
          set_intersection_into(root_deps, closure1_deps, shared);
          set_intersection_into(root_deps, closure2_deps, shared);
        }
      }
      if (!shared.empty()) {
        if (closure1_in->link != nullptr) {
          generate_shared_nodes(root, closure1_in->link->parent, shared, state);
        }
        if (closure2_in->link != nullptr) {
          generate_shared_nodes(root, closure2_in->link->parent, shared, state);
        }
        generate_nodes(shared, state);
      }

      if (closure1_in->link != nullptr) {
        const size_t jump = svm_nodes.size();
        add_node(SVM_NODE_JUMP_IF_ONE, 0, stack_assign(fac_in), 0);
        generate_closure_tree(root, closure1_in->link->parent, state);
        // The length of the branch is known only now, so the jump is filled in afterwards with the
        // number of entries to pass over. With the jump at index 10 and a branch of five entries,
        // the size is 16 and y = 16 - 10 - 1 = 5.
        svm_nodes[jump].y = int(svm_nodes.size() - jump - 1);
      }
      if (closure2_in->link != nullptr) {
        const size_t jump = svm_nodes.size();
        add_node(SVM_NODE_JUMP_IF_ZERO, 0, stack_assign(fac_in), 0);
        generate_closure_tree(root, closure2_in->link->parent, state);
        svm_nodes[jump].y = int(svm_nodes.size() - jump - 1);
      }
      fac_in->stack_offset = SVM_STACK_UNUSED;
    }
    else {
      // The closure weights already carry a constant factor.
      if (closure1_in->link != nullptr) {
        generate_closure_tree(root, closure1_in->link->parent, state);
      }
      if (closure2_in->link != nullptr) {
        generate_closure_tree(root, closure2_in->link->parent, state);
      }
    }
  }
  else {
    generate_closure_node(node, state);
  }

  // Marked after both branches on purpose: while the mix node is unfinished it counts as a pending
  // consumer of its factor, so a node inside the first branch cannot release the slot that the
  // second jump still reads.
  state->nodes_done.insert(node);
  state->done_flags[node->id] = true;
}

// Builds one program in svm_nodes and leaves it there for compile() to append.
void SVMCompiler::compile_type(Shader *shader, ShaderGraph *graph, ShaderProgramType type) {
  current_type = type;
  current_graph = graph;

  std::fill(stack_users, stack_users + SVM_STACK_SIZE, 0);
  svm_nodes.clear();
  // Offsets are stored in the graph's sockets, and one graph serves several programs, so those of
  // the previous program must go before the stack is handed out anew.
  for (ShaderNode *node : graph->nodes) {
    for (ShaderInput *input : node->inputs) {
      input->stack_offset = SVM_STACK_UNUSED;
    }
    for (ShaderOutput *output : node->outputs) {
      output->stack_offset = SVM_STACK_UNUSED;
    }
  }

  OutputNode *output = graph->output();
  ShaderInput *root_in = nullptr;
  switch (type) {
    case PROGRAM_SURFACE:
      root_in = output->input("Surface");
      break;
    case PROGRAM_VOLUME:
      root_in = output->input("Volume");
      break;
    case PROGRAM_DISPLACEMENT:
      root_in = output->input("Displacement");
      break;
    case PROGRAM_BUMP:
      root_in = output->input("Normal");
      break;
  }

  int bump_state_offset = SVM_STACK_UNUSED;
  if (type == PROGRAM_BUMP && shader->displacement_method == DISPLACE_BOTH) {
    // Reserved before any node takes slots and not released, so the saved state stays intact until
    // the matching leave entry.
    bump_state_offset = stack_find_offset(SVM_BUMP_STATE_SIZE);
    add_node(SVM_NODE_ENTER_BUMP_EVAL, bump_state_offset);
  }

  // An unused shader gets no node entries and its has_ flags stay false, but the end entry below
  // is still written, so its jump targets lead to a program that stops.
  if (shader->used) {
    if (root_in->link != nullptr) {
      if (type == PROGRAM_SURFACE) {
        shader->has_surface = true;
      }
      else if (type == PROGRAM_VOLUME) {
        shader->has_volume = true;
      }
      else if (type == PROGRAM_DISPLACEMENT) {
        shader->has_displacement = true;
      }
      SVMCompilerState state(graph);
      ShaderNode *root = root_in->link->parent;
      generate_closure_tree(root, root, &state);
    }
    output->compile_svm(*this);
  }

  if (bump_state_offset != SVM_STACK_UNUSED) {
    add_node(SVM_NODE_LEAVE_BUMP_EVAL, bump_state_offset);
  }
  // Dropping all entries leaves a failed surface, volume or displacement program with just its end
  // entry. Resetting the flag lets the shader's next program compile and report on its own.
  if (compile_failed) {
    svm_nodes.clear();
    compile_failed = false;
  }
  // The bump program runs on into the surface program.
  if (type != PROGRAM_BUMP) {
    add_node(SVM_NODE_END, 0, 0, 0);
  }
}

void SVMCompiler::compile(Scene *scene, Shader *shader, vector<int4> &global_svm_nodes, int index,
                          SVMCompileSummary *summary) {
  const size_t start_num_svm_nodes = global_svm_nodes.size();
  const double time_start = time_seconds();

  OutputNode *output = shader->graph->output();
  // The copy has to be taken before finalize works on graph, because the bump graph goes through
  // finalize separately with other arguments. A graph_bump that already exists is kept.
  if (output->input("Surface")->link != nullptr && output->input("Displacement")->link != nullptr &&
      shader->graph_bump == nullptr) {
    shader->graph_bump = shader->graph->copy();
  }

  double t = time_seconds();
  shader->graph->finalize(scene, false, false, shader->has_integrator_dependency, false);
  const double time_finalize = time_seconds() - t;

  double time_finalize_bump = 0.0;
  if (shader->graph_bump != nullptr) {
    t = time_seconds();
    shader->graph_bump->finalize(scene, true, false, shader->has_integrator_dependency,
                                 shader->displacement_method == DISPLACE_BOTH);
    time_finalize_bump = time_seconds() - t;
  }

  current_shader = shader;
  // The emitting code sets these flags and does not clear them, so they start from false. This
  // comes after both finalize calls, which read the earlier value of has_integrator_dependency.
  shader->has_surface = false;
  shader->has_surface_emission = false;
  shader->has_surface_transparent = false;
  shader->has_volume = false;
  shader->has_displacement = false;
  shader->has_surface_bssrdf = false;
  shader->has_bssrdf_bump = false;
  shader->has_surface_spatial_varying = false;
  shader->has_heterogeneous_volume = false;
  shader->has_object_dependency = false;
  shader->has_integrator_dependency = false;

  auto append = [&]() {
    global_svm_nodes.insert(global_svm_nodes.end(), svm_nodes.begin(), svm_nodes.end());
  };

  double time_bump = 0.0;
  if (shader->displacement_method != DISPLACE_TRUE && shader->graph_bump != nullptr) {
    t = time_seconds();
    compile_type(shader, shader->graph_bump, PROGRAM_BUMP);
    // The size before append() is the index at which the program will start. The jump entry keeps
    // the surface start in y, volume in z and displacement in w.
    global_svm_nodes[index].y = int(global_svm_nodes.size());
    append();
    time_bump = time_seconds() - t;
  }

  t = time_seconds();
  compile_type(shader, shader->graph, PROGRAM_SURFACE);
  // This is the exact opposite of the bump condition above. When a bump program was written, y
  // must keep pointing at it, and the surface program has to be appended directly behind it
  // because the bump program has no end entry.
  if (shader->displacement_method == DISPLACE_TRUE || shader->graph_bump == nullptr) {
    global_svm_nodes[index].y = int(global_svm_nodes.size());
  }
  append();
  const double time_surface = time_seconds() - t;

  t = time_seconds();
  compile_type(shader, shader->graph, PROGRAM_VOLUME);
  global_svm_nodes[index].z = int(global_svm_nodes.size());
  append();
  const double time_volume = time_seconds() - t;

  t = time_seconds();
  compile_type(shader, shader->graph, PROGRAM_DISPLACEMENT);
  global_svm_nodes[index].w = int(global_svm_nodes.size());
  append();
  const double time_displacement = time_seconds() - t;

  if (summary != nullptr) {
    // Counts this shader's programs without its jump entry, which was in the array before the
    // call.
    summary->num_svm_nodes = int(global_svm_nodes.size() - start_num_svm_nodes);
    summary->peak_stack_usage = peak_stack_use;
    summary->time_finalize = time_finalize;
    summary->time_finalize_bump = time_finalize_bump;
    summary->time_generate_surface = time_surface;
    summary->time_generate_bump = time_bump;
    summary->time_generate_volume = time_volume;
    summary->time_generate_displacement = time_displacement;
    summary->time_total = time_seconds() - time_start;
  }
}

// The Finalize and Generate lines are sums of the parts above them, while Total is measured
// separately and so includes the work in between.
std::string SVMCompileSummary::report() const {
  std::string report;
  report += string_printf("Number of SVM nodes: %d\n", num_svm_nodes);
  report += string_printf("Peak stack usage:    %d\n", peak_stack_usage);
  report += string_printf("Time (in seconds):\n");
  report += string_printf("  Finalize:          %f\n", time_finalize);
  report += string_printf("  Bump finalize:     %f\n", time_finalize_bump);
  report += string_printf("Finalize:            %f\n", time_finalize + time_finalize_bump);
  report += string_printf("  Surface:           %f\n", time_generate_surface);
  report += string_printf("  Bump:              %f\n", time_generate_bump);
  report += string_printf("  Volume:            %f\n", time_generate_volume);
  report += string_printf("  Displacement:      %f\n", time_generate_displacement);
  report += string_printf("Generate:            %f\n",
                          time_generate_surface + time_generate_bump + time_generate_volume +
                              time_generate_displacement);
  report += string_printf("Total:               %f\n", time_total);
  return report;
}

}  // namespace vlt

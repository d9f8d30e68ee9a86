/*
 * Checks how a shader graph is wired and what finalizing does to it. Most tests build a graph by
 * hand, run finalize or a single operation, and then examine the nodes and links that remain.
 * Finalizing folds, merges, removes and adds nodes, so a test may have to find a node by type or
 * follow a link to it instead of using a pointer from before. The cycle test goes further and runs
 * a whole scene update, then reads the compiled program.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/program.h"
#include "render/shader/constant_fold.h"
#include "render_test_util.h"
#include "util/logging.h"

namespace vlt {
namespace {

using namespace render_test;

// Counts by dynamic_cast, so nodes of a type derived from T are included.
template<typename T> int CountNodes(ShaderGraph *graph) {
  return int(std::count_if(graph->nodes.begin(), graph->nodes.end(),
                           [](ShaderNode *n) { return dynamic_cast<T *>(n) != nullptr; }));
}

// Returns the first match in the graph's node order, or null if there is none. It serves where
// finalizing has decided which of several nodes survives.
template<typename T> T *FindNode(ShaderGraph *graph) {
  for (ShaderNode *node : graph->nodes) {
    if (T *t = dynamic_cast<T *>(node)) {
      return t;
    }
  }
  return nullptr;
}

// Runs f with renderer logging at verbosity 1 and returns what reached
// standard error.
template<typename F> std::string CaptureLog(F f) {
  // Set up ahead of the capture, so that only output produced while f runs is returned.
  logging_init(nullptr);
  logging_start();
  logging_verbosity_set(1);
  testing::internal::CaptureStderr();
  f();
  const std::string text = testing::internal::GetCapturedStderr();
  logging_init(nullptr);
  return text;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int Occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    n++;
  }
  return n;
}

// A new graph already contains its output node, so the node counts in these tests are one higher
// than the number of nodes they create.
class ShaderGraphTest : public testing::Test {
 protected:
  ShaderInput *surface() { return graph.output()->input("Surface"); }

  // Declared before the graph so that the node types are registered by the time the graph is
  // constructed.
  Registered registered;
  ShaderGraph graph;
};

// Covers the three ways a connection can go: made directly, made through an inserted conversion
// node, or refused with a message. A refusal must leave no trace in the links or in the node list.
TEST_F(ShaderGraphTest, ConnectConvertsOrRefuses) {
  GeometryNode *geom = graph.create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
  EmissionNode *emission = graph.create_node<EmissionNode>();
  // The three nodes created above and the output node.
  ASSERT_EQ(graph.nodes.size(), 4u);
  // Asking for an unknown name, or passing a null name, gives null instead of failing.
  EXPECT_EQ(diffuse->input("Vector"), nullptr);
  EXPECT_EQ(diffuse->input(static_cast<const char *>(nullptr)), nullptr);

  // A colour output into a float input: one conversion node between.
  graph.connect(geom->output("Position"), diffuse->input("Roughness"));
  ASSERT_EQ(graph.nodes.size(), 5u);
  ShaderNode *convert = graph.nodes.back();
  EXPECT_EQ(convert->type->name, ustring("convert_point_to_float"));
  // Marks the conversion as inserted by the graph, in contrast to one that a caller created.
  EXPECT_EQ(convert->special_type, SHADER_SPECIAL_TYPE_AUTOCONVERT);
  EXPECT_EQ(diffuse->input("Roughness")->link, convert->outputs[0]);
  EXPECT_EQ(convert->inputs[0]->link, geom->output("Position"));

  struct Refusal {
    ShaderOutput *from;
    ShaderInput *to;
    const char *message;
  };
  // A boolean socket that some node might expose as linkable; no
  // conversion node type exists for it.
  SocketType boolean_socket = *emission->type->find_input(ustring("strength"));
  boolean_socket.type = SocketType::BOOLEAN;
  boolean_socket.ui_name = ustring("Flag");
  // A local input that names emission as its parent without being one of that node's own inputs.
  // The parent is needed for the node name in the message.
  ShaderInput boolean_input(boolean_socket, emission);
  const Refusal refusals[] = {
      {geom->output("Backfacing"), surface(),
       "Veltra shader graph connect: can only connect closure to closure (geometry.Backfacing "
       "to output.Surface).\n"},
      {geom->output("Pointiness"), diffuse->input("Roughness"),
       "Veltra shader graph connect: input already connected.\n"},
      {geom->output("Backfacing"), &boolean_input,
       "Veltra shader graph connect: cannot convert float to boolean (geometry.Backfacing to "
       "emission.Flag).\n"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.message);
    // In the second case this is the conversion node's output from above; in the other two it is
    // null.
    ShaderOutput *old_link = r.to->link;
    testing::internal::CaptureStderr();
    graph.connect(r.from, r.to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    EXPECT_EQ(r.to->link, old_link);
    // A conversion node added before the refusal would be left behind in the graph and raise this
    // count.
    EXPECT_EQ(graph.nodes.size(), 5u);
  }
  // Backfacing was the source of two refused connections, so this checks the output's side of the
  // link as well.
  EXPECT_TRUE(geom->output("Backfacing")->links.empty());
}

// The output node must survive even with nothing linked to it, and finalizing must not add nodes
// for it.
TEST_F(ShaderGraphTest, OnlyOutputFinalizesToItself) {
  graph.finalize(nullptr);
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes[0], graph.output());
  EXPECT_TRUE(graph.finalized);
}

TEST_F(ShaderGraphTest, EqualNodesMergeFromTheSourcesDown) {
  // Two equal geometry nodes, each feeding an equal math node: both pairs
  // merge. BSDF nodes never do.
  GeometryNode *geom[2];
  MathNode *math[2];
  DiffuseBsdfNode *diffuse[2];
  for (int i = 0; i < 2; i++) {
    geom[i] = graph.create_node<GeometryNode>();
    math[i] = graph.create_node<MathNode>();
    math[i]->type = MATH_MULTIPLY;
    math[i]->value2 = 2.0f;
    diffuse[i] = graph.create_node<DiffuseBsdfNode>();
    graph.connect(geom[i]->output("Backfacing"), math[i]->input("Value1"));
    graph.connect(math[i]->output("Value"), diffuse[i]->input("Roughness"));
    // Both BSDFs take their normal from the same node, so that only their roughness links differ.
    graph.connect(geom[0]->output("Normal"), diffuse[i]->input("Normal"));
  }
  MixClosureNode *mix = graph.create_node<MixClosureNode>();
  graph.connect(diffuse[0]->output("BSDF"), mix->input("Closure1"));
  graph.connect(diffuse[1]->output("BSDF"), mix->input("Closure2"));
  graph.connect(mix->output("Closure"), surface());

  // Nodes that differ in one unlinked value, or in their bump sample, are
  // not equal; linked to the same output they are.
  EXPECT_FALSE(diffuse[0]->equals(*diffuse[1]));
  EXPECT_TRUE(geom[0]->equals(*geom[1]));
  geom[1]->bump = SHADER_BUMP_DX;
  EXPECT_FALSE(geom[0]->equals(*geom[1]));
  // The changes made for these comparisons have to be undone, or the pairs would no longer merge
  // below.
  geom[1]->bump = SHADER_BUMP_NONE;
  math[1]->value2 = 3.0f;
  EXPECT_FALSE(math[0]->equals(*math[1]));
  math[1]->value2 = 2.0f;

  // The math nodes become equal only once their geometry nodes are one, since until then they link
  // to different outputs. Merging therefore has to start at the sources to reach a total of 2.
  const std::string log = CaptureLog([&] { graph.finalize(nullptr); });
  EXPECT_NE(log.find("Deduplicated 2 nodes."), std::string::npos) << log;
  EXPECT_EQ(CountNodes<GeometryNode>(&graph), 1);
  EXPECT_EQ(CountNodes<MathNode>(&graph), 1);
  EXPECT_EQ(CountNodes<DiffuseBsdfNode>(&graph), 2);
  MathNode *kept = FindNode<MathNode>(&graph);
  // The surviving math node has taken over the consumer of the one that was merged away, so it
  // feeds both BSDFs.
  EXPECT_EQ(kept->output("Value")->links.size(), 2u);
}

// The two math nodes feed each other, and the BSDF reads one of them, which makes the cycle
// reachable from the surface. Cutting one link is enough to break it, and both nodes must still be
// compiled.
TEST_F(ShaderGraphTest, CycleIsCutOnceAndTheRestCompiles) {
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  MathNode *a = g->create_node<MathNode>();
  MathNode *b = g->create_node<MathNode>();
  a->value2 = 1.0f;
  b->value2 = 1.0f;
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(a->output("Value"), b->input("Value1"));
  g->connect(b->output("Value"), a->input("Value1"));
  g->connect(a->output("Value"), diffuse->input("Roughness"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);

  testing::internal::CaptureStderr();
  s.Update();
  const std::string err = testing::internal::GetCapturedStderr();
  // A second message would mean that another link was removed although the first cut had already
  // opened the cycle.
  EXPECT_EQ(Occurrences(err, "Veltra shader graph: detected cycle in graph, connection removed.\n"),
            1)
      << err;
  const Shader *shader = s.scene->shaders.back();
  EXPECT_TRUE(shader->has_surface);
  const std::vector<Entry> program = s.program();
  // The y component of this entry gives the index at which the shader's code begins; the loop runs
  // from there to the end marker.
  const uint start = program[4].y;
  int math_entries = 0;
  for (uint i = start; program[i].x != SVM_NODE_END; i++) {
    // The comparison adds 1 for a math entry and 0 for any other.
    math_entries += program[i].x == SVM_NODE_MATH;
  }
  EXPECT_EQ(math_entries, 4);  // both math nodes, two entries each
}

// Finalizing replaces the mix by a weight node, and each BSDF then receives its share through its
// SurfaceMixWeight input. The unlinked factor is carried over as a plain value.
TEST_F(ShaderGraphTest, MixClosureBecomesClosureWeights) {
  DiffuseBsdfNode *first = graph.create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *second = graph.create_node<DiffuseBsdfNode>();
  MixClosureNode *mix = graph.create_node<MixClosureNode>();
  mix->fac = 0.3f;
  graph.connect(first->output("BSDF"), mix->input("Closure1"));
  graph.connect(second->output("BSDF"), mix->input("Closure2"));
  graph.connect(mix->output("Closure"), surface());
  graph.finalize(nullptr);

  ASSERT_EQ(CountNodes<MixClosureWeightNode>(&graph), 1);
  MixClosureWeightNode *weight = FindNode<MixClosureWeightNode>(&graph);
  EXPECT_EQ(weight->fac, 0.3f);
  EXPECT_EQ(weight->input("Fac")->link, nullptr);
  // This mix is the outermost one, so there is no branch weight above it to pass in.
  EXPECT_EQ(weight->input("Weight")->link, nullptr);
  EXPECT_EQ(first->input("SurfaceMixWeight")->link, weight->output("Weight1"));
  EXPECT_EQ(second->input("SurfaceMixWeight")->link, weight->output("Weight2"));
  // Neither BSDF has a mix weight of its own here, so the branch weights are linked directly and
  // no add node is made.
  EXPECT_EQ(CountNodes<MathNode>(&graph), 0);
}

TEST_F(ShaderGraphTest, OwnMixWeightIsAddedToTheBranchWeight) {
  GeometryNode *geom = graph.create_node<GeometryNode>();
  DiffuseBsdfNode *first = graph.create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *second = graph.create_node<DiffuseBsdfNode>();
  EmissionNode *alone = graph.create_node<EmissionNode>();
  MixClosureNode *mix = graph.create_node<MixClosureNode>();
  MixClosureNode *top = graph.create_node<MixClosureNode>();
  graph.connect(geom->output("Backfacing"), first->input("SurfaceMixWeight"));
  second->surface_mix_weight = 0.25f;
  graph.connect(first->output("BSDF"), mix->input("Closure1"));
  graph.connect(second->output("BSDF"), mix->input("Closure2"));
  graph.connect(mix->output("Closure"), top->input("Closure1"));
  graph.connect(alone->output("Emission"), top->input("Closure2"));
  graph.connect(top->output("Closure"), surface());
  graph.finalize(nullptr);

  // Under a mix, a linked weight and a non-zero one each get an add node
  // of their own weight and the branch weight.
  ASSERT_EQ(CountNodes<MathNode>(&graph), 2);
  // The weight nodes did not exist before finalizing, so they are reached by walking back from the
  // leaf: first the add node, then the inner weight node.
  ShaderOutput *first_weight = first->input("SurfaceMixWeight")->link;
  ASSERT_NE(first_weight, nullptr);
  MathNode *add = dynamic_cast<MathNode *>(first_weight->parent);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->type, MATH_ADD);
  // The leaf's own weight goes into Value1 and the branch weight into Value2.
  EXPECT_EQ(add->input("Value1")->link, geom->output("Backfacing"));
  ShaderOutput *branch = add->input("Value2")->link;
  ASSERT_NE(branch, nullptr);
  EXPECT_EQ(branch->name(), ustring("Weight1"));
  // The inner weight node takes the outer branch weight.
  MixClosureWeightNode *inner = dynamic_cast<MixClosureWeightNode *>(branch->parent);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->input("Weight")->link, nullptr);
  // The inner mix was connected to Closure1 of the outer one, so it takes the outer Weight1.
  EXPECT_EQ(inner->input("Weight")->link->name(), ustring("Weight1"));

  MathNode *add2 = dynamic_cast<MathNode *>(second->input("SurfaceMixWeight")->link->parent);
  ASSERT_NE(add2, nullptr);
  // An unlinked own weight is copied into the add node as a value.
  EXPECT_EQ(add2->value1, 0.25f);
  EXPECT_EQ(add2->input("Value2")->link, inner->output("Weight2"));
  // With no weight of its own, this leaf is linked straight to the outer weight node and gets no
  // add node.
  EXPECT_EQ(alone->input("SurfaceMixWeight")->link->name(), ustring("Weight2"));
}

// With no mix above it, a closure contributes in full. The weight is stored as a plain 1, so no
// weight node or link is needed.
TEST_F(ShaderGraphTest, LeafWithoutMixGetsWeightOne) {
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
  graph.connect(diffuse->output("BSDF"), surface());
  graph.finalize(nullptr);
  EXPECT_EQ(diffuse->surface_mix_weight, 1.0f);
  EXPECT_EQ(diffuse->input("SurfaceMixWeight")->link, nullptr);
}

// Multiplying by zero folds to a constant, which would normally leave the consumer unlinked.
// Displacement must keep a link, so the constant is expected to arrive through a value node.
TEST_F(ShaderGraphTest, FoldedDisplacementStaysLinkedThroughAValueNode) {
  GeometryNode *geom = graph.create_node<GeometryNode>();
  MathNode *times_zero = graph.create_node<MathNode>();
  times_zero->type = MATH_MULTIPLY;
  times_zero->value2 = 0.0f;
  graph.connect(geom->output("Backfacing"), times_zero->input("Value1"));
  graph.connect(times_zero->output("Value"), graph.output()->input("Displacement"));
  graph.finalize(nullptr);

  ShaderOutput *link = graph.output()->input("Displacement")->link;
  ASSERT_NE(link, nullptr);
  ValueNode *value = dynamic_cast<ValueNode *>(link->parent);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value, 0.0f);
  // The folded math node and its source are gone.
  EXPECT_EQ(CountNodes<MathNode>(&graph), 0);
  // What remains is the output node and the value node.
  EXPECT_EQ(graph.nodes.size(), 2u);
}

// Neither BSDF has its normal linked, so finalizing has to supply one from a geometry node. Both
// must end up with the same node and not one each.
TEST_F(ShaderGraphTest, UnlinkedDefaultInputsShareOneGeometryNode) {
  DiffuseBsdfNode *first = graph.create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *second = graph.create_node<DiffuseBsdfNode>();
  MixClosureNode *mix = graph.create_node<MixClosureNode>();
  graph.connect(first->output("BSDF"), mix->input("Closure1"));
  graph.connect(second->output("BSDF"), mix->input("Closure2"));
  graph.connect(mix->output("Closure"), surface());
  graph.finalize(nullptr);

  ASSERT_EQ(CountNodes<GeometryNode>(&graph), 1);
  GeometryNode *geom = FindNode<GeometryNode>(&graph);
  EXPECT_EQ(first->input("Normal")->link, geom->output("Normal"));
  EXPECT_EQ(second->input("Normal")->link, geom->output("Normal"));
  // The geometry node's own script-only normal stays unlinked.
  EXPECT_EQ(geom->input("NormalIn")->link, nullptr);
}

// A float to float conversion changes nothing, so it counts as a proxy that can be taken out. If
// its input is linked, the consumer moves to that source; if not, the consumer takes over the
// stored value.
TEST_F(ShaderGraphTest, PassThroughConversionsAreRemoved) {
  GeometryNode *geom = graph.create_node<GeometryNode>();
  ConvertNode *linked = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::FLOAT);
  ConvertNode *unlinked = graph.create_node<ConvertNode>(SocketType::FLOAT, SocketType::FLOAT);
  EXPECT_EQ(linked->special_type, SHADER_SPECIAL_TYPE_PROXY);
  unlinked->value_float = 0.75f;
  DiffuseBsdfNode *a = graph.create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *b = graph.create_node<DiffuseBsdfNode>();
  graph.connect(geom->output("Backfacing"), linked->inputs[0]);
  graph.connect(linked->outputs[0], a->input("Roughness"));
  graph.connect(unlinked->outputs[0], b->input("Roughness"));
  // Runs this one step and not finalize, so no folding, merging or default links can affect the
  // result.
  graph.remove_pass_through_nodes();

  // Five nodes were created beside the output, and the two conversions are gone.
  EXPECT_EQ(graph.nodes.size(), 4u);
  EXPECT_EQ(a->input("Roughness")->link, geom->output("Backfacing"));
  EXPECT_EQ(b->input("Roughness")->link, nullptr);
  EXPECT_EQ(b->roughness, 0.75f);
}

// The copy keeps the node order but has nodes and links of its own. Its ids run from 1 to 3, and
// num_node_ids is one past the last id.
TEST_F(ShaderGraphTest, CopyNumbersItsNodesFromOne) {
  GeometryNode *geom = graph.create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
  diffuse->roughness = 0.5f;
  graph.connect(geom->output("Normal"), diffuse->input("Normal"));
  graph.connect(diffuse->output("BSDF"), surface());

  std::unique_ptr<ShaderGraph> copy(graph.copy());
  ASSERT_EQ(copy->nodes.size(), 3u);
  EXPECT_EQ(copy->num_node_ids, 4u);
  EXPECT_EQ(copy->nodes[0]->type, graph.output()->type);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(copy->nodes[i]->id, int(i) + 1);
    EXPECT_NE(copy->nodes[i], graph.nodes[i]);
  }
  // The cast relies on the order of creation: output, geometry, diffuse.
  DiffuseBsdfNode *diffuse_copy = static_cast<DiffuseBsdfNode *>(copy->nodes[2]);
  EXPECT_EQ(diffuse_copy->roughness, 0.5f);
  // The link must lead to the copied geometry node; a link to the original would tie the two
  // graphs together.
  EXPECT_EQ(diffuse_copy->input("Normal")->link, copy->nodes[1]->output("Normal"));
  EXPECT_EQ(copy->output()->input("Surface")->link, diffuse_copy->output("BSDF"));
  // The original keeps its own links.
  EXPECT_EQ(geom->output("Normal")->links.size(), 1u);
}

TEST_F(ShaderGraphTest, DumpWritesGraphvizText) {
  DiffuseBsdfNode *diffuse = graph.create_node<DiffuseBsdfNode>();
  // Set so that the label has a bump suffix to check.
  diffuse->bump = SHADER_BUMP_DX;
  graph.connect(diffuse->output("BSDF"), surface());
  const std::string path = lumo_test::MakeTempDir() + "/graph.dot";
  graph.dump_graph(path.c_str());
  const std::string text = lumo_test::ReadFile(path);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(text.rfind("digraph shader_graph {\nranksep=1.5\nrankdir=LR\nsplines=false\n", 0), 0u);
  EXPECT_NE(text.find("|diffuse_bsdf (bump:dx)|{<OUT_"), std::string::npos) << text;
  EXPECT_NE(text.find(" (BSDF:Surface)\n"), std::string::npos) << text;
  // The graph has a single link, so exactly one connection is written.
  EXPECT_EQ(Occurrences(text, "// CONNECTION: "), 1);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  // The parent directories do not exist, so the file cannot be opened. The error is expected on
  // standard output, unlike the connection errors, which go to standard error.
  const std::string missing = lumo_test::MakeTempDir() + "/no/such/dir/graph.dot";
  testing::internal::CaptureStdout();
  graph.dump_graph(missing.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error opening file for dumping the graph: " + missing + "\n");
}

// The diffuse and emission nodes count, the math node and the output do not. Nothing is linked, so
// the count does not depend on what reaches the surface.
TEST_F(ShaderGraphTest, CountClosures) {
  graph.create_node<DiffuseBsdfNode>();
  graph.create_node<EmissionNode>();
  graph.create_node<MathNode>();
  EXPECT_EQ(graph.count_closures(), 2);
}

}  // namespace
}  // namespace vlt

/*
 * Builds small shader graphs, compiles them through a scene update and checks the resulting
 * program of four-word entries, along with shader flags, allocations and error output. The program
 * opens with one jump entry per shader, whose y, z and w are the starts of its surface, volume and
 * displacement programs. Most tests call Register, create an UpdatedScene, add a graph with
 * AddShader and then call Update, which has to come after all changes to the scene. ShaderPrograms
 * then cuts out the programs of the last shader. The summary test needs no scene, as it only
 * formats fixed numbers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/shader/constant_fold.h"

#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

const uint kGrey = 0x3F4CCCCD;  // 0.8f

// Four jump entries come first, so the first shader's code starts at 4. Its surface takes entries
// 4 to 9, the last being the end entry, and its empty volume and displacement are the single end
// entries at 10 and 11. The other three shaders are empty and take three end entries each, which
// makes 12 + 9 = 21 in all.
TEST(SVMProgram, FreshSceneCompilesToTheGoldenProgram) {
  Register();
  UpdatedScene s;
  s.Update();
  const std::vector<Entry> expected = {
      {31, 4, 10, 11},   {31, 12, 13, 14},  {31, 15, 16, 17},  {31, 18, 19, 20},
      // default_surface: geometry normal, diffuse weight, roughness, closure.
      {12, 1, 0, 0},     {4, kGrey, kGrey, kGrey}, {15, 0, 3, 0}, {1, 0xFFFF0302, 0, 0},
      {0, 255, 255, 255}, {0, 0, 0, 0},     {0, 0, 0, 0},      {0, 0, 0, 0},
      // default_light (its emission of strength 0 folds away), background,
      // empty.
      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},
      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},      {0, 0, 0, 0},
      {0, 0, 0, 0},
  };
  EXPECT_EQ(s.program(), expected);

  const DeviceScene &d = s.scene->dscene;
  // Two flag words are stored per shader, so four shaders give eight; only the even words are set
  // here.
  ASSERT_EQ(d.shader_flag.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(d.shader_flag[i], i % 2 == 0 ? 0x1000u : 0u) << i;
  }
  // The whole list is compared, so the order of allocations and the repeated "__lookup_table" both
  // count.
  EXPECT_EQ(s.device.allocated,
            (std::vector<std::string>{"__svm_nodes", "__shader_flag", "__bvh_leaf_nodes", "__lookup_table",
                                      "__particles", "__sobol_directions", "__lookup_table"}));
  EXPECT_TRUE(s.scene->default_surface->has_surface);
  EXPECT_FALSE(s.scene->default_light->has_surface);
  EXPECT_FALSE(s.scene->shader_manager->need_update);

  // Same bytes from a second scene.
  UpdatedScene again;
  // Compilation must depend on nothing left over from the first scene, such as addresses or
  // counters.
  again.Update();
  EXPECT_EQ(again.program(), expected);
}

// After the reset the scene has eight shaders: the old defaults at 0 to 3 and the new ones at 4 to
// 7. That gives 8 jumps, 4 * 3 end entries for the unused shaders, 8 entries for the new surface
// and 3 * 3 for the empty rest, 37 in all.
TEST(SVMProgram, ResetSceneKeepsTheOldDefaultsUnused) {
  Register();
  UpdatedScene s;
  s.scene->reset();
  s.Update();
  const std::vector<Entry> program = s.program();
  ASSERT_EQ(program.size(), 37u);
  ASSERT_EQ(s.scene->shaders.size(), 8u);
  // Shaders 0..3 are unused: three end entries each.
  for (int i = 0; i < 4; i++) {
    // The code follows the eight jump entries. Shader 1, for example, starts at 8 + 3 = 11 and its
    // jump entry reads 11, 12, 13.
    const uint start = 8 + 3 * i;
    EXPECT_EQ(program[i], (Entry{31, start, start + 1, start + 2})) << i;
    EXPECT_FALSE(s.scene->shaders[i]->used);
  }
  for (size_t i = 8; i < 20; i++) {
    EXPECT_EQ(program[i], (Entry{0, 0, 0, 0})) << i;
  }
  EXPECT_EQ(program[4], (Entry{31, 20, 26, 27}));
  EXPECT_EQ(program[20], (Entry{12, 1, 0, 0}));
  EXPECT_EQ(program[23], (Entry{1, 0xFFFF0302, 0, 0}));
  EXPECT_EQ(program[5], (Entry{31, 28, 29, 30}));
  EXPECT_EQ(program[7], (Entry{31, 34, 35, 36}));
}

// The programs of the scene's last shader, cut at the starts its jump
// entry gives (a data entry may begin with the end code 0).
struct ShaderPrograms {
  // Members are initialized in the order of their declaration, so all is filled before jump is
  // copied out of it. Declaring jump first would read an empty vector.
  ShaderPrograms(const UpdatedScene &s, int index) : all(s.program()), jump(all[index]) {}
  // The bounds are not checked: begin must not exceed end, nor end the size of the program.
  std::vector<Entry> range(size_t begin, size_t end) const {
    return std::vector<Entry>(all.begin() + begin, all.begin() + end);
  }
  // With the bump program in front when there is one.
  std::vector<Entry> surface() const { return range(jump.y, jump.z); }
  std::vector<Entry> volume() const { return range(jump.z, jump.w); }
  // Runs to the end of the whole program, so it is right only when index names the last shader.
  std::vector<Entry> displacement() const { return range(jump.w, all.size()); }

  std::vector<Entry> all;
  Entry jump;
};

// A program with nothing to do consists of just this entry.
const Entry kEnd = {0, 0, 0, 0};

// The math node feeds the roughness of both closures. Emitted inside one branch, it would be
// skipped whenever that branch is jumped over, and the other closure would read a slot nobody
// wrote. So it has to come before both jumps, and only the code that belongs to a single closure
// may sit behind a jump.
TEST(SVMProgram, LinkedMixFactorJumpsOverBranchesAndSharesNodesBefore) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geom = g->create_node<GeometryNode>();
  MathNode *shared = g->create_node<MathNode>();
  shared->type = MATH_MULTIPLY;
  shared->value2 = 2.0f;
  DiffuseBsdfNode *first = g->create_node<DiffuseBsdfNode>();
  DiffuseBsdfNode *second = g->create_node<DiffuseBsdfNode>();
  MixClosureNode *mix = g->create_node<MixClosureNode>();
  g->connect(geom->output("Pointiness"), shared->input("Value1"));
  g->connect(shared->output("Value"), first->input("Roughness"));
  g->connect(shared->output("Value"), second->input("Roughness"));
  g->connect(geom->output("Backfacing"), mix->input("Fac"));
  g->connect(first->output("BSDF"), mix->input("Closure1"));
  g->connect(second->output("BSDF"), mix->input("Closure2"));
  g->connect(mix->output("Closure"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);
  s.Update();

  // The four default shaders take indices 0 to 3, so the added one is number 4.
  const std::vector<Entry> surface = ShaderPrograms(s, 4).surface();
  // The size stands for "not found"; the two ASSERT_LT checks below reject it before the positions
  // are used as indices.
  size_t jump_one = surface.size(), jump_zero = surface.size();
  int math_entries_before = 0;
  for (size_t i = 0; i < surface.size(); i++) {
    if (surface[i].x == SVM_NODE_JUMP_IF_ONE && jump_one == surface.size()) {
      jump_one = i;
    }
    if (surface[i].x == SVM_NODE_JUMP_IF_ZERO) {
      jump_zero = i;
    }
    if (surface[i].x == SVM_NODE_MATH) {
      // Until the first jump is seen, jump_one is the size and this holds; a math entry after the
      // jump fails it.
      EXPECT_LT(i, jump_one) << "the shared node belongs before the jumps";
      math_entries_before++;
    }
  }
  ASSERT_LT(jump_one, jump_zero);
  ASSERT_LT(jump_zero, surface.size());
  // One math node takes two entries, both beginning with SVM_NODE_MATH, so a second copy of the
  // node would make this 4.
  EXPECT_EQ(math_entries_before, 2);  // emitted once
  // Each branch: a weight entry and the two-entry closure; the roughness
  // and the mix weights are linked, so no constants.
  EXPECT_EQ(surface[jump_one].y, 3u);
  EXPECT_EQ(surface[jump_zero].y, 3u);
  // With the jump at position J, a skip of 3 passes J + 1 to J + 3 and lands on J + 4, which is
  // the second jump. Skipping from there lands on the end entry.
  EXPECT_EQ(jump_zero, jump_one + 4);
  EXPECT_EQ(surface[jump_zero + 4], kEnd);
  // Both test the factor's slot: the slot the geometry node wrote
  // "Backfacing" into.
  uint backfacing_slot = 255;
  // 255 stands for no slot, so a missing geometry entry fails the check after the loop.
  for (size_t i = 0; i < jump_one; i++) {
    if (surface[i].x == SVM_NODE_LIGHT_PATH && surface[i].y == 8) {
      backfacing_slot = surface[i].z;
    }
  }
  EXPECT_NE(backfacing_slot, 255u);
  EXPECT_EQ(surface[jump_one].z, backfacing_slot);
  EXPECT_EQ(surface[jump_zero].z, backfacing_slot);
  EXPECT_EQ(surface[jump_one + 1].x, uint(SVM_NODE_CLOSURE_SET_WEIGHT));
  EXPECT_EQ(surface[jump_one + 2].x, uint(SVM_NODE_CLOSURE_BSDF));
  // The weight node's factor comes from the same slot.
  bool weight_entry = false;
  for (size_t i = 0; i < jump_one; i++) {
    if (surface[i].x == SVM_NODE_MIX_CLOSURE_WEIGHT) {
      weight_entry = true;
      // The factor's slot is the lowest byte of y.
      EXPECT_EQ(surface[i].y & 0xFF, backfacing_slot);
    }
  }
  EXPECT_TRUE(weight_entry);
  // The shared value lives until its second consumer is emitted: both
  // closures read their roughness from its slot.
  uint math_slot = 255;
  for (size_t i = 0; i < jump_one; i++) {
    // The first entry of the pair has the operation in y, and the second has the result slot
    // there. Passing over MATH_MULTIPLY leaves the second.
    if (surface[i].x == SVM_NODE_MATH && surface[i].y != MATH_MULTIPLY) {
      math_slot = surface[i].y;
    }
  }
  // The second byte of y holds the roughness slot. If the slot were released after the first
  // closure, another value could overwrite it before the second one reads it.
  EXPECT_EQ((surface[jump_one + 2].y >> 8) & 0xFF, math_slot);
  EXPECT_EQ((surface[jump_zero + 2].y >> 8) & 0xFF, math_slot);
}

TEST(SVMProgram, UnlinkedIntegerIsStoredAsItself) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  ConvertNode *to_float = g->create_node<ConvertNode>(SocketType::INT, SocketType::FLOAT);
  to_float->value_int = 3;
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(to_float->outputs[0], diffuse->input("Roughness"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);
  s.Update();

  const std::vector<Entry> surface = ShaderPrograms(s, 4).surface();
  // After the geometry normal (slots 0-2): the integer, then its
  // conversion.
  ASSERT_GE(surface.size(), 3u);
  // The first 3 is the integer itself, not the bits of 3.0f; the second 3 is the slot it goes to.
  // The conversion then reads slot 3 and writes slot 4.
  EXPECT_EQ(surface[1], (Entry{SVM_NODE_VALUE_F, 3, 3, 0}));
  EXPECT_EQ(surface[2], (Entry{SVM_NODE_CONVERT, INT_TO_FLOAT, 3, 4}));
}

TEST(SVMProgram, ConversionsBetweenVectorKindsShareTheSlot) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geom = g->create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  // This pair changes the representation of the value in both directions, so each node needs its
  // own entry, unlike the point-to-colour link.
  ConvertNode *to_int = g->create_node<ConvertNode>(SocketType::FLOAT, SocketType::INT);
  ConvertNode *back = g->create_node<ConvertNode>(SocketType::INT, SocketType::FLOAT);
  // Position (a point) into the colour: a point-to-colour conversion that
  // writes nothing.
  g->connect(geom->output("Position"), diffuse->input("Color"));
  g->connect(geom->output("Backfacing"), to_int->inputs[0]);
  g->connect(to_int->outputs[0], back->inputs[0]);
  g->connect(back->outputs[0], diffuse->input("Roughness"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);
  s.Update();

  const std::vector<Entry> surface = ShaderPrograms(s, 4).surface();
  uint position_slot = 255;
  int converts = 0;
  for (const Entry &e : surface) {
    if (e.x == SVM_NODE_GEOMETRY && e.y == 0) {
      position_slot = e.z;
    }
    if (e.x == SVM_NODE_CONVERT) {
      converts++;
      EXPECT_TRUE(e.y == FLOAT_TO_INT || e.y == INT_TO_FLOAT) << e;
    }
    if (e.x == SVM_NODE_CLOSURE_WEIGHT) {
      // The closure weight must read the very slot that the position was written to, which shows
      // that nothing was copied in between.
      EXPECT_EQ(e.y, position_slot);
    }
  }
  EXPECT_NE(position_slot, 255u);
  EXPECT_EQ(converts, 2);
}

// A value node whose program writes nothing, so its output never gets a
// slot.
class SilentValueNode : public ValueNode {
 public:
  explicit SilentValueNode(NodeCreation c) : ValueNode(c) {}
  // A copy of the graph has to keep this class. With the inherited clone it would hold a plain
  // ValueNode, and the overrides below would be lost.
  ShaderNode *clone() const override { return new SilentValueNode(*this); }
  void compile_svm(SVMCompiler &) override {}
  // Does nothing, so the node cannot replace itself with a constant and the link is still there
  // when the program is compiled.
  void fold_constants(const ConstantFolder &) override {}
};

TEST(SVMProgram, InputFromAnOutputWithoutSlotReadsItsOwnValue) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  SilentValueNode *silent = g->create_node<SilentValueNode>();
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  // The value that the input has to fall back on when its link yields no slot.
  diffuse->roughness = 0.7f;
  g->connect(silent->output("Value"), diffuse->input("Roughness"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);
  s.Update();

  const std::vector<Entry> surface = ShaderPrograms(s, 4).surface();
  // Geometry normal, closure weight, roughness value, two closure entries and the end entry.
  ASSERT_EQ(surface.size(), 6u);
  EXPECT_EQ(surface[2], (Entry{SVM_NODE_VALUE_F, Bits(0.7f), 3, 0}));
  // The second byte of 0xFFFF0302 is 3, the slot that the value entry above has just filled.
  EXPECT_EQ(surface[3], (Entry{SVM_NODE_CLOSURE_BSDF, 0xFFFF0302, Bits(0.7f), 0}));
  // Its slot is released with the node like any constant.
  EXPECT_EQ(s.scene->shaders.back()->has_surface, true);
}

TEST(SVMProgram, StackExhaustionEmptiesOnlyThatProgram) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geom = g->create_node<GeometryNode>();
  // 260 different values alive at once, then summed.
  const int n = 260;
  std::vector<MathNode *> values;
  for (int i = 0; i < n; i++) {
    MathNode *m = g->create_node<MathNode>();
    // A different operand in each node keeps the nodes from being equal, so they cannot be merged
    // into one.
    m->value2 = float(i + 1);
    g->connect(geom->output("Backfacing"), m->input("Value1"));
    values.push_back(m);
  }
  ShaderOutput *sum = values[0]->output("Value");
  // A chain of 259 additions uses every value, so none can be dropped as unused. Slots are stored
  // in one byte with 255 meaning none, so 260 live floats cannot all have one.
  for (int i = 1; i < n; i++) {
    MathNode *add = g->create_node<MathNode>();
    g->connect(sum, add->input("Value1"));
    g->connect(values[i]->output("Value"), add->input("Value2"));
    sum = add->output("Value");
  }
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(sum, diffuse->input("Roughness"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g, "big");

  // Capturing has to begin before the update, since the message is printed while the shader
  // compiles.
  testing::internal::CaptureStderr();
  s.Update();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Veltra: out of SVM stack space, shader \"big\" too big.\n");

  const ShaderPrograms p(s, 4);
  // All three programs shrink to their end entries, yet the jump entry stays valid and the shader
  // can still be run.
  EXPECT_EQ(p.surface(), std::vector<Entry>{kEnd});
  EXPECT_EQ(p.volume(), std::vector<Entry>{kEnd});
  EXPECT_EQ(p.displacement(), std::vector<Entry>{kEnd});
  // The defaults compile as before.
  EXPECT_EQ(p.all[0], (Entry{31, 5, 11, 12}));
  EXPECT_EQ(p.all[5], (Entry{12, 1, 0, 0}));
}

// A diffuse surface with a linked displacement of geometry "Backfacing"
// times 0.5.
Shader *AddDisplacedShader(Scene *scene, int method) {
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geom = g->create_node<GeometryNode>();
  MathNode *height = g->create_node<MathNode>();
  height->type = MATH_MULTIPLY;
  height->value2 = 0.5f;
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(geom->output("Backfacing"), height->input("Value1"));
  g->connect(height->output("Value"), g->output()->input("Displacement"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  Shader *shader = AddShader(scene, g, "displaced");
  // Set after AddShader but before the caller's Update, which is what reads it.
  shader->displacement_method = method;
  return shader;
}

// The three methods differ in whether a bump program runs before the surface and whether it is
// enclosed by entries that save and restore state. The flag 0x20000 goes with the rows that have a
// bump program, and 0x400000 with DISPLACE_TRUE and DISPLACE_BOTH.
TEST(SVMProgram, DisplacementLayouts) {
  Register();
  const struct {
    int method;
    bool bump_program;
    bool bump_state;
    uint flag;
  } cases[] = {
      {DISPLACE_BUMP, true, false, 0x1000 | 0x200000 | 0x20000},
      {DISPLACE_TRUE, false, false, 0x1000 | 0x400000 | 0x200000},
      {DISPLACE_BOTH, true, true, 0x1000 | 0x400000 | 0x200000 | 0x20000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    UpdatedScene s;
    Shader *shader = AddDisplacedShader(s.scene.get(), c.method);
    s.Update();
    const ShaderPrograms p(s, 4);
    // The bump graph exists for all three methods, even for DISPLACE_TRUE, where no bump program
    // is emitted.
    EXPECT_NE(shader->graph_bump, nullptr);
    EXPECT_TRUE(shader->has_displacement);
    // With two flag words per shader, shader 4 has its first at 4 * 2 = 8.
    EXPECT_EQ(s.scene->dscene.shader_flag[8], c.flag);

    const std::vector<Entry> displacement = p.displacement();
    ASSERT_GE(displacement.size(), 2u);
    // The last entry is the end entry, so the one before it must store the displacement.
    EXPECT_EQ(displacement[displacement.size() - 2].x, uint(SVM_NODE_SET_DISPLACEMENT));

    // y is the bump program when there is one; it runs straight on into
    // the surface program, whose first entry is then the geometry normal
    // of the diffuse node.
    const std::vector<Entry> first = p.surface();
    bool set_bump = false, set_normal = false;
    for (const Entry &e : first) {
      set_bump = set_bump || e.x == SVM_NODE_SET_BUMP;
      set_normal = set_normal || e.x == SVM_NODE_CLOSURE_SET_NORMAL;
    }
    EXPECT_EQ(set_bump, c.bump_program);
    EXPECT_EQ(set_normal, c.bump_program);
    EXPECT_EQ(first.front().x == SVM_NODE_ENTER_BUMP_EVAL, c.bump_state);
    if (c.bump_state) {
      const uint slot = first.front().y;
      // 0 can stand for "not found" because entry 0 is the matching enter entry.
      size_t leave = 0;
      for (size_t i = 0; i < first.size(); i++) {
        if (first[i].x == SVM_NODE_LEAVE_BUMP_EVAL) {
          leave = i;
        }
      }
      ASSERT_GT(leave, 0u);
      // Leaving must restore from the slot that entering saved to; another slot would hand the
      // surface program wrong state.
      EXPECT_EQ(first[leave].y, slot);
      // Directly followed by the surface program.
      EXPECT_EQ(first[leave + 1].x, uint(SVM_NODE_GEOMETRY));
    }
  }
}

TEST(SVMProgram, UnusedShaderKeepsOnlyItsBumpStateEntries) {
  Register();
  UpdatedScene s;
  AddDisplacedShader(s.scene.get(), DISPLACE_BOTH);
  // No mesh uses it.
  delete s.scene->meshes.back();
  // Removes the pointer left behind by the delete, so that the update does not touch a freed mesh.
  s.scene->meshes.pop_back();
  s.Update();
  const ShaderPrograms p(s, 4);
  EXPECT_FALSE(s.scene->shaders[4]->used);
  // The enter and leave entries are still written, with slot 0, but nothing stands between them.
  EXPECT_EQ(p.surface(), (std::vector<Entry>{{SVM_NODE_ENTER_BUMP_EVAL, 0, 0, 0},
                                             {SVM_NODE_LEAVE_BUMP_EVAL, 0, 0, 0},
                                             kEnd}));
  EXPECT_EQ(p.volume(), std::vector<Entry>{kEnd});
  EXPECT_EQ(p.displacement(), std::vector<Entry>{kEnd});
}

// Subtotals are sums: 0.5 + 0.25 = 0.75 for finalizing and 1 + 0 + 2 + 0 = 3 for generating. The
// total is time_total as given, 4 and not 3.75. The bump and displacement times are left unset and
// have to start at zero.
TEST(SVMProgram, SummaryReport) {
  SVMCompileSummary summary;
  summary.num_svm_nodes = 21;
  summary.peak_stack_usage = 4;
  summary.time_finalize = 0.5;
  summary.time_finalize_bump = 0.25;
  summary.time_generate_surface = 1.0;
  summary.time_generate_volume = 2.0;
  summary.time_total = 4.0;
  EXPECT_EQ(summary.report(),
            "Number of SVM nodes: 21\n"
            "Peak stack usage:    4\n"
            "Time (in seconds):\n"
            "  Finalize:          0.500000\n"
            "  Bump finalize:     0.250000\n"
            "Finalize:            0.750000\n"
            "  Surface:           1.000000\n"
            "  Bump:              0.000000\n"
            "  Volume:            2.000000\n"
            "  Displacement:      0.000000\n"
            "Generate:            3.000000\n"
            "Total:               4.000000\n");
}

TEST(SVMProgram, CancelLeavesTheManagerTagged) {
  Register();
  UpdatedScene s;
  // Cancelled before the update begins, so nothing may reach the device. Keeping need_update set
  // lets a later update do the work.
  s.progress.set_cancel("stop");
  s.Update();
  EXPECT_TRUE(s.scene->shader_manager->need_update);
  EXPECT_EQ(s.scene->dscene.svm_nodes.size(), 0u);
  EXPECT_TRUE(s.device.allocated.empty());
}

}  // namespace
}  // namespace vlt

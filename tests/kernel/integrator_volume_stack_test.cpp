// The volume stack of a path: crossings, the camera walk over sorted
// boundary hits and the two queries over the entries.

#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"

namespace vlt {
namespace integrator_volume_stack_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace integrator_volume_stack_test
}  // namespace vlt

namespace {

namespace k = vlt::integrator_volume_stack_test;
using k::VolumeStackEntry;
using vlt::KernelContext;

using Entries = std::vector<std::pair<int, int>>;

// Collects the live entries as (object, shader) pairs, from the bottom up to the first shader of
// -1. The slot bound ends the loop if a terminator was never written. Shader values are returned
// unmasked, so callers that care only for the id have to mask them.
Entries Read(const VolumeStackEntry *stack) {
  Entries e;
  for (int i = 0; i < VOLUME_STACK_SLOTS && stack[i].shader != -1; i++) {
    e.push_back({stack[i].object, stack[i].shader});
  }
  return e;
}

// An empty stack whose unused slots hold a recognisable filler. The filler is not -1, so a push
// that forgets to write the terminator after its entry makes Read run on into 0x55555555 values
// and the comparison fails.
struct Stack {
  VolumeStackEntry entries[VOLUME_STACK_SLOTS];
  Stack() {
    std::memset(entries, 0x55, sizeof(entries));
    entries[0].shader = -1;
  }
};

// A crossing of object o (shader 100 + o) as the hit set-up describes it.
void Cross(Stack &s, int object, bool backfacing, bool has_volume = true) {
  // Only object, shader and flags are set. The context passed below is null, so the update has to
  // work from these three fields and the entries.
  k::ShadingPoint sd;
  sd.object = object;
  sd.shader = 100 + object;
  sd.flags = (has_volume ? vlt::SHADER_FLAG_HAS_VOLUME : 0) |
             (backfacing ? k::SHADING_FLAG_BACKFACING : 0);
  k::volume_stack_update(nullptr, &sd, s.entries);
}

// A context with null array pointers and zero constants; each test then fills in just the fields
// its calls read.
std::unique_ptr<KernelContext> Context() {
  std::unique_ptr<KernelContext> kg(new KernelContext);
  std::memset(kg.get(), 0, sizeof(KernelContext));
  return kg;
}

TEST(IntegratorVolumeStack, WorldVolumeOrEmpty) {
  auto kg = Context();
  Stack s;
  kg->constants.background.volume_shader = 7;
  k::volume_stack_set_world(kg.get(), s.entries);
  EXPECT_EQ(Read(s.entries), (Entries{{-1, 7}}));
  // The stack still holds the entry from the first call, so this also checks that setting the
  // world resets the stack instead of appending to it. The world entry has object -1, which is why
  // emptiness is told by the shader.
  kg->constants.background.volume_shader = -1;
  k::volume_stack_set_world(kg.get(), s.entries);
  EXPECT_EQ(Read(s.entries), Entries{});
}

TEST(IntegratorVolumeStack, CrossingsEnterAndLeaveInOrder) {
  Stack s;
  Cross(s, 1, false);
  Cross(s, 2, false);
  Cross(s, 3, false);
  Cross(s, 2, false);  // entered twice: once
  Cross(s, 9, false, false);  // no volume program
  Cross(s, 9, true, false);
  EXPECT_EQ(Read(s.entries), (Entries{{1, 101}, {2, 102}, {3, 103}}));
  // Removal closes the gap: object 3 moves down from index 2 to 1 and the order of the others is
  // kept.
  Cross(s, 2, true);  // the middle one leaves
  EXPECT_EQ(Read(s.entries), (Entries{{1, 101}, {3, 103}}));
  // Leaving an object that is not on the stack must change nothing, as happens when a path starts
  // inside a mesh that was never recorded.
  Cross(s, 5, true);  // never entered
  Cross(s, 1, true);
  EXPECT_EQ(Read(s.entries), (Entries{{3, 103}}));
  // The terminator has to move down with the entries. Left at its old place, it would let the
  // stale copies above index 0 read as live.
  EXPECT_EQ(s.entries[1].shader, -1);
}

TEST(IntegratorVolumeStack, FifteenVolumesFillTheStack) {
  Stack s;
  // Sixteen crossings for fifteen places: objects 0 to 14 are stored and object 15 is dropped,
  // because the last slot is kept for the terminator.
  for (int o = 0; o < 16; o++) {
    Cross(s, o, false);
  }
  Entries full = Read(s.entries);
  ASSERT_EQ(full.size(), 15u);
  EXPECT_EQ(full.back().first, 14);
  EXPECT_EQ(s.entries[15].shader, -1);
  // Once object 4 leaves, 5 slides into index 4 and a place opens at the top, so object 15 is
  // accepted this time and ends up at index 14.
  Cross(s, 4, true);
  Cross(s, 15, false);
  Entries after = Read(s.entries);
  ASSERT_EQ(after.size(), 15u);
  EXPECT_EQ(after[4].first, 5);
  EXPECT_EQ(after.back().first, 15);
}

TEST(IntegratorVolumeStack, CameraWalkEntersWhatEnclosesTheCamera) {
  struct Case {
    const char *what;
    // (object, back-facing) in distance order.
    std::vector<std::pair<int, bool>> hits;
    Entries stack;
  };
  std::vector<std::pair<int, bool>> many;
  for (int o = 0; o < 32; o++) {
    many.push_back({o, true});
  }
  Entries fifteen;
  for (int o = 0; o < 15; o++) {
    fifteen.push_back({o, 100 + o});
  }
  // A back face seen first means that the camera is inside that object. In the second case the
  // front face comes first and records object 2 as entered along the ray, so its later back face
  // adds nothing. A repeated back face of one mesh adds one entry.
  const Case cases[] = {
      {"box around the camera", {{1, true}}, {{1, 101}}},
      {"box in front", {{2, false}, {2, true}}, {}},
      {"both", {{2, false}, {2, true}, {1, true}}, {{1, 101}}},
      {"two back faces of one mesh", {{3, true}, {3, true}}, {{3, 103}}},
      {"32 enclosing objects", many, fifteen},
  };
  for (const Case &c : cases) {
    Stack s;
    k::CameraVolumeWalk walk;
    // Both counters restart for each case, since the walk carries its record of entered objects
    // from one crossing to the next.
    walk.entered_count = 0;
    walk.appended = 0;
    for (auto h : c.hits) {
      k::volume_stack_camera_crossing(&walk, s.entries, h.first, 100 + h.first, h.second);
    }
    EXPECT_EQ(Read(s.entries), c.stack) << c.what;
    // Counts the entries stored and not the hits seen: 32 enclosing objects give 15.
    EXPECT_EQ(walk.appended, int(c.stack.size())) << c.what;
    EXPECT_EQ(s.entries[c.stack.size()].shader, -1) << c.what;
  }
}

TEST(IntegratorVolumeStack, HitsSortByDistance) {
  vlt::HitRecord hits[5];
  const float t[5] = {3, 1, 4, 1.5f, 0};
  for (int i = 0; i < 5; i++) {
    hits[i].t = t[i];
    // The input position is kept in prim, so the order after sorting can be read back. Distances
    // 0, 1, 1.5, 3, 4 came from positions 4, 1, 3, 0, 2.
    hits[i].prim = i;
  }
  k::hits_sort_by_distance(hits, 5);
  const int order[5] = {4, 1, 3, 0, 2};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(hits[i].prim, order[i]) << i;
  }
}

TEST(IntegratorVolumeStack, SamplingModeAndHeterogeneity) {
  auto kg = Context();
  // Shaders 0 distance, 1 equiangular, 2 multiple importance, 3
  // heterogeneous distance.
  std::vector<uint32_t> flags = {0, 0, vlt::SHADER_FLAG_VOLUME_EQUIANGULAR, 0,
                                 vlt::SHADER_FLAG_VOLUME_MIS, 0,
                                 vlt::SHADER_FLAG_HETEROGENEOUS_VOLUME, 0};
  kg->__shader_flag.data = flags.data();
  // A lamp has to exist, or the mode would be distance for every non-empty stack and the cases
  // below could not differ.
  kg->constants.integrator.lamp_count = 1;
  const int D = k::SEGMENT_SAMPLING_DISTANCE, E = k::SEGMENT_SAMPLING_EQUIANGULAR,
            M = k::SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE;
  struct Case {
    std::vector<int> shaders;
    int mode;
    bool heterogeneous;
  };
  // Mixing distance and equiangular gives multiple importance in either order, and one multiple
  // importance shader decides for the whole stack. A single heterogeneous entry is enough for the
  // second query.
  const Case cases[] = {
      {{}, k::SEGMENT_SAMPLING_NONE, false},
      {{0}, D, false},
      {{0, 1}, M, false},
      {{1, 0}, M, false},
      {{1, 1}, E, false},
      {{1, 2, 1}, M, false},
      {{3, 0}, D, true},
  };
  for (const Case &c : cases) {
    Stack s;
    for (size_t i = 0; i < c.shaders.size(); i++) {
      // The first entry carries a bit above the low 23 bits of the shader id. The queries must
      // strip it before they index the flags: for {1, 1} the first value is 0x800001 and must
      // still be read as shader 1.
      k::volume_stack_push(s.entries, int(i), c.shaders[i] | (i == 0 ? 0x800000 : 0));
    }
    EXPECT_EQ(k::pick_segment_sampling_mode(kg.get(), s.entries), c.mode) << c.shaders.size();
    EXPECT_EQ(k::any_heterogeneous_volume(kg.get(), s.entries), c.heterogeneous);
  }
  // Without lamps: distance whatever the shaders say.
  kg->constants.integrator.lamp_count = 0;
  Stack s;
  k::volume_stack_push(s.entries, 0, 1);
  EXPECT_EQ(k::pick_segment_sampling_mode(kg.get(), s.entries), D);
}

// Boxes with an absorbing volume around the origin; the camera ray starts
// there looking down -z.
struct VolumeBoxes {
  VolumeBoxes() {
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::AbsorptionVolumeNode *v = g->create_node<vlt::AbsorptionVolumeNode>();
    g->connect(v->output("Volume"), g->output()->input("Volume"));
    shader = s.AddShader(g, "fog");
  }
  // Runs the managers and sets the stack up from the camera ray.
  Entries FromCamera(bool inside) {
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(s.Update(), "");
    KernelContext &kg = s.context();
    EXPECT_NE(kg.constants.integrator.scene_has_volumes, 0);
    // Written after Update, so nothing the managers store in the constants can replace the value
    // asked for.
    kg.constants.cam.is_inside_volume = inside ? 1 : 0;
    std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
    k::BounceState state;
    std::memset(&state, 0, sizeof(state));
    state.flags = vlt::RKF_CAMERA | vlt::RKF_NO_EMISSION_MIS;
    vlt::KernelRay ray;
    std::memset(&ray, 0, sizeof(ray));
    ray.D = vlt::make_float3(0, 0, -1);
    // The origin is zero from the memset, and the length reaches beyond the largest box used
    // below, so no enclosing back face is cut off.
    ray.t = 100.0f;
    Stack stack;
    k::volume_stack_from_camera(&kg, sd.get(), &state, &ray, stack.entries);
    return Read(stack.entries);
  }
  int Shader() { return s.scene().shader_manager->shader_id(shader); }

  lumo_test::KernelScene s;
  vlt::Shader *shader;
};

TEST(IntegratorVolumeStack, CameraSetUpFromTheBoundariesItsRayCrosses) {
  {
    VolumeBoxes b;
    // The ray also passes through the second box at z = -10, but meets its front face before its
    // back face, so only the box around the origin is entered.
    int around = b.s.AddBox(vlt::make_float3(0, 0, 0), 2, b.shader);
    b.s.AddBox(vlt::make_float3(0, 0, -10), 1, b.shader);
    Entries entered = b.FromCamera(true);
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].first, around);
    EXPECT_EQ(entered[0].second & 0x7fffff, b.Shader() & 0x7fffff);
    // Without the camera flag: the world volume alone, here none.
    EXPECT_EQ(b.FromCamera(false), Entries{});
  }
  {
    // 32 nested boxes: 32 back faces, 15 entries, nearest first.
    VolumeBoxes b;
    for (int i = 0; i < 32; i++) {
      b.s.AddBox(vlt::make_float3(0, 0, 0), float(i + 1), b.shader);
    }
    Entries entered = b.FromCamera(true);
    ASSERT_EQ(entered.size(), 15u);
    for (int i = 0; i < 15; i++) {
      // Boxes are added from small to large, so the object index equals the rank by distance.
      // Index 14 is the last to fit.
      EXPECT_EQ(entered[size_t(i)].first, i);
    }
  }
}

}  // namespace

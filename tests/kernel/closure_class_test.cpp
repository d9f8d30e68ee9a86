// Closure classes over every kind number: the class, the light-pass slot a
// response is filed in, the colour summary that takes its weight, and the
// closure slots the shader compiler reserves for a node of the kind.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kernel/cpu/kernel_cpu.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"

namespace vlt {
namespace closure_class_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_class_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_class_test;

// Checks the kernel's closure classification against a table of expected results for kind numbers
// 0 to 42. Each kind is looked up directly, then placed as the only closure of a ShadingPoint to
// see which colour summary takes its weight, then set on a graph node to count the slots reserved.
// The order of these names matters: after kNoColour they follow the colours array in the test, one
// place later.
enum Colour { kNoColour, kDiffuse, kGlossy, kTransmission, kSubsurface, kTransparent };

TEST(ClosureClass, EveryKind) {
  vlt::register_node_types();
  struct Range {
    int first, last;
    int closure_class;
    int slot;  // -1: none
    // Kept apart from slot because the two can disagree: kinds 32 to 34 have no slot yet add to
    // the subsurface colour, while 41 has a slot and no colour.
    Colour colour;
    int compiled_slots;
  } ranges[] = {
      {0, 0, k::CLOSURE_CLASS_NONE, -1, kNoColour, 0},
      {1, 1, k::CLOSURE_CLASS_NONE, -1, kNoColour, 1},
      {2, 5, k::CLOSURE_CLASS_DIFFUSE, k::EVAL_DIFFUSE, kDiffuse, 1},
      {6, 9, k::CLOSURE_CLASS_GLOSSY, k::EVAL_GLOSSY, kGlossy, 1},
      // Multiscatter takes an extra block.
      {10, 10, k::CLOSURE_CLASS_GLOSSY, k::EVAL_GLOSSY, kGlossy, 2},
      {11, 12, k::CLOSURE_CLASS_GLOSSY, k::EVAL_GLOSSY, kGlossy, 1},
      {13, 13, k::CLOSURE_CLASS_GLOSSY, k::EVAL_GLOSSY, kGlossy, 2},
      {14, 19, k::CLOSURE_CLASS_GLOSSY, k::EVAL_GLOSSY, kGlossy, 1},
      {20, 24, k::CLOSURE_CLASS_TRANSMISSION, k::EVAL_TRANSMISSION, kTransmission, 1},
      // Glass splits in two.
      {25, 28, k::CLOSURE_CLASS_TRANSMISSION, k::EVAL_TRANSMISSION, kTransmission, 2},
      {29, 29, k::CLOSURE_CLASS_TRANSMISSION, k::EVAL_TRANSMISSION, kTransmission, 1},
      {30, 30, k::CLOSURE_CLASS_SUBSURFACE_DIFFUSE, k::EVAL_SUBSURFACE, kSubsurface, 1},
      {31, 31, k::CLOSURE_CLASS_TRANSPARENT, k::EVAL_TRANSPARENT, kTransparent, 1},
      // A profile brings its two companions.
      {32, 34, k::CLOSURE_CLASS_BSSRDF, -1, kSubsurface, 3},
      {35, 38, k::CLOSURE_CLASS_NON_SCATTERING, -1, kNoColour, 1},
      {39, 39, k::CLOSURE_CLASS_NONE, -1, kNoColour, 1},
      {40, 40, k::CLOSURE_CLASS_ABSORPTION, -1, kNoColour, 1},
      {41, 41, k::CLOSURE_CLASS_SCATTER, k::EVAL_VOLUME, kNoColour, 1},
      // Unset distribution: counted as one until the compiler saves it.
      {42, 42, k::CLOSURE_CLASS_NONE, -1, kNoColour, 1},
  };
  int next = 0;
  std::unique_ptr<k::ShadingPoint> sd(new k::ShadingPoint);
  const vlt::float3 weight = k::make_float3(1.0f, 2.0f, 4.0f);
  for (const Range &r : ranges) {
    // A gap or overlap between rows stops the test. After {6, 9} next is 10, so the following row
    // must start there.
    ASSERT_EQ(r.first, next) << "ranges cover 0..42 in order";
    next = r.last + 1;
    for (int kind = r.first; kind <= r.last; kind++) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(k::closure_kind_class(kind), r.closure_class);
      // Takes the kind number, not the class: kinds 0 and 1 pass although their class is NONE.
      EXPECT_EQ(k::closure_class_is_bsdf(kind), kind < 32);
      EXPECT_EQ(k::eval_slot_of_kind(kind), r.slot);

      // Clears what the previous kind left, so the closure filled in below is the only
      // contribution.
      std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
      sd->closure_count = 1;
      sd->closures[0].type = kind;
      sd->closures[0].weight = weight;
      const vlt::float3 colours[] = {
          k::shading_point_diffuse_color(nullptr, sd.get()),
          k::shading_point_glossy_color(nullptr, sd.get()),
          k::shading_point_transmission_color(nullptr, sd.get()),
          k::shading_point_subsurface_color(nullptr, sd.get()),
          k::shading_point_transparency(nullptr, sd.get()),
      };
      for (int c = 0; c < 5; c++) {
        // 2 is the y component of weight. For a glossy kind r.colour is 2, so only colours[1] may
        // hold it and the other four must be 0.
        const float expect = (c + 1 == r.colour) ? 2.0f : 0.0f;
        EXPECT_EQ(colours[c].y, expect) << "colour summary " << c;
      }

      vlt::ShaderGraph graph;
      vlt::DiffuseBsdfNode *node = graph.create_node<vlt::DiffuseBsdfNode>();
      // The diffuse node is just a carrier; its closure is overwritten with the kind under test.
      node->closure = static_cast<vlt::ClosureKind>(kind);
      EXPECT_EQ(graph.count_closures(), r.compiled_slots);
    }
  }
  // Catches rows missing at the end of the table, which the check inside the loop can't see.
  EXPECT_EQ(next, 43);
}

}  // namespace

// Nodes that read the shading point, its object and the camera: each case
// runs a small program and reads the node's output back through the
// closure weight register.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cases/node_program.h"
#include "cases/shading_point_view.h"
#include "cases/surface_cases.h"

namespace {

using vlt::float3;
using vlt::float4;

struct Box {
  ShadingPoint sd;
};

vlt::KernelTransform Rows(float4 x, float4 y, float4 z) {
  return vlt::KernelTransform{x, y, z, float4{0, 0, 0, 1}};
}

// A scene of one object and a camera; the shading point starts on the
// object, front-facing, at P = (1, 2, 3).
struct NodeScene {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<Box> start{new Box};
  NodeProgram program;

  NodeScene() {
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(&start->sd, 0, sizeof(ShadingPoint));
    ShadingPoint &sd = start->sd;
    sd.P = float3{1, 2, 3, 0};
    sd.N = float3{0, 0, 1, 0};
    sd.Ng = sd.N;
    sd.I = float3{0, 0, 1, 0};
    sd.object = 0;
    sd.primitive = 0;
    sd.primitive_type = 1;
    // Object: scale 2 along x, then move by (1, 2, 3).
    sd.object_to_world = Rows(float4{2, 0, 0, 1}, float4{0, 1, 0, 2}, float4{0, 0, 1, 3});
    sd.world_to_object = Rows(float4{0.5f, 0, 0, -0.5f}, float4{0, 1, 0, -2}, float4{0, 0, 1, -3});
    // Camera at (0, 0, -5) looking along +z.
    kg->constants.cam.camera_to_world = Rows(float4{1, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 1, -5});
    kg->constants.cam.world_to_camera = Rows(float4{1, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 1, 5});
  }

  // Binds the program and runs it on every build from the start point.
  float3 Run(int path_flag = 0) {
    program.Bind(*kg);
    return OnEveryBuild([&](const SurfaceCaseEntries &e) {
      std::unique_ptr<Box> box(new Box(*start));
      e.run_surface_program(kg.get(), &box->sd, path_flag);
      return box->sd.closure_weight;
    });
  }
};

void ExpectNear3(const float3 &got, const float3 &want, const std::string &what) {
  EXPECT_NEAR(got.x, want.x, 1e-6f) << what;
  EXPECT_NEAR(got.y, want.y, 1e-6f) << what;
  EXPECT_NEAR(got.z, want.z, 1e-6f) << what;
}

TEST(KernelShadingNodes, VectorTransformBetweenSpaces) {
  struct Case {
    unsigned kind, from, to;
    bool object;
    float3 in, out;
  } cases[] = {
      // Points take the translation, vectors not.
      {1, 1, 0, true, {1, 1, 1, 0}, {3, 3, 4, 0}},
      {0, 1, 0, true, {1, 1, 1, 0}, {2, 1, 1, 0}},
      {1, 0, 1, true, {3, 3, 4, 0}, {1, 1, 1, 0}},
      // A normal goes with the vector matrix, then to unit length.
      {2, 1, 0, true, {1, 1, 0, 0}, {0.89442718f, 0.44721359f, 0, 0}},
      // No object: object space is world space, the camera still applies.
      {1, 1, 0, false, {1, 1, 1, 0}, {1, 1, 1, 0}},
      {1, 1, 2, false, {1, 1, 1, 0}, {1, 1, 6, 0}},
      {1, 2, 1, true, {1, 1, 6, 0}, {0, -1, -2, 0}},
      // Same space and unknown spaces change nothing; a zero normal stays
      // zero.
      {1, 2, 2, true, {7, 8, 9, 0}, {7, 8, 9, 0}},
      {1, 3, 0, true, {7, 8, 9, 0}, {7, 8, 9, 0}},
      {2, 0, 2, true, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    NodeScene scene;
    scene.start->sd.object = c.object ? 0 : -1;
    scene.program.Value(10, c.in.x, c.in.y, c.in.z)
        .Add(38, NodeProgram::Pack(c.kind, c.from, c.to, 0), NodeProgram::Pack(10, 20, 0, 0), 0)
        .Weight(20);
    ExpectNear3(scene.Run(), c.out,
                "kind " + std::to_string(c.kind) + " from " + std::to_string(c.from) + " to " +
                    std::to_string(c.to));
  }
}

}  // namespace

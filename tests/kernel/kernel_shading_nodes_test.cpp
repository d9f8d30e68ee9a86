// Nodes that read the shading point, its object and the camera: each case
// runs a small program and reads the node's output back through the
// closure weight register.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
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
  std::vector<vlt::uint4> attributes_map;
  std::vector<float4> attributes_float3;
  std::vector<float> attributes_float;
  std::vector<unsigned> tri_patch = {0xffffffffu};
  std::vector<unsigned> shader_flags = {0, 3};
  std::vector<float4> objects = std::vector<float4>(12, float4{0, 0, 0, 0});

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

    // Triangle column of object 0, one row per entry (stride 3): the
    // "Lightmap" set (id 23) per corner, a per-object float (id 40), the
    // tangent (4), its sign (5) and the vertex normal (1).
    kg->constants.bvh.attributes_map_stride = 3;
    attributes_map = {{23, 6, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {40, 1, 7, 0}, {0, 0, 0, 0},
                      {0, 0, 0, 0},  {4, 6, 3, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {5, 6, 0, 0},
                      {0, 0, 0, 0},  {0, 0, 0, 0}, {1, 4, 6, 1}, {0, 0, 0, 0}, {0, 0, 0, 0},
                      {0, 0, 0, 0},  {0, 0, 0, 0}, {0, 0, 0, 0}};
    // Lightmap UVs of corners 0, 1, 2; tangents along x; normals along z.
    attributes_float3 = {{0.5f, 0.25f, 0, 0}, {1, 0.5f, 0, 0}, {0, 1, 0, 0},
                         {1, 0, 0, 0},        {1, 0, 0, 0},    {1, 0, 0, 0},
                         {0, 0, 1, 0},        {0, 0, 1, 0},    {0, 0, 1, 0}};
    attributes_float = {1, 1, 1};
    kg->__attributes_map.data = attributes_map.data();
    kg->__attributes_float3.data = attributes_float3.data();
    kg->__attributes_float.data = attributes_float.data();
    kg->__tri_patch.data = tri_patch.data();
    kg->__shader_flag.data = shader_flags.data();
    kg->__objects.data = objects.data();
    static const vlt::uint4 vindex[1] = {{0, 1, 2, 0}};
    kg->__tri_vindex.data = vindex;
    sd.u = 0.25f;
    sd.v = 0.5f;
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

// Lightmap UV at (u, v) = (0.25, 0.5): 0.25 (0.5, 0.25) + 0.5 (1, 0.5) +
// 0.25 (0, 1) = (0.625, 0.5625).
TEST(KernelShadingNodes, AttributeNodeReadsFloat3AndFloat) {
  struct Case {
    const char *what;
    unsigned code, id, type;
    int object;
    float want;
  } cases[] = {
      {"float3 output", 18, 23, 1, 0, 0.625f},
      {"float output is the mean", 18, 23, 0, 0, (0.5625f + 0.625f + 0.0f) * 0.33333334f},
      {"absent attribute", 18, 99, 1, 0, 0.0f},
      {"no object", 18, 23, 1, -1, 0.0f},
      // du.dx = 0.1: dU/dx = 0.1 x 0.5 + 0 x 1 - 0.1 x 0 = 0.05.
      {"bump x", 43, 23, 1, 0, 0.675f},
  };
  for (const Case &c : cases) {
    NodeScene scene;
    scene.start->sd.object = c.object;
    scene.start->sd.du.dx = 0.1f;
    scene.program.Value(20, -1, -1, -1).Add(c.code, c.id, 20, c.type).Weight(20);
    EXPECT_NEAR(scene.Run().x, c.want, 1e-6f) << c.what;
  }

  // A per-object attribute is found at a point without a primitive, a
  // per-corner one is not.
  NodeScene scene;
  scene.start->sd.primitive = -1;
  int object_attr[4], corner_attr[4];
  OnEveryBuild([&](const SurfaceCaseEntries &e) {
    e.attr_init(scene.kg.get(), &scene.start->sd, vlt::uint4{18, 40, 20, 1}, object_attr);
    return 0;
  });
  OnEveryBuild([&](const SurfaceCaseEntries &e) {
    e.attr_init(scene.kg.get(), &scene.start->sd, vlt::uint4{18, 23, 20, 1}, corner_attr);
    return 0;
  });
  EXPECT_EQ(object_attr[0], 1);
  EXPECT_EQ(object_attr[1], 0);
  EXPECT_EQ(object_attr[3], 7);
  EXPECT_EQ(corner_attr[0], 0);
  EXPECT_EQ(corner_attr[1], 1);
  EXPECT_EQ(corner_attr[3], 0);
}

TEST(KernelShadingNodes, GeometryCameraAndObjectFacts) {
  struct Case {
    const char *what;
    int object;
    std::vector<vlt::uint4> nodes;
    float3 want;
  } cases[] = {
      {"parametric", 0, {{12, 5, 20, 0}}, {0.25f, 0.5f, 0, 0}},
      {"parametric bump x", 0, {{33, 5, 20, 0}}, {0.35f, 0.52f, 0, 0}},
      {"position bump y", 0, {{34, 0, 20, 0}}, {1, 2.5f, 3, 0}},
      // P = (1, 2, 3) sits at (1, 2, 8) in camera space.
      {"view distance", 0, {{54, 255, 255, 20}}, {std::sqrt(69.0f), 0, 0, 0}},
      {"view depth", 0, {{54, 255, 20, 255}}, {8, 0, 0, 0}},
      {"material index", 0, {{65, 2, 20, 0}}, {3, 0, 0, 0}},
      {"location", 0, {{65, 0, 20, 0}}, {1, 2, 3, 0}},
      {"location without object", -1, {{65, 0, 20, 0}}, {0, 0, 0, 0}},
      {"object index without object", -1, {{65, 1, 20, 0}}, {0, 0, 0, 0}},
      // "__particles" is empty: nothing may be read.
      {"particle age without object", -1, {{66, 1, 20, 0}}, {0, 0, 0, 0}},
      {"particle location without object", -1, {{66, 3, 20, 0}}, {0, 0, 0, 0}},
      {"is strand on a triangle", 0, {{72, 0, 20, 0}}, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    NodeScene scene;
    scene.start->sd.object = c.object;
    scene.start->sd.du.dx = 0.1f;
    scene.start->sd.dv.dx = 0.02f;
    scene.start->sd.dP.dy = float3{0, 0.5f, 0, 0};
    scene.program.Value(20, -1, 0, 0);
    for (const vlt::uint4 &n : c.nodes) {
      scene.program.Add(n.x, n.y, n.z, n.w);
    }
    scene.program.Weight(20);
    ExpectNear3(scene.Run(), c.want, c.what);
  }

  // A point 5 units in front of the camera along its axis.
  NodeScene scene;
  scene.start->sd.P = float3{0, 0, 0, 0};
  scene.program.Value(20, -1, -1, -1).Add(54, 255, 21, 20).Weight(20);
  ExpectNear3(scene.Run(), float3{5, 5, -1, 0}, "view distance 5");
}

TEST(KernelShadingNodes, TextureCoordinates) {
  struct Case {
    const char *what;
    int object;
    unsigned code, selector, flag;
    float3 want;
  } cases[] = {
      // World (1, 2, 3) is object (0, 0, 0).
      {"object", 0, 40, 1, 0, {0, 0, 0, 0}},
      // The node's own transform moves by (10, 20, 30); its four rows are
      // skipped before the weight node.
      {"object with transform", 0, 40, 1, 1, {11, 22, 33, 0}},
      {"camera", 0, 40, 2, 0, {1, 2, 8, 0}},
      // 2 (N . I) N - I with N = (0.6, 0, 0.8), I = (0, 0, 1).
      {"reflection", 0, 40, 4, 0, {0.96f, 0, 0.28f, 0}},
      {"normal without object", -1, 40, 0, 0, {0.6f, 0, 0.8f, 0}},
      {"reflection without object", -1, 40, 4, 0, {0, 0, 1, 0}},
      {"object bump x", 0, 41, 1, 0, {0.05f, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    NodeScene scene;
    scene.start->sd.object = c.object;
    scene.start->sd.N = float3{0.6f, 0, 0.8f, 0};
    scene.start->sd.I = float3{0, 0, 1, 0};
    scene.start->sd.dP.dx = float3{0.1f, 0, 0, 0};
    scene.program.Add(c.code, c.selector, 20, c.flag);
    if (c.flag) {
      scene.program.Add(NodeProgram::Bits(1), 0, 0, NodeProgram::Bits(10))
          .Add(0, NodeProgram::Bits(1), 0, NodeProgram::Bits(20))
          .Add(0, 0, NodeProgram::Bits(1), NodeProgram::Bits(30))
          .Add(0, 0, 0, NodeProgram::Bits(1));
    }
    scene.program.Weight(20);
    ExpectNear3(scene.Run(), c.want, c.what);
  }
}

TEST(KernelShadingNodes, BumpEvaluationRestoresThePoint) {
  // Without an "undisplaced" attribute the entry keeps P; the exit restores
  // the saved values.
  NodeScene scene;
  scene.program.Add(75, 100, 0, 0)
      .Value(0, 7, 7, 7)
      .Add(76, 100, 0, 0)
      .Add(12, 0, 20, 0)
      .Weight(20);
  ExpectNear3(scene.Run(), float3{1, 2, 3, 0}, "P");
}

TEST(KernelShadingNodes, NormalMap) {
  const float r = 1.0f / std::sqrt(2.0f);
  struct Case {
    const char *what;
    unsigned space;
    float3 colour;
    float strength;
    float3 want;
  } cases[] = {
      // The neutral colour gives the face normal, brought to object space
      // and back; the shading normal plays no part at strength 1.
      {"tangent neutral", 0, {0.5f, 0.5f, 1, 0}, 1.0f, {r, 0, r, 0}},
      {"tangent strength 0", 0, {1, 0.5f, 0.5f, 0}, 0.0f, {0, 0, 1, 0}},
      {"tangent strength -2", 0, {1, 0.5f, 0.5f, 0}, -2.0f, {0, 0, 1, 0}},
      {"zentrel world", 4, {1, 1, 0.5f, 0}, 1.0f, {r, -r, 0, 0}},
      // Grey in world space is a zero vector: the shading normal instead.
      {"world grey", 2, {0.5f, 0.5f, 0.5f, 0}, 1.0f, {0, 0, 1, 0}},
      {"world", 2, {1, 0.5f, 0.5f, 0}, 1.0f, {1, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    NodeScene scene;
    scene.start->sd.Ng = float3{r, 0, r, 0};
    scene.program.Value(10, c.colour.x, c.colour.y, c.colour.z)
        .Value(13, c.strength, 0, 0)
        .Add(71, NodeProgram::Pack(10, 13, 20, c.space), 4, 5)
        .Weight(20);
    ExpectNear3(scene.Run(), c.want, c.what);
  }

  // A mesh without tangents gives zero in tangent space.
  NodeScene bare;
  bare.attributes_map[6] = vlt::uint4{0, 0, 0, 0};
  bare.program.Value(10, 0.5f, 0.5f, 1)
      .Value(13, 1, 0, 0)
      .Add(71, NodeProgram::Pack(10, 13, 20, 0), 4, 5)
      .Weight(20);
  ExpectNear3(bare.Run(), float3{0, 0, 0, 0}, "no tangents");
}

}  // namespace

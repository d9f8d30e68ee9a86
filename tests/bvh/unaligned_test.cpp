/*
 * Checks how a local frame is chosen for a curve segment and how boxes are measured in such a
 * frame. Each helper works on an object list, and a reference names its geometry by primitive
 * index and object. The space found for a reference is handed back to the helper to bound
 * references or judge a range. Where no frame applies the identity stands in, and the bounds and
 * node tests pass it in too, so their results can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bvh/unaligned.h"
#include "bvh_fixture.h"

namespace {

using namespace bvh_test;
using vlt::float4;
using vlt::make_float3;
using vlt::make_float4;

// Rows compared as numbers: a frame may hold -0 where the identity has 0.
bool SameRotation(const vlt::Transform &a, const vlt::Transform &b) {
  const float4 ra[4] = {a.x, a.y, a.z, a.w}, rb[4] = {b.x, b.y, b.z, b.w};
  for (int i = 0; i < 4; i++) {
    if (!(ra[i] == rb[i])) return false;
  }
  return true;
}

TEST(AlignedSpaceTest, SegmentFrames) {
  TestMesh mesh;
  mesh.add_curve({make_float3(0, 0, 0), make_float3(0, 0, 2)}, 0.1f);     // +z
  mesh.add_curve({make_float3(1, 1, 1), make_float3(1, 1, 1)}, 0.1f);     // zero length
  mesh.add_curve({make_float3(0, 0, 0), make_float3(3, 0, 0)}, 0.1f);     // +x
  const vlt::BVHObjectList objects = {MakeObject(mesh)};
  const vlt::AlignedSpaceHelper helper(&objects);
  vlt::Transform space;

  // After the box come primitive index, object and type. Type 4 has zero upper bits, which selects
  // segment 0, the only one in a curve of two keys.
  ASSERT_TRUE(helper.reference_space(vlt::BVHReference(vlt::BoundBox(), 0, 0, 4), &space));
  EXPECT_TRUE(SameRotation(space, vlt::transform_identity()));
  // Without a length there is no direction to align to, so the result is false, yet space must
  // still be usable as the identity.
  EXPECT_FALSE(helper.reference_space(vlt::BVHReference(vlt::BoundBox(), 1, 0, 4), &space));
  EXPECT_TRUE(SameRotation(space, vlt::transform_identity()));
  // Moving curves and triangles keep the identity.
  EXPECT_FALSE(helper.reference_space(vlt::BVHReference(vlt::BoundBox(), 2, 0, 8), &space));
  EXPECT_FALSE(helper.reference_space(vlt::BVHReference(vlt::BoundBox(), 0, 0, 1), &space));

  // Along +x: a1 = (0, 0, -1) is longer than a0 = 0, so x = (0, 0, -1), y = (0, 1, 0).
  ASSERT_TRUE(helper.reference_space(vlt::BVHReference(vlt::BoundBox(), 2, 0, 4), &space));
  EXPECT_EQ(space.x, make_float4(0, 0, -1, 0));
  EXPECT_EQ(space.y, make_float4(0, 1, 0, 0));
  // Row z is the segment's unit direction, so the far key (3, 0, 0) maps to (0, 0, 3).
  EXPECT_EQ(space.z, make_float4(1, 0, 0, 0));

  // A range takes the space of its first curve segment.
  const std::vector<vlt::BVHReference> refs = {vlt::BVHReference(vlt::BoundBox(), 0, 0, 1),
                                               vlt::BVHReference(vlt::BoundBox(), 2, 0, 4)};
  EXPECT_EQ(helper.range_space(vlt::BVHRange(vlt::BoundBox(), 0, 2), refs.data()).z, make_float4(1, 0, 0, 0));
  // This range holds just the triangle, so no segment supplies a frame.
  EXPECT_EQ(helper.range_space(vlt::BVHRange(vlt::BoundBox(), 0, 1), refs.data()), vlt::transform_identity());
}

TEST(AlignedSpaceTest, BoxesThatOverflowInTheSpaceAreNotValid) {
  TestMesh mesh;
  // FLT_MAX is about 3.4e38. On a world axis min + max is about 2.8e38 and fits, but along the
  // diagonal the ends grow by sqrt(3) to about 2.4e38 and their sum passes the float range.
  const float s = 1.4e38f;
  mesh.add_curve({make_float3(0.99f * s, 0.99f * s, 0.99f * s), make_float3(s, s, s)}, 1.0f);
  const vlt::BVHObjectList objects = {MakeObject(mesh)};
  const vlt::AlignedSpaceHelper helper(&objects);
  vlt::BoundBox world;
  mesh.view()->grow_curve_segment_bounds(mesh.keys.data(), 0, 0, world);
  ASSERT_TRUE(world.valid());
  const std::vector<vlt::BVHReference> refs = {vlt::BVHReference(world, 0, 0, 4)};
  vlt::Transform space;
  ASSERT_TRUE(helper.reference_space(refs[0], &space));
  EXPECT_FALSE(helper.reference_bounds(refs[0], space).valid());
  EXPECT_FALSE(helper.range_valid(vlt::BVHRange(world, 0, 1), refs.data(), space));
  // The same range passes in world axes, so validity has to be asked for each space.
  EXPECT_TRUE(helper.range_valid(vlt::BVHRange(world, 0, 1), refs.data(), vlt::transform_identity()));
}

TEST(AlignedSpaceTest, NodeTransformMapsTheBoxOntoTheUnitCube) {
  const vlt::BoundBox box(make_float3(1, 2, 3), make_float3(3, 6, 3));  // flat in z
  const vlt::Transform t = vlt::AlignedSpaceHelper::node_transform(box, vlt::transform_identity());
  // Scale is 1 / extent and offset is -min / extent: x spans 1 to 3, giving 0.5 and -0.5.
  EXPECT_EQ(t.x, make_float4(0.5f, 0, 0, -0.5f));
  EXPECT_EQ(t.y, make_float4(0, 0.25f, 0, -0.5f));
  // The extent here is zero, so a large finite scale replaces the division.
  EXPECT_EQ(t.z, make_float4(0, 0, 1e18f, -3e18f));
  EXPECT_EQ(t.w, make_float4(0, 0, 0, 1));
}

TEST(AlignedSpaceTest, RangeBoundsGiveDoubledCentroids) {
  TestMesh mesh;
  // The mesh is empty, so the triangle bounds can come only from the references' own boxes.
  const vlt::BVHObjectList objects = {MakeObject(mesh)};
  const vlt::AlignedSpaceHelper helper(&objects);
  const std::vector<vlt::BVHReference> refs = {
      vlt::BVHReference(vlt::BoundBox(make_float3(0, 0, 0), make_float3(2, 2, 2)), 0, 0, 1),
      vlt::BVHReference(vlt::BoundBox(make_float3(4, 0, 0), make_float3(6, 1, 1)), 1, 0, 1)};
  vlt::BoundBox centroid;
  const vlt::BoundBox b = helper.range_bounds(vlt::BVHRange(vlt::BoundBox(), 0, 2), refs.data(),
                                              vlt::transform_identity(), &centroid);
  EXPECT_EQ(b.min, make_float3(0, 0, 0));
  EXPECT_EQ(b.max, make_float3(6, 2, 2));
  // Centroids are min + max without halving: x gives 0 + 2 = 2 and 4 + 6 = 10.
  EXPECT_EQ(centroid.min, make_float3(2, 1, 1));
  EXPECT_EQ(centroid.max, make_float3(10, 2, 2));
}

}  // namespace

/*
 * Runs make_leaves and fits_in_leaf on hand-written reference lists and compares the resulting
 * node tree and output arrays with expected values. At makes one reference, RangeOf wraps a list
 * in a range with its bounds, and Leaves creates the builder, sizes the fixture's arrays and
 * returns the new tree. The tests then read node ranges from that tree and slot contents from the
 * fixture's arrays, so the two are checked against each other. A returned tree belongs to the
 * test, which ends by calling delete_subtree on its root.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bvh/build.h"
#include "bvh_fixture.h"

namespace {

using namespace bvh_test;
using vlt::BoundBox;
using vlt::BVHReference;
using vlt::make_float3;

// The box is one unit wide and starts at x, so the bounds of a node reveal which references it
// covers.
BVHReference At(float x, int index, int object, int type) {
  return BVHReference(BoundBox(make_float3(x, 0, 0), make_float3(x + 1, 1, 1)), index, object, type);
}

// The range starts at 0 and spans the whole list. With an empty list nothing grows the box, so it
// keeps its default, inverted state.
vlt::BVHRange RangeOf(const std::vector<BVHReference> &refs) {
  BoundBox bounds;
  for (const BVHReference &r : refs) {
    bounds.grow(r.bounds());
  }
  return vlt::BVHRange(bounds, 0, int(refs.size()));
}

// make_leaves on the binning path, writing into arrays sized for the range.
class LeafStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each object has its own visibility bit, so the visibility of a node shows which objects
    // contributed to it.
    objects_ = {MakeObject(mesh_, 1), MakeObject(mesh_, 2), MakeObject(mesh_, 4)};
  }

  vlt::BVHNode *Leaves(const std::vector<BVHReference> &refs, bool scene) {
    params_ = scene ? SceneParams() : MeshParams(false);
    // The builder gets the fixture's arrays before they are resized. It has to write into these
    // same members, because the tests read the results from them.
    build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, params_, progress_);
    type_.resize(refs.size());
    index_.resize(refs.size());
    object_.resize(refs.size());
    return build_->make_leaves(RangeOf(refs), refs.data());
  }

  static const vlt::LeafNode *AsLeaf(const vlt::BVHNode *node) {
    EXPECT_TRUE(node->is_leaf());
    return static_cast<const vlt::LeafNode *>(node);
  }

  TestMesh mesh_;
  vlt::BVHObjectList objects_;
  vlt::BVHBuildParams params_;
  vlt::Progress progress_;
  vlt::array<int> type_, index_, object_;
  std::unique_ptr<vlt::BVHBuild> build_;
};

TEST_F(LeafStepTest, MixedKindsGiveOneLeafPerKind) {
  // Range order mixes the kinds; the arrays come out grouped by kind.
  const std::vector<BVHReference> refs = {At(0, 10, 0, 1), At(1, 20, 1, 4 | (3 << 16)), At(2, 11, 0, 1),
                                          At(3, 30, 1, 2), At(4, 12, 2, 1)};
  vlt::BVHNode *root = Leaves(refs, false);
  ASSERT_FALSE(root->is_leaf());
  EXPECT_EQ(root->bounds.min, make_float3(0, 0, 0));
  // Five unit boxes start at x = 0 to 4, so their union ends at 4 + 1 = 5.
  EXPECT_EQ(root->bounds.max, make_float3(5, 1, 1));
  const vlt::LeafNode *tris = AsLeaf(root->child(0));
  EXPECT_EQ(tris->first, 0);
  EXPECT_EQ(tris->end, 3);
  // The three type 1 references belong to objects 0, 2 and 2 or 0, whose bits are 1 and 4.
  EXPECT_EQ(tris->visibility, 1u | 4u);
  const vlt::BVHNode *pair = root->child(1);
  ASSERT_FALSE(pair->is_leaf());
  const vlt::LeafNode *moving = AsLeaf(pair->child(0)), *curve = AsLeaf(pair->child(1));
  EXPECT_EQ(moving->first, 3);
  EXPECT_EQ(curve->first, 4);
  // The 2 comes from object 1. The 0x200 bit appears with the type 4 reference and is absent from
  // the triangle leaf above, yet it must reach the root.
  EXPECT_EQ(curve->visibility, 2u | 0x200u);
  EXPECT_EQ(root->visibility, 1u | 2u | 4u | 0x200u);
  // Range order survives inside a group: 10, 11 and 12 came from positions 0, 2 and 4. Type 2
  // follows with 30, then type 4 with 20.
  EXPECT_EQ(std::vector<int>(index_.begin(), index_.end()), (std::vector<int>{10, 11, 12, 30, 20}));
  // Grouping goes by the low bits, but the whole type word is stored, including the 3 above bit
  // 16.
  EXPECT_EQ(std::vector<int>(type_.begin(), type_.end()), (std::vector<int>{1, 1, 1, 2, 4 | (3 << 16)}));
  EXPECT_EQ(std::vector<int>(object_.begin(), object_.end()), (std::vector<int>{0, 0, 2, 1, 1}));
  root->delete_subtree();
}

TEST_F(LeafStepTest, FourKindsAndAnInstanceGiveFiveLeaves) {
  // The range lists the instance first and the types in descending order, so the expected slots
  // below are exactly the reverse of the input.
  const std::vector<BVHReference> refs = {At(0, -1, 2, 0), At(1, 5, 0, 8), At(2, 6, 0, 4), At(3, 7, 0, 2),
                                          At(4, 8, 0, 1)};
  vlt::BVHNode *root = Leaves(refs, true);
  ASSERT_FALSE(root->is_leaf());
  const vlt::BVHNode *four = root->child(0);
  ASSERT_FALSE(four->is_leaf());
  // The counter runs on across both pairs, which checks that the four leaves cover slots 0 to 3
  // from left to right.
  int first = 0;
  for (int i = 0; i < 2; i++) {
    ASSERT_FALSE(four->child(i)->is_leaf());
    for (int j = 0; j < 2; j++) {
      EXPECT_EQ(AsLeaf(four->child(i)->child(j))->first, first++);
    }
  }
  const vlt::LeafNode *instance = AsLeaf(root->child(1));
  EXPECT_EQ(instance->first, 4);
  EXPECT_EQ(instance->visibility, 4u);
  EXPECT_EQ(index_[4], -1);
  EXPECT_EQ(object_[4], 2);
  EXPECT_EQ(std::vector<int>(type_.begin(), type_.begin() + 4), (std::vector<int>{1, 2, 4, 8}));
  root->delete_subtree();
}

TEST_F(LeafStepTest, InstancesFormABalancedSubtree) {
  std::vector<BVHReference> refs;
  for (int i = 0; i < 5; i++) {
    // The index -1 and type 0 mark an instance. Taking i modulo 3 keeps the object index within
    // the three objects of the fixture.
    refs.push_back(At(float(i), -1, i % 3, 0));
  }
  vlt::BVHNode *root = Leaves(refs, true);
  // 2 + 3, then 1 + 1 and 1 + 2.
  ASSERT_FALSE(root->is_leaf());
  const vlt::BVHNode *a = root->child(0), *b = root->child(1);
  ASSERT_FALSE(a->is_leaf());
  ASSERT_FALSE(b->is_leaf());
  EXPECT_EQ(AsLeaf(a->child(0))->first, 0);
  EXPECT_EQ(AsLeaf(a->child(1))->first, 1);
  EXPECT_EQ(AsLeaf(b->child(0))->first, 2);
  ASSERT_FALSE(b->child(1)->is_leaf());
  EXPECT_EQ(AsLeaf(b->child(1)->child(0))->first, 3);
  EXPECT_EQ(AsLeaf(b->child(1)->child(1))->first, 4);
  // The right half holds references 2 to 4, so it spans x = 2 to 4 + 1 = 5.
  EXPECT_EQ(b->bounds.min.x, 2.0f);
  EXPECT_EQ(b->bounds.max.x, 5.0f);
  root->delete_subtree();
}

TEST_F(LeafStepTest, EmptyRangeGivesOneEmptyLeaf) {
  vlt::BVHNode *root = Leaves({}, false);
  const vlt::LeafNode *leaf = AsLeaf(root);
  EXPECT_EQ(leaf->first, 0);
  EXPECT_EQ(leaf->end, 0);
  EXPECT_EQ(leaf->visibility, 0u);
  EXPECT_GT(leaf->bounds.min.x, leaf->bounds.max.x);
  root->delete_subtree();
}

TEST_F(LeafStepTest, LeafSizeTest) {
  Leaves({}, false)->delete_subtree();  // makes the builder
  struct Case {
    int triangles, curves, motion_curves;
    bool fits;
  };
  // Eight triangles alone are too many and seven fit. Two curves of one kind are too many, while
  // one of each kind fits. Mixed leaves also have a total: 6 + 1 + 1 = 8 fits, 7 + 1 + 1 = 9 does
  // not.
  const Case cases[] = {{8, 0, 0, false}, {7, 0, 0, true}, {0, 2, 0, false}, {0, 1, 1, true},
                        {0, 0, 2, false}, {7, 1, 1, false}, {6, 1, 1, true}};
  for (const Case &c : cases) {
    std::vector<BVHReference> refs;
    // The types alternate between 1 and 2, so eight triangles are four of each type and still do
    // not fit together.
    for (int i = 0; i < c.triangles; i++) refs.push_back(At(0, i, 0, 1 + (i % 2)));
    for (int i = 0; i < c.curves; i++) refs.push_back(At(0, i, 0, 4));
    for (int i = 0; i < c.motion_curves; i++) refs.push_back(At(0, i, 0, 8));
    EXPECT_EQ(build_->fits_in_leaf(RangeOf(refs), refs.data()), c.fits)
        << c.triangles << " triangles, " << c.curves << " curves, " << c.motion_curves << " moving curves";
  }
}

}  // namespace

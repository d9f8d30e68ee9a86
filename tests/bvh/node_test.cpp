/*
 * Builds small node trees by hand and checks their statistics, gathered visibility, cost and
 * printed form, then tests the inline buffer allocator and a node allocation that finds no heap.
 * Nodes are made with new, and an inner node takes its children along when it is deleted, so one
 * delete_subtree call on the top node releases a tree. The allocator test compares
 * guarded_mem_used before and after a step, so what counts is the difference and not the absolute
 * value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bvh/node.h"
#include "common/exhaust_heap.h"
#include "util/guarded_allocator.h"

namespace {

using vlt::BoundBox;
using vlt::make_float3;

// The unit box gives leaves and a unit parent equal areas, and end - first is the primitive count
// the statistics add up.
vlt::LeafNode *Leaf(int first, int end, unsigned vis = 1) {
  return new vlt::LeafNode(BoundBox(make_float3(0.0f), make_float3(1.0f)), vis, first, end);
}

TEST(BVHNodeTest, SubtreeCounts) {
  vlt::LeafNode *single = Leaf(0, 4);
  // A leaf that is itself the root still counts as one wide node, and it falls on the aligned side
  // because no space was set on it.
  EXPECT_EQ(single->subtree_size(vlt::SUBTREE_WIDE_NODES), 1);
  EXPECT_EQ(single->subtree_size(vlt::SUBTREE_ALIGNED_WIDE_INNER), 1);
  EXPECT_EQ(single->subtree_size(vlt::SUBTREE_UNALIGNED_WIDE_INNER), 0);
  single->delete_subtree();

  // inner(inner(leaf, leaf), leaf) with one oriented leaf below.
  vlt::LeafNode *oriented = Leaf(0, 2);
  // Setting a space is what makes the leaf count as unaligned, even though the transform is the
  // identity.
  oriented->set_aligned_space(vlt::transform_identity());
  vlt::InnerNode *low = new vlt::InnerNode(BoundBox(make_float3(0.0f), make_float3(1.0f)), oriented, Leaf(2, 5));
  vlt::InnerNode *top = new vlt::InnerNode(BoundBox(make_float3(0.0f), make_float3(2.0f)), low, Leaf(5, 6));
  struct Case {
    vlt::SubtreeStat kind;
    int top, low;
  };
  // Worked for the top node: 2 inner nodes + 3 leaves = 5 nodes, 2 + 3 + 1 = 6 primitives and 2 *
  // 2 = 4 children. The wide count is 4 because the inner child dissolves into its parent: one
  // node plus three leaves. The lower node counts as an unaligned inner node because of its
  // oriented child, while the top one stays aligned.
  const Case cases[] = {
      {vlt::SUBTREE_NODES, 5, 3},           {vlt::SUBTREE_INNER, 2, 1},
      {vlt::SUBTREE_LEAVES, 3, 2},          {vlt::SUBTREE_PRIMITIVES, 6, 5},
      {vlt::SUBTREE_CHILDREN, 4, 2},        {vlt::SUBTREE_WIDE_NODES, 4, 3},
      {vlt::SUBTREE_ALIGNED, 4, 2},         {vlt::SUBTREE_UNALIGNED, 1, 1},
      {vlt::SUBTREE_ALIGNED_INNER, 1, 0},   {vlt::SUBTREE_UNALIGNED_INNER, 1, 1},
      {vlt::SUBTREE_ALIGNED_WIDE_INNER, 2, 0}, {vlt::SUBTREE_UNALIGNED_WIDE_INNER, 1, 1},
      {vlt::SUBTREE_ALIGNED_LEAVES, 2, 1},  {vlt::SUBTREE_UNALIGNED_LEAVES, 1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(top->subtree_size(c.kind), c.top) << "kind " << c.kind;
    EXPECT_EQ(low->subtree_size(c.kind), c.low) << "kind " << c.kind;
  }
  // A kind outside the enumeration yields 0 instead of failing.
  EXPECT_EQ(top->subtree_size(99), 0);
  top->delete_subtree();
}

TEST(BVHNodeTest, VisibilityIsGatheredOnceAndSahCostWeighsByArea) {
  vlt::InnerNode *inner = new vlt::InnerNode(BoundBox(make_float3(0.0f), make_float3(1.0f)));
  // The children are attached after construction, so the parent has no visibility from them until
  // gather_visibility combines 2 | 8 = 10.
  inner->children[0] = Leaf(0, 1, 2);
  inner->children[1] = Leaf(1, 3, 8);
  EXPECT_EQ(inner->gather_visibility(), 10u);
  // Gathering again from the children would give 2 | 1 = 3. A result of 10 proves that the stored
  // value is returned, so later changes to a child do not reach the parent.
  inner->children[1]->visibility = 1;
  EXPECT_EQ(inner->gather_visibility(), 10u);  // already gathered

  // Unit children under a parent of the same box: 2 nodes + 3 primitives.
  vlt::BVHBuildParams params;
  EXPECT_FLOAT_EQ(inner->subtree_sah_cost(params, 1.0f), 2.0f + 1.0f + 2.0f);
  inner->delete_subtree();

  // Boxes of zero area (coincident degenerate triangles) weigh as their
  // parent does: the same sum, not 0 / 0.
  const BoundBox flat(make_float3(2.0f, 1.0f, 0.0f), make_float3(2.0f, 3.0f, 0.0f));
  vlt::InnerNode *degenerate = new vlt::InnerNode(flat);
  degenerate->children[0] = Leaf(0, 1, 2);
  degenerate->children[1] = Leaf(1, 3, 8);
  // Leaf makes unit boxes, so the flat box has to be put in afterwards.
  degenerate->children[0]->bounds = flat;
  degenerate->children[1]->bounds = flat;
  EXPECT_FLOAT_EQ(degenerate->subtree_sah_cost(params, 1.0f), 2.0f + 1.0f + 2.0f);
  degenerate->delete_subtree();
}

TEST(BVHNodeTest, DumpIndentsByDepth) {
  vlt::LeafNode *leaf = Leaf(3, 7);
  testing::internal::CaptureStdout();
  // Depth 2 gives four spaces, two per level.
  leaf->dump(2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    leaf node 3 to 7\n");
  leaf->delete_subtree();
}

TEST(BVHNodeTest, InlineBufferServesAtMost255Elements) {
  {
    // The inner scope ends this allocator's life, so the second half starts with an unused buffer.
    vlt::InlineBufferAllocator<int> alloc;
    const size_t before = vlt::guarded_mem_used();
    int *p = alloc.allocate(255);
    EXPECT_TRUE(alloc.in_buffer(p));
    EXPECT_EQ(vlt::guarded_mem_used(), before);
    alloc.deallocate(p, 255);
    // Buffer space is not handed out again.
    int *q = alloc.allocate(1);
    EXPECT_FALSE(alloc.in_buffer(q));
    // The difference is exactly one int, so freeing the buffer pointer above did not lower the
    // heap count.
    EXPECT_EQ(vlt::guarded_mem_used(), before + sizeof(int));
    alloc.deallocate(q, 1);
    EXPECT_EQ(vlt::guarded_mem_used(), before);
  }
  vlt::InlineBufferAllocator<int> alloc;
  const size_t before = vlt::guarded_mem_used();
  int *p = alloc.allocate(256);
  EXPECT_FALSE(alloc.in_buffer(p));
  // A request too large for the buffer goes to the heap whole: 256 elements are counted, not just
  // the one in excess.
  EXPECT_EQ(vlt::guarded_mem_used(), before + 256 * sizeof(int));
  alloc.deallocate(p, 256);
  EXPECT_EQ(vlt::guarded_mem_used(), before);
  EXPECT_EQ(alloc.allocate(0), nullptr);
}

// A thread's first node when the heap has nothing left: std::bad_alloc, as
// from any allocation, rather than the process aborting.
int FirstNodeWithoutHeap() {
  return lumo_test::FirstUseWithoutHeap([] { Leaf(0, 1); });
}

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones.
TEST(BVHNodeDeathTest, FirstNodeOfAThreadWithoutHeapThrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves the address space a limit would cut";
#else
  // The statement runs in a child process, which keeps the exhausted heap away from the other
  // tests. _Exit skips exit handlers and static destructors, which might themselves need memory,
  // and passes the helper's result on as the exit code.
  EXPECT_EXIT(std::_Exit(FirstNodeWithoutHeap()), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

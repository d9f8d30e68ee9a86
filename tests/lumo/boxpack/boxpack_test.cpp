#include "lumo/boxpack/boxpack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumo/boxpack/atlas_packer.h"

namespace lumo {
namespace {

struct Pos {
  int x, y;
  bool operator==(const Pos &o) const { return x == o.x && y == o.y; }
};
std::ostream &operator<<(std::ostream &os, const Pos &p) {
  return os << "(" << p.x << ", " << p.y << ")";
}
Pos At(const Box *b) { return {b->absolute_x(), b->absolute_y()}; }

TEST(RectTest, TouchingEdgesDoNotOverlap) {
  const Rect a{0, 0, 4, 4};
  EXPECT_TRUE(a.Overlaps({3, 3, 4, 4}));
  EXPECT_FALSE(a.Overlaps({4, 0, 4, 4}));
  EXPECT_FALSE(a.Overlaps({0, 4, 4, 4}));
  EXPECT_FALSE(a.Overlaps({4, 4, 1, 1}));
}

TEST(BoxTest, SubBoxesShareCoverageAtTheirOffsetAndClonesShareIt) {
  Box composite(6, 4);
  Box *sub = new Box(2, 2);
  sub->x_ = 3;
  sub->y_ = 1;
  composite.AddSubBoxes({sub});
  EXPECT_TRUE(sub->IsCovered(0, 0));  // no coverage yet: covered everywhere
  Image<bool> *image = composite.AllocateCoverage();
  image->at(4, 2) = true;
  EXPECT_TRUE(sub->IsCovered(1, 1));
  EXPECT_FALSE(sub->IsCovered(0, 0));
  EXPECT_TRUE(composite.IsCovered(4, 2));

  composite.x_ = 10;
  composite.y_ = 20;
  EXPECT_EQ(At(sub), (Pos{13, 21}));

  composite.AddEmptySpace({0, 0, 3, 3});
  std::unique_ptr<Box> clone(composite.Clone());
  ASSERT_EQ(clone->sub_boxes_.size(), 1u);
  Box *sub_clone = clone->sub_boxes_[0];
  EXPECT_EQ(sub_clone->parent_, clone.get());
  EXPECT_EQ(clone->coverage(), image);
  EXPECT_TRUE(sub_clone->IsCovered(1, 1));
  EXPECT_EQ(clone->empty_spaces().size(), 1u);
  delete sub_clone;
  delete sub;
}

// Free rectangles of one size are used first in, first out; only the oldest
// of a size is searched, and a leftover of the used rectangle's own size
// queues behind the older ones.
TEST(AtlasPackerTest, EqualSizesAreUsedInArrivalOrder) {
  AtlasPacker packer;
  packer.AddFreeRect({0, 0, 4, 4});
  packer.AddFreeRect({10, 0, 4, 4});
  packer.AddFreeRect({20, 0, 2, 8});  // same area, other size: searched
  EXPECT_EQ(packer.SearchedRects(), (std::vector<Rect>{{0, 0, 4, 4}, {20, 0, 2, 8}}));
  EXPECT_EQ(packer.WaitingCount(), 1u);

  // A box whose whole area is an empty space gives back a rectangle of the
  // used one's size.
  Box hollow(4, 4);
  hollow.AddEmptySpace({0, 0, 4, 4});
  ASSERT_TRUE(packer.Place(&hollow));
  EXPECT_EQ(packer.placements()[0].x, 0);
  EXPECT_EQ(packer.SearchedRects(), (std::vector<Rect>{{20, 0, 2, 8}, {10, 0, 4, 4}}));

  Rect found;
  ASSERT_TRUE(packer.FindFreeRect(3, 3, &found));
  EXPECT_EQ(found, (Rect{10, 0, 4, 4}));
  // The smallest area that fits wins over an earlier larger one.
  packer.AddFreeRect({30, 0, 3, 3});
  ASSERT_TRUE(packer.FindFreeRect(3, 3, &found));
  EXPECT_EQ(found, (Rect{30, 0, 3, 3}));
  EXPECT_FALSE(packer.FindFreeRect(5, 1, &found));
}

TEST(AtlasPackerTest, PlaceSplitsRightStripThenStripAbove) {
  AtlasPacker packer;
  packer.AddFreeRect({1, 0, 9, 10});
  Box box(4, 3);
  box.AddEmptySpace({1, 0, 3, 3});
  ASSERT_TRUE(packer.Place(&box));
  // Sorted by area: empty space 9, right strip 15, strip above 63.
  EXPECT_EQ(packer.SearchedRects(),
            (std::vector<Rect>{{2, 0, 3, 3}, {5, 0, 5, 3}, {1, 3, 9, 7}}));
  std::unique_ptr<AtlasLayout> layout = packer.MakeLayout();
  layout->Release();
  EXPECT_EQ(At(&box), (Pos{1, 0}));
}

TEST(PackBoxesIntoSquareTest, SideGrowsByDoublingUpToTheLargestSide) {
  // A 1 x 10 box and a 10 x 1 box: net area 20 gives a first side of 5. The
  // wide box lands above the tall one at side 12 (the strip above is the
  // smaller fit) and to its right at side 20.
  struct Case {
    int largest_side;
    bool fits;
    Pos wide;
  };
  const Case cases[] = {{9, false, {}}, {12, true, {0, 10}}, {20, true, {1, 0}},
                        {40, true, {1, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.largest_side);
    Box *tall = new Box(1, 10);
    Box *wide = new Box(10, 1);
    std::unique_ptr<AtlasLayout> layout = PackBoxesIntoSquare({wide, tall}, c.largest_side);
    ASSERT_EQ(layout != nullptr, c.fits);
    if (!c.fits) continue;  // the boxes were deleted
    EXPECT_EQ(At(tall), (Pos{0, 0}));
    EXPECT_EQ(At(wide), c.wide);
    ASSERT_EQ(layout->boxes.size(), 2u);
    EXPECT_EQ(layout->boxes[0], tall);  // placement order: taller first
  }
}

TEST(PackBoxesIntoSquareTest, NetAreaSubtractsEmptySpaces) {
  // 10 x 10 minus a 9 x 9 empty space: net area 19 gives side 5, which
  // cannot hold the box; 10 then does.
  Box *box = new Box(10, 10);
  box->AddEmptySpace({1, 1, 9, 9});
  std::unique_ptr<AtlasLayout> layout = PackBoxesIntoSquare({box}, 10);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width, 10);
}

std::vector<BoxGroup> OneBoxGroups(const std::vector<std::pair<int, int>> &sizes, int key = 0) {
  std::vector<BoxGroup> groups;
  for (const auto &s : sizes) {
    groups.emplace_back(key, 0);
    groups.back().AddBox(new Box(s.first, s.second));
  }
  return groups;
}

TEST(PackBoxGroupsTest, ReservedColumnStaysEmpty) {
  // Side 8, reserved 1: width 7 fits an empty atlas, width 8 never does.
  struct Case {
    int width, height;
    bool fits;
  };
  const Case cases[] = {{7, 8, true}, {8, 1, false}, {7, 9, false}, {1, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<BoxGroup> groups = OneBoxGroups({{c.width, c.height}});
    Box *box = groups[0].boxes[0];
    AtlasLayoutList layouts;
    ASSERT_EQ(PackBoxGroups(groups, 8, 1, &layouts), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(layouts.empty());
      continue;
    }
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(At(box), (Pos{1, 0}));
    // The extent of the boxes, column 0 included, not the atlas side.
    EXPECT_EQ(layouts[0]->width, 1 + c.width);
    EXPECT_EQ(layouts[0]->height, c.height);
  }
}

TEST(PackBoxGroupsTest, AtlasIsToppedUpWithTheSmallestGroups) {
  // Free strip 9 x 10. Heights 6 + 5 do not fit together; after the longest
  // prefix (6) the atlas takes the smallest groups 1 and 3, and 5 opens the
  // second atlas.
  std::vector<BoxGroup> groups = OneBoxGroups({{9, 5}, {9, 1}, {9, 6}, {9, 3}});
  Box *b5 = groups[0].boxes[0], *b1 = groups[1].boxes[0], *b6 = groups[2].boxes[0],
      *b3 = groups[3].boxes[0];
  AtlasLayoutList layouts;
  ASSERT_TRUE(PackBoxGroups(groups, 10, 1, &layouts));
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0]->boxes, (std::vector<Box *>{b6, b3, b1}));
  EXPECT_EQ(At(b6), (Pos{1, 0}));
  EXPECT_EQ(At(b3), (Pos{1, 6}));
  EXPECT_EQ(At(b1), (Pos{1, 9}));
  EXPECT_EQ(layouts[0]->height, 10);
  EXPECT_EQ(layouts[1]->boxes, (std::vector<Box *>{b5}));
  EXPECT_EQ(At(b5), (Pos{1, 0}));
  EXPECT_EQ(layouts[1]->width, 10);
  EXPECT_EQ(layouts[1]->height, 5);
}

TEST(PackBoxGroupsTest, BoxOrderAndGroupOrder) {
  // Keys with taller boxes first, then larger keys; within the atlas, boxes
  // sort by height then width, and equal sizes keep group then box order.
  std::vector<BoxGroup> groups(3);
  groups[0].key = 1;
  groups[1].key = 2;
  groups[2].key = 1;
  Box *a = new Box(2, 2), *b = new Box(3, 2), *c = new Box(2, 2), *d = new Box(2, 2),
      *e = new Box(1, 4);
  groups[0].AddBox(a);
  groups[0].AddBox(b);
  groups[1].AddBox(c);
  groups[2].AddBox(d);
  groups[2].AddBox(e);
  // Key 1 has the tallest box (4), so its groups come first: 0, 2, then 1.
  AtlasLayoutList layouts;
  ASSERT_TRUE(PackBoxGroups(groups, 64, 1, &layouts));
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->boxes, (std::vector<Box *>{e, b, d, a, c}));
}

TEST(PackBoxGroupsTest, FailureDeletesEveryBoxIncludingSubBoxes) {
  // The leak checker of the sanitizer build sees any box left behind.
  std::vector<BoxGroup> groups = OneBoxGroups({{4, 4}, {4, 4}});
  Box *composite = new Box(5, 5);
  Box *sub = new Box(2, 2);
  sub->x_ = sub->y_ = 0;
  composite->AddSubBoxes({sub});
  composite->AllocateCoverage();
  groups.emplace_back(0, 0);
  groups.back().AddBox(composite);
  groups.emplace_back(0, 0);
  groups.back().AddBox(new Box(9, 9));  // larger than the atlas
  AtlasLayoutList layouts;
  EXPECT_FALSE(PackBoxGroups(groups, 8, 1, &layouts));
  EXPECT_TRUE(layouts.empty());
}

TEST(PackBoxGroupsTest, CompositeBoxesListSubBoxesInTheLayout) {
  Box *composite = new Box(4, 4);
  Box *s0 = new Box(2, 4), *s1 = new Box(2, 4);
  s0->x_ = 0;
  s1->x_ = 2;
  s0->y_ = s1->y_ = 0;
  composite->AddSubBoxes({s0, s1});
  std::vector<BoxGroup> groups(1);
  groups[0].AddBox(composite);
  groups.emplace_back(0, 0);  // a group without boxes changes nothing
  AtlasLayoutList layouts;
  ASSERT_TRUE(PackBoxGroups(groups, 16, 1, &layouts));
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->boxes, (std::vector<Box *>{s0, s1}));
  EXPECT_EQ(layouts[0]->composite_boxes, (std::vector<Box *>{composite}));
  EXPECT_EQ(At(s1), (Pos{3, 0}));
  EXPECT_EQ(layouts[0]->BoxesArea(), 16);
}

TEST(PackBoxGroupsTest, OnlyEmptyGroupsGiveNoAtlas) {
  std::vector<BoxGroup> groups(2);
  AtlasLayoutList layouts;
  EXPECT_TRUE(PackBoxGroups(groups, 16, 1, &layouts));
  EXPECT_TRUE(layouts.empty());
}

TEST(PackBoxesTest, FirstFitOverAtlasesInOpeningOrder) {
  Box *a = new Box(6, 6), *b = new Box(6, 6), *c = new Box(2, 2), *d = new Box(4, 1);
  AtlasLayoutList layouts;
  ASSERT_TRUE(PackBoxes({c, a, d, b}, 8, &layouts));
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0]->boxes, (std::vector<Box *>{a, c, d}));
  EXPECT_EQ(layouts[1]->boxes, (std::vector<Box *>{b}));
  EXPECT_EQ(At(c), (Pos{6, 0}));  // right strip 2 x 6 beats the strip above
  EXPECT_EQ(At(d), (Pos{0, 6}));

  AtlasLayoutList untouched;
  EXPECT_FALSE(PackBoxes({new Box(2, 2), new Box(9, 1)}, 8, &untouched));
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace lumo

/*
 * Checks how the object binner picks a cut for a range of references and how it partitions them.
 * Hand-made boxes go through RangeOf, which gathers their bounds and centroid bounds, into a
 * BVHObjectBinning. Its constructor settles axis, bin and cost; split then reorders the reference
 * array in place and yields a left and a right range. Degenerate ranges exercise the fallback to a
 * median split. The last test takes a serial split as the standard and compares splits run with
 * worker threads against it, position by position.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "bvh/binning.h"
#include "util/math.h"
#include "util/task.h"

namespace {

using vlt::BoundBox;
using vlt::BVHReference;
using vlt::make_float3;

// The range over refs with its boxes, as the builder makes it.
vlt::BVHRange RangeOf(const std::vector<BVHReference> &refs) {
  // With no references both boxes stay as default construction leaves them, and the range has size
  // 0.
  BoundBox bounds, centroid;
  for (const BVHReference &r : refs) {
    bounds.grow(r.bounds());
    centroid.grow(vlt::bvh_centroid(r.bounds()));
  }
  return vlt::BVHRange(bounds, centroid, 0, int(refs.size()));
}

// The last two arguments are fixed, so references differ just by box and index; the index lets a
// test follow a reference through a reordering.
BVHReference Ref(vlt::float3 lo, vlt::float3 hi, int index) { return BVHReference(BoundBox(lo, hi), index, 0, 1); }

TEST(ObjectBinningTest, SaturatingConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int out;
  };
  // Values beyond the int range clamp to the nearer limit (3e9 is above INT_MAX, 2147483647), NaN
  // maps to INT_MIN, and the rest drop their fraction toward zero, so -0.5 gives 0 and not -1.
  const Case cases[] = {{nan, INT_MIN}, {inf, INT_MAX}, {-inf, INT_MIN}, {3e9f, INT_MAX}, {-3e9f, INT_MIN},
                        {2.9f, 2},      {-2.9f, -2},    {-0.5f, 0},      {31.99f, 31}};
  for (const Case &c : cases) {
    EXPECT_EQ(vlt::float_to_int_saturated(c.in), c.out) << c.in;
  }
}

TEST(ObjectBinningTest, BinCountGrowsWithTheRange) {
  // Each row pairs a reference count with its bin count. The rows fit 4 + n / 20 in whole numbers,
  // capped at 32: 559 gives 4 + 27 = 31, and 560 gives 4 + 28 = 32.
  const int sizes[][2] = {{0, 4}, {19, 4}, {20, 5}, {559, 31}, {560, 32}, {5000, 32}};
  for (const auto &size : sizes) {
    std::vector<BVHReference> refs;
    for (int i = 0; i < size[0]; i++) {
      refs.push_back(Ref(make_float3(float(i), 0, 0), make_float3(float(i) + 1, 1, 1), i));
    }
    const vlt::BVHObjectBinning bin(RangeOf(refs), refs.empty() ? nullptr : refs.data());
    EXPECT_EQ(bin.bin_count, size_t(size[1])) << size[0] << " references";
  }
}

TEST(ObjectBinningTest, OneReferenceSplitsAtTheMedianWithEmptyLeft) {
  std::vector<BVHReference> refs = {Ref(make_float3(0, 0, 0), make_float3(1, 1, 1), 7)};
  const vlt::BVHObjectBinning bin(RangeOf(refs), refs.data());
  // FLT_MAX and -1 stand for "no plane found". The split then halves by count: 1 / 2 = 0
  // references go left and the single one goes right.
  EXPECT_EQ(bin.split_sah, FLT_MAX);
  EXPECT_EQ(bin.split_bin, -1);
  vlt::BVHObjectBinning left, right;
  bin.split(refs.data(), left, right);
  EXPECT_EQ(left.size(), 0);
  EXPECT_EQ(right.size(), 1);
  EXPECT_EQ(right.start(), 0);
}

TEST(ObjectBinningTest, EqualCostsPreferXThenY) {
  // Mirror images in x and y (flat in z): x wins. Then flat in x: y wins.
  std::vector<BVHReference> xy, yz;
  for (int i = 0; i < 8; i++) {
    // t alternates between 0 and 4, which makes two clusters of four boxes with identical extents
    // on both non-flat axes, so their costs tie.
    const float t = float(i % 2) * 4.0f;
    xy.push_back(Ref(make_float3(t, t, 0), make_float3(t + 1, t + 1, 0), i));
    yz.push_back(Ref(make_float3(0, t, t), make_float3(0, t + 1, t + 1), i));
  }
  const vlt::BVHObjectBinning bin_xy(RangeOf(xy), xy.data());
  EXPECT_EQ(bin_xy.axis, 0);
  // Axis 0 alone could be a leftover default; a cost below FLT_MAX shows that a plane was found.
  EXPECT_LT(bin_xy.split_sah, FLT_MAX);
  const vlt::BVHObjectBinning bin_yz(RangeOf(yz), yz.data());
  EXPECT_EQ(bin_yz.axis, 1);
}

TEST(ObjectBinningTest, FlatAndCoincidentRangesBinWithoutOverflow) {
  // Zero centroid extent on z (a floor) gives scale 1/0; every reference
  // must land in bin 0 of that axis and the split must still cut x or y.
  std::vector<BVHReference> floor;
  for (int i = 0; i < 40; i++) {
    floor.push_back(Ref(make_float3(float(i), float(i % 5), 0), make_float3(float(i) + 1, float(i % 5) + 1, 0), i));
  }
  const vlt::BVHObjectBinning bin(RangeOf(floor), floor.data());
  EXPECT_NE(bin.axis, 2);
  vlt::BVHObjectBinning left, right;
  bin.split(floor.data(), left, right);
  EXPECT_GT(left.size(), 0);
  EXPECT_GT(right.size(), 0);
  EXPECT_EQ(left.size() + right.size(), 40);

  // All centroids equal: median split, n / 2 left.
  std::vector<BVHReference> same(9, Ref(make_float3(1, 1, 1), make_float3(2, 2, 2), 0));
  const vlt::BVHObjectBinning one(RangeOf(same), same.data());
  one.split(same.data(), left, right);
  EXPECT_EQ(left.size(), 4);
  EXPECT_EQ(right.size(), 5);
  EXPECT_EQ(right.start(), 4);
}

TEST(ObjectBinningTest, PartitionOnWorkersMatchesTheSerialOne) {
  const int n = 70000;
  std::mt19937 rng(3);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  std::vector<std::vector<int>> orders = {order, std::vector<int>(order.rbegin(), order.rend())};
  std::shuffle(order.begin(), order.end(), rng);
  orders.push_back(order);
  for (int i = 0; i < n; i++) order[i] = (i % 2) ? i : n - 1 - i;  // alternating ends
  orders.push_back(order);
  for (const std::vector<int> &o : orders) {
    std::vector<BVHReference> refs;
    for (int i : o) {
      refs.push_back(Ref(make_float3(float(i), 0, 0), make_float3(float(i) + 1, 1, 1), i));
    }
    std::vector<BVHReference> serial = refs;
    const vlt::BVHObjectBinning bin(RangeOf(refs), refs.data());
    vlt::BVHObjectBinning sl, sr;
    // Runs before this test starts the scheduler, so it supplies the order that the worker runs
    // must reproduce.
    bin.split(serial.data(), sl, sr);
    // Room of the steps' own, and lent rows holding stale values.
    std::vector<int> rows[3] = {std::vector<int>(n, -1), std::vector<int>(n, 7), std::vector<int>(n, 1 << 30)};
    // The scratch borrows three rows of n ints and owns none of them. The rows are filled with
    // different values so that a read before a write can show up as a wrong result.
    vlt::BVHBinningScratch lent;
    for (int j = 0; j < 3; j++) lent.rows[j] = rows[j].data();
    const vlt::BVHBinningScratch *const scratches[] = {nullptr, &lent};
    for (const vlt::BVHBinningScratch *scratch : scratches) {
      // split reorders its input, so each run needs a fresh copy of the unsplit references.
      std::vector<BVHReference> parallel = refs;
      vlt::BVHObjectBinning pl, pr;
      vlt::TaskScheduler::init(7);
      bin.split(parallel.data(), pl, pr, scratch);
      vlt::TaskScheduler::exit();
      ASSERT_EQ(sl.size(), pl.size());
      EXPECT_EQ(sl.bounds().max, pl.bounds().max);
      EXPECT_EQ(sr.centroid_bounds().min, pr.centroid_bounds().min);
      // The sides binned along with the partition choose as the sides do.
      for (const auto &pair : {std::make_pair(&sl, &pl), std::make_pair(&sr, &pr)}) {
        EXPECT_EQ(pair.first->bin_count, pair.second->bin_count);
        EXPECT_EQ(pair.first->axis, pair.second->axis);
        EXPECT_EQ(pair.first->split_bin, pair.second->split_bin);
        // Costs are compared exactly, without a tolerance: binning in pieces on the workers has to
        // arrive at the same floats as the serial pass.
        EXPECT_EQ(pair.first->split_sah, pair.second->split_sah);
        EXPECT_EQ(pair.first->leaf_sah, pair.second->leaf_sah);
      }
      for (int i = 0; i < n; i++) {
        // Equal sets on each side are not enough; the order within a side must match too. The
        // pointer difference prints which input order failed.
        ASSERT_EQ(parallel[i].prim_index(), serial[i].prim_index()) << "at " << i << " of order " << &o - &orders[0];
      }
    }
  }
}

}  // namespace

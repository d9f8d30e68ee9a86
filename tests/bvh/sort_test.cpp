#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bvh/sort.h"
#include "util/task.h"

namespace {

using vlt::BoundBox;
using vlt::BVHReference;
using vlt::make_float3;

TEST(ReferenceSortTest, KeyOrderIsCentroidObjectIndexType) {
  const vlt::BVHReferenceCompare compare(0, nullptr, nullptr);
  const BoundBox a(make_float3(0, 0, 0), make_float3(2, 0, 0));  // centroid sum 2
  const BoundBox b(make_float3(1, 5, 5), make_float3(1, 6, 6));  // also 2
  const BoundBox c(make_float3(1, 0, 0), make_float3(3, 0, 0));  // 4
  // Sorted order; each differs from the one before in the next key.
  const std::vector<BVHReference> order = {BVHReference(a, 9, 0, 1), BVHReference(b, 3, 1, 1),
                                           BVHReference(a, 4, 1, 1), BVHReference(b, 4, 1, 2),
                                           BVHReference(c, 0, 0, 1)};
  for (size_t i = 0; i + 1 < order.size(); i++) {
    EXPECT_TRUE(compare(order[i], order[i + 1])) << i;
    EXPECT_FALSE(compare(order[i + 1], order[i])) << i;
    EXPECT_EQ(compare.compare(order[i], order[i + 1]), -1);
  }
  EXPECT_EQ(compare.compare(order[1], BVHReference(b, 3, 1, 1)), 0);
}

TEST(ReferenceSortTest, SortsAroundTheParallelThreshold) {
  vlt::TaskScheduler::init(7);
  std::mt19937 rng(5);
  for (const int n : {0, 1, 4095, 4096, 4097, 60000}) {
    std::vector<BVHReference> refs;
    for (int i = 0; i < n + 10; i++) {
      // Few distinct centroids, so most comparisons fall through to the indices.
      const float x = float(rng() % 64);
      refs.push_back(BVHReference(BoundBox(make_float3(x, 0, 0), make_float3(x + 1, 1, 1)), int(rng() % 100),
                                  int(rng() % 3), 1 + int(rng() % 2)));
    }
    std::vector<BVHReference> expected(refs.begin() + 5, refs.begin() + 5 + n);
    const vlt::BVHReferenceCompare compare(0, nullptr, nullptr);
    std::stable_sort(expected.begin(), expected.end(), compare);
    const std::vector<BVHReference> outside(refs);
    vlt::sort_references(5, 5 + n, refs.data(), 0, nullptr, nullptr);
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(compare.compare(refs[5 + i], expected[i]), 0) << "n " << n << " at " << i;
    }
    for (int i : {0, 1, 2, 3, 4}) {
      EXPECT_EQ(refs[i].prim_index(), outside[i].prim_index());
      EXPECT_EQ(refs[5 + n + i].prim_index(), outside[5 + n + i].prim_index());
    }
  }
  vlt::TaskScheduler::exit();
}

// order_references sorts keys instead of references; its orders must be the
// comparison's, ties included: equal centroids, one object or several, a
// curve segment and a triangle of the same number.
TEST(ReferenceSortTest, OrdersAreTheComparisonsOrder) {
  vlt::TaskScheduler::init(7);
  std::mt19937 rng(6);
  for (const int objects : {1, 3}) {
    // From 16384 references the three axes are sorted at once.
    for (const int n : {0, 1, 2, 700, objects == 1 ? 16500 : 0}) {
      std::vector<BVHReference> refs;
      for (int i = 0; i < n + 4; i++) {
        const float x = float(rng() % 16) - 8.0f, y = float(rng() % 16) * 0.5f, z = float(rng() % 3);
        const int type = (rng() % 4 == 0) ? ((int(rng() % 3) << 16) | 4) : 1;
        refs.push_back(BVHReference(BoundBox(make_float3(x, y, z), make_float3(x + 1.0f, y + float(rng() % 2), z)),
                                    int(rng() % 50), int(rng() % objects), type));
      }
      std::vector<int> order[3];
      int *out[3];
      for (int a = 0; a < 3; a++) {
        order[a].resize(static_cast<size_t>(n));
        out[a] = order[a].data();
      }
      vlt::order_references(refs.data(), 2, n, out, nullptr, nullptr);
      for (int a = 0; a < 3; a++) {
        const vlt::BVHReferenceCompare compare(a, nullptr, nullptr);
        std::vector<int> sorted;
        for (int i = 0; i < n; i++) {
          sorted.push_back(2 + i);
        }
        std::stable_sort(sorted.begin(), sorted.end(), [&](int x, int y) { return compare(refs[x], refs[y]); });
        for (int i = 0; i < n; i++) {
          // Equal keys (the same primitive twice) may come in either order.
          ASSERT_EQ(compare.compare(refs[size_t(order[a][size_t(i)])], refs[size_t(sorted[size_t(i)])]), 0)
              << objects << " objects, n " << n << ", axis " << a << " at " << i;
        }
      }
    }
  }
  vlt::TaskScheduler::exit();
}

}  // namespace

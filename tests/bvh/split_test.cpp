#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <random>
#include <vector>

#include "bvh/build.h"
#include "bvh/sort.h"
#include "bvh/split.h"
#include "util/task.h"
#include "bvh_fixture.h"

namespace {

using namespace bvh_test;
using vlt::BoundBox;
using vlt::BVHReference;
using vlt::float3;
using vlt::make_float3;

// Triangles whose boxes span x in [x0, x1] and y, z in [0, 1]; every split
// below cuts the plane x = 1, where a box of x width w has area 4w + 2.
class PlaneSplitTest : public ::testing::Test {
 protected:
  int Add(float x0, float x1) {
    mesh_.add_triangle(make_float3(x0, 0, 0), make_float3(x1, 1, 0), make_float3(x0, 1, 1));
    return int(mesh_.triangles.size() / 3) - 1;
  }

  // Splits the references of the given triangles at x = 1; a sentinel
  // reference follows the range in the list.
  void Split(const std::vector<int> &tris) {
    objects_ = {MakeObject(mesh_)};
    build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
    refs_.clear();
    BoundBox bounds;
    for (int t : tris) {
      BoundBox b;
      mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), b);
      refs_.push_back(BVHReference(b, t, 0, 1));
      bounds.grow(b);
    }
    refs_.push_back(BVHReference(BoundBox(make_float3(9.0f), make_float3(9.0f)), 99, 0, 1));
    const vlt::BVHRange range(bounds, 0, int(tris.size()));
    vlt::BVHSpatialBinning binning(build_.get(), &storage_, range, &refs_, 0.0f);
    binning.axis = 0;
    binning.position = 1.0f;
    binning.split(build_.get(), left_, right_, range);
  }

  std::vector<int> Side(const vlt::BVHRange &r) const {
    std::vector<int> out;
    for (int i = r.start(); i < r.end(); i++) out.push_back(refs_[i].prim_index());
    return out;
  }

  TestMesh mesh_;
  vlt::BVHObjectList objects_;
  vlt::Progress progress_;
  vlt::array<int> type_, index_, object_;
  std::unique_ptr<vlt::BVHBuild> build_;
  vlt::BVHSplitStorage storage_;
  vlt::vector<BVHReference> refs_;
  vlt::BVHRange left_, right_;
};

TEST_F(PlaneSplitTest, ReferencesOnThePlaneAreNotChopped) {
  const int touch_left = Add(0, 1), touch_right = Add(1, 2);
  mesh_.add_triangle(make_float3(1, 0, 0), make_float3(1, 1, 0), make_float3(1, 0, 1));  // flat in the plane
  const int flat = 2;
  Split({touch_left, touch_right, flat});
  EXPECT_EQ(Side(left_), (std::vector<int>{touch_left, flat}));
  EXPECT_EQ(Side(right_), (std::vector<int>{touch_right}));
  EXPECT_EQ(refs_[3].prim_index(), 99);
}

TEST_F(PlaneSplitTest, StraddlerGoesToTheCheapestSide) {
  // One reference on each side (areas 6, counts 1); costs by hand:
  //   [0.9, 1.1]:  whole left 6.4*2 + 6 = 18.8 = whole right: left wins the tie;
  //   [0.95, 1.6]: whole left 22.8, whole right 6 + 6.2*2 = 18.4, duplicate 24;
  //   [0, 2]:      whole left = whole right = 26, duplicate 6*2 + 6*2 = 24.
  struct Case {
    float x0, x1;
    int left_size, right_size;
    bool duplicated;
  };
  const Case cases[] = {{0.9f, 1.1f, 2, 1, false}, {0.95f, 1.6f, 1, 2, false}, {0.0f, 2.0f, 2, 2, true}};
  for (const Case &c : cases) {
    mesh_ = TestMesh();
    const int a = Add(0, 1), b = Add(1, 2), s = Add(c.x0, c.x1);
    Split({a, b, s});
    SCOPED_TRACE(c.x0);
    EXPECT_EQ(left_.size(), c.left_size);
    EXPECT_EQ(right_.size(), c.right_size);
    EXPECT_EQ(right_.start(), left_.end());
    const int total = c.left_size + c.right_size;
    // The reference behind the range moved up by the number of duplicates.
    EXPECT_EQ(refs_[total].prim_index(), 99);
    EXPECT_EQ(refs_.size(), size_t(total + 1));
    if (c.duplicated) {
      EXPECT_EQ(left_.bounds().max.x, 1.0f);
      EXPECT_EQ(right_.bounds().min.x, 1.0f);
      EXPECT_EQ(Side(left_), (std::vector<int>{a, s}));
      EXPECT_EQ(Side(right_), (std::vector<int>{b, s}));
    }
  }
}

TEST_F(PlaneSplitTest, CornerOnThePlaneIsInBothBoxes) {
  mesh_.add_triangle(make_float3(1, 0.5f, 0.5f), make_float3(0, 0, 0), make_float3(0, 1, 1));
  objects_ = {MakeObject(mesh_)};
  build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
  const vlt::BVHSpatialBinning binning;
  BoundBox lb, rb;
  binning.chop_triangle_primitive(mesh_.view(), nullptr, 0, 0, 1.0f, lb, rb);
  EXPECT_EQ(lb.min, make_float3(0, 0, 0));
  EXPECT_EQ(lb.max, make_float3(1, 1, 1));
  EXPECT_EQ(rb.min, make_float3(1, 0.5f, 0.5f));
  EXPECT_EQ(rb.max, make_float3(1, 0.5f, 0.5f));
}

// The binning cuts from corners read once; the cut must be the one the
// split itself makes, to the bit, or the tree would change.
TEST_F(PlaneSplitTest, BinningCutsMatchTheSplitsCuts) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int t = 0; t < 200; t++) {
    mesh_.add_triangle(make_float3(u(rng), u(rng), u(rng)), make_float3(u(rng), u(rng), u(rng)),
                       make_float3(u(rng), u(rng), u(rng)));
  }
  objects_ = {MakeObject(mesh_)};
  build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
  const vlt::BVHSpatialBinning binning;
  int cuts = 0;
  for (int t = 0; t < 200; t++) {
    BoundBox b;
    mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), b);
    const int *tri = &mesh_.triangles[3 * size_t(t)];
    const float3 corners[3] = {mesh_.verts[tri[0]], mesh_.verts[tri[1]], mesh_.verts[tri[2]]};
    for (int dim = 0; dim < 3; dim++) {
      // A chain of cuts as the binning makes them, each on what is left.
      BVHReference a(b, t, 0, 1), c(b, t, 0, 1);
      for (int i = 1; i < 8; i++) {
        const float pos = b.min[dim] + (b.max[dim] - b.min[dim]) * (float(i) / 8.0f);
        BVHReference la, ra, lc, rc;
        binning.chop_reference(build_.get(), la, ra, a, dim, pos);
        binning.chop_triangle_corners(corners, lc, rc, c, dim, pos);
        // Boxes (with the index and object in their fourth lanes) to the
        // bit; the padding after the type is never written.
        ASSERT_EQ(std::memcmp(&la.bounds(), &lc.bounds(), sizeof(BoundBox)), 0)
            << t << " " << dim << " " << i;
        ASSERT_EQ(std::memcmp(&ra.bounds(), &rc.bounds(), sizeof(BoundBox)), 0)
            << t << " " << dim << " " << i;
        ASSERT_EQ(la.prim_type(), lc.prim_type());
        ASSERT_EQ(ra.prim_type(), rc.prim_type());
        a = ra;
        c = rc;
        cuts++;
      }
    }
  }
  EXPECT_EQ(cuts, 200 * 3 * 7);
}

TEST_F(PlaneSplitTest, SpatialSplitsStopAtDepth48) {
  const int a = Add(0, 1), b = Add(1, 2), c = Add(0, 2);
  objects_ = {MakeObject(mesh_)};
  build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
  BoundBox bounds;
  refs_.clear();
  for (int t : {a, b, c}) {
    BoundBox box;
    mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), box);
    refs_.push_back(BVHReference(box, t, 0, 1));
    bounds.grow(box);
  }
  const vlt::BVHRange range(bounds, 0, 3);
  const vlt::BVHSplitChoice at47(build_.get(), &storage_, range, &refs_, 47, bounds);
  EXPECT_TRUE(at47.has_spatial);
  EXPECT_LT(at47.spatial_sah, FLT_MAX);
  const vlt::BVHSplitChoice at48(build_.get(), &storage_, range, &refs_, 48, bounds);
  EXPECT_FALSE(at48.has_spatial);
  EXPECT_EQ(at48.spatial_sah, FLT_MAX);
  EXPECT_EQ(at48.min_sah, std::min(at48.leaf_sah, at48.object.cost));
}

// Ranges where the cost bound is tight stress it most: references in few
// cells, corners on the planes, halves already cut.
struct BoundCase {
  const char *name;
  void (*fill)(TestMesh &mesh);
  bool halves;  // cut every reference once first, keeping one half
};

const BoundCase kBoundCases[] = {
    {"small triangles", [](TestMesh &m) { AddScatteredTriangles(m, 400, 21, 0.02f); }, false},
    {"large triangles", [](TestMesh &m) { AddScatteredTriangles(m, 60, 22, 0.4f); }, false},
    {"cut halves", [](TestMesh &m) { AddScatteredTriangles(m, 200, 23, 0.3f); }, true},
    {"grid", [](TestMesh &m) { AddDisplacedGrid(m, 6, 24); }, false},
    {"grid halves", [](TestMesh &m) { AddDisplacedGrid(m, 6, 25); }, true},
    {"long thin",
     [](TestMesh &m) {
       for (int i = 0; i < 40; i++) {
         const float y = 0.02f * float(i);
         m.add_triangle(make_float3(0, y, 0), make_float3(4, y + 0.1f, 0.05f * float(i % 3)),
                        make_float3(0.3f * float(i % 5), y + 0.01f, 1));
       }
     },
     false},
    // Corners on the cell planes of the range's box [0, 32]^2 x [0, 1].
    {"corners on planes",
     [](TestMesh &m) {
       for (int i = 0; i < 32; i++) {
         const float x = float(i);
         m.add_triangle(make_float3(x, 0, 0), make_float3(x + 1, 32, 0), make_float3(32 - x, x, 1));
       }
     },
     false},
    {"flat", [](TestMesh &m) {
       for (int i = 0; i < 50; i++) {
         const float x = 0.1f * float(i);
         m.add_triangle(make_float3(x, 0, 0), make_float3(x + 1.5f, 0.3f, 0), make_float3(x, 1, 0));
       }
     },
     false},
};

class CostBoundTest : public PlaneSplitTest {
 protected:
  // The case's mesh, a builder over it and one reference per triangle;
  // returns the range of them all.
  vlt::BVHRange Fill(const BoundCase &c, const vlt::BVHBuildParams &params, std::mt19937 &rng) {
    mesh_ = TestMesh();
    c.fill(mesh_);
    objects_ = {MakeObject(mesh_)};
    build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, params, progress_);
    const vlt::BVHSpatialBinning chopper;
    refs_.clear();
    BoundBox bounds;
    for (int t = 0; t < int(mesh_.triangles.size() / 3); t++) {
      BoundBox b;
      mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), b);
      BVHReference ref(b, t, 0, 1);
      if (c.halves) {
        const int dim = int(rng() % 3);
        const float u = std::uniform_real_distribution<float>(0.2f, 0.8f)(rng);
        BVHReference l, r;
        chopper.chop_reference(build_.get(), l, r, ref, dim, b.min[dim] + u * (b.max[dim] - b.min[dim]));
        ref = (rng() % 2) ? l : r;
      }
      refs_.push_back(ref);
      bounds.grow(ref.bounds());
    }
    return vlt::BVHRange(bounds, 0, int(refs_.size()));
  }
};

// The bound lets the builder skip binning an axis: it must never be above
// that axis's cheapest plane, or the tree would change.
TEST_F(CostBoundTest, IsNeverAboveAnAxissCheapestPlane) {
  std::mt19937 rng(9);
  for (const BoundCase &c : kBoundCases) {
    const vlt::BVHRange range = Fill(c, MeshParams(true), rng);
    for (const float node_cost : {0.0f, 3.0f}) {
      float bound[3];
      vlt::BVHSpatialBinning::cost_bound(build_.get(), range, refs_.data(), node_cost, bound);
      for (int a = 0; a < 3; a++) {
        const vlt::BVHSpatialBinning axis(build_.get(), &storage_, range, &refs_, node_cost, nullptr, nullptr,
                                          nullptr, 1 << a);
        EXPECT_LE(bound[a], axis.cost) << c.name << ", axis " << a;
      }
    }
  }
}

// Down the ranges object cuts reach, the choice that skips axes by the bound
// decides as one that bins all three: the same plane where a plane wins,
// the same cost where none does. Cheap nodes make planes win more often.
TEST_F(CostBoundTest, SkipsNoPlaneThatWins) {
  std::mt19937 rng(10);
  int planes_won = 0, planes_lost = 0;
  for (const float node_cost : {1.0f, 0.1f}) {
    vlt::BVHBuildParams params = MeshParams(true);
    params.node_cost = node_cost;
    for (const BoundCase &c : kBoundCases) {
      std::vector<vlt::BVHRange> ranges = {Fill(c, params, rng)};
      while (!ranges.empty()) {
        const vlt::BVHRange range = ranges.back();
        ranges.pop_back();
        vlt::BVHSplitChoice choice(build_.get(), &storage_, range, &refs_, 0, range.bounds());
        ASSERT_TRUE(choice.has_spatial) << c.name;
        const vlt::BVHSpatialBinning all(build_.get(), &storage_, range, &refs_, choice.node_sah, nullptr, nullptr,
                                         choice.object.range_order().axis[2]);
        const float rival = std::min(choice.leaf_sah, choice.object.cost);
        if (all.cost <= rival) {
          planes_won++;
          EXPECT_EQ(choice.min_sah, all.cost) << c.name << ", " << range.size() << " references";
          EXPECT_EQ(choice.spatial_sah, all.cost) << c.name;
          EXPECT_EQ(choice.spatial.axis, all.axis) << c.name;
          EXPECT_EQ(choice.spatial.position, all.position) << c.name;
        } else {
          planes_lost++;
          EXPECT_EQ(choice.min_sah, rival) << c.name << ", " << range.size() << " references";
          EXPECT_NE(choice.min_sah, choice.spatial_sah) << c.name;
        }
        if (range.size() > 2) {
          vlt::BVHRange left, right;
          choice.object.split(left, right, range);
          ranges.push_back(left);
          ranges.push_back(right);
        }
      }
    }
  }
  // Both branches ran often enough to mean something.
  EXPECT_GT(planes_won, 20);
  EXPECT_GT(planes_lost, 100);
}

// A sweep given the range's orders cuts as one that sorts, and hands both
// sides their orders: what sorting each side afresh would give. Large
// enough in one case for the moves to run in chunks on the workers.
TEST_F(PlaneSplitTest, ObjectCutHandsItsOrdersToBothSides) {
  vlt::TaskScheduler::init(7);
  for (const int n : {2, 300, 20000}) {
    mesh_ = TestMesh();
    AddScatteredTriangles(mesh_, n, 30, 0.05f);
    objects_ = {MakeObject(mesh_)};
    build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
    // One reference before the range, and equal centroids on x.
    refs_ = {BVHReference(BoundBox(make_float3(5.0f), make_float3(5.0f)), 99999, 0, 1)};
    BoundBox bounds;
    for (int t = 0; t < n; t++) {
      BoundBox b;
      mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), b);
      if (t % 3 == 0) {
        b.min.x = 0.25f;
        b.max.x = 0.75f;
      }
      refs_.push_back(BVHReference(b, t, 0, 1));
      bounds.grow(b);
    }
    const vlt::BVHRange range(bounds, 1, n);
    std::vector<int> order[3];
    vlt::BVHRangeOrder given;
    for (int a = 0; a < 3; a++) {
      order[a].resize(static_cast<size_t>(n));
      given.axis[a] = order[a].data();
    }
    vlt::order_references(refs_.data(), 1, n, given.axis, nullptr, nullptr);
    vlt::vector<BVHReference> sorted_refs = refs_;
    vlt::BVHSplitStorage other;
    vlt::BVHObjectSweep ordered(build_.get(), &storage_, range, &refs_, 1.0f, nullptr, nullptr, &given);
    vlt::BVHObjectSweep sorting(build_.get(), &other, range, &sorted_refs, 1.0f);
    EXPECT_EQ(ordered.cost, sorting.cost);
    EXPECT_EQ(ordered.axis, sorting.axis);
    EXPECT_EQ(ordered.left_count, sorting.left_count);
    vlt::BVHRange l0, r0, l1, r1;
    ordered.split(l0, r0, range);
    sorting.split(l1, r1, range);
    ASSERT_EQ(l0.size(), l1.size());
    EXPECT_EQ(std::memcmp(&l0, &l1, sizeof(l0)), 0);
    EXPECT_EQ(std::memcmp(&r0, &r1, sizeof(r0)), 0);
    for (size_t i = 0; i < refs_.size(); i++) {
      ASSERT_EQ(refs_[i].prim_index(), sorted_refs[i].prim_index()) << "n " << n << " at " << i;
    }
    for (const vlt::BVHRange &side : {l0, r0}) {
      std::vector<int> fresh[3];
      int *out[3];
      for (int a = 0; a < 3; a++) {
        fresh[a].resize(static_cast<size_t>(side.size()));
        out[a] = fresh[a].data();
      }
      vlt::order_references(refs_.data(), side.start(), side.size(), out, nullptr, nullptr);
      for (int a = 0; a < 3; a++) {
        const std::vector<int> kept(given.axis[a] + (side.start() - 1), given.axis[a] + (side.end() - 1));
        EXPECT_EQ(kept, fresh[a]) << "n " << n << ", axis " << a;
      }
    }
  }
  vlt::TaskScheduler::exit();
}

TEST_F(PlaneSplitTest, SweepOfOneReferenceFindsNoCut) {
  const int t = Add(0, 1);
  objects_ = {MakeObject(mesh_)};
  build_ = std::make_unique<vlt::BVHBuild>(objects_, type_, index_, object_, MeshParams(true), progress_);
  BoundBox b;
  mesh_.view()->grow_triangle_bounds(mesh_.verts.data(), size_t(t), b);
  refs_ = {BVHReference(b, t, 0, 1)};
  const vlt::BVHObjectSweep sweep(build_.get(), &storage_, vlt::BVHRange(b, 0, 1), &refs_, 1.0f);
  EXPECT_EQ(sweep.cost, FLT_MAX);
  EXPECT_EQ(sweep.left_count, 0);
}

}  // namespace

#ifndef BVH_SPLIT_H
#define BVH_SPLIT_H

// Split finders of the build path with spatial splits: an exact sweep over
// sorted references, and 32 cells per axis whose planes may cut references
// in two.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "bvh/params.h"
#include "bvh/unaligned.h"
#include "util/boundbox.h"
#include "util/transform.h"
#include "util/vector.h"

namespace vlt {

class BVHBuild;

constexpr int kSpatialCells = 32;

struct BVHSpatialCell {
  BoundBox bounds;
  // References whose first (last) cell on the axis is this one.
  int enter_count = 0;
  int exit_count = 0;
};

// A range's references in order along each axis: axis[a][i] is the list
// position of the range's i-th reference along axis a (the order of
// sort_references). A sweep reads its references through these, so that
// nothing moves until the range is split.
struct BVHRangeOrder {
  int *axis[3] = {nullptr, nullptr, nullptr};
};

// Scratch memory of one build thread.
struct BVHSplitStorage {
  vector<BoundBox> suffix_bounds;
  // The object sweep's, one per axis.
  vector<BoundBox> suffix_axes[3];
  BVHSpatialCell cells[3][kSpatialCells];
  vector<BVHReference> duplicates;
  // Orders of a sweep not given any; references and positions a split
  // moves through.
  vector<int> order[3];
  vector<BVHReference> moved;
  vector<int> positions;
  vector<int> held;
  vector<int> counts;
};

// The 32 cells per axis of a binning box: plane i lies between cells i - 1
// and i.
struct BVHCellGrid {
  float3 origin, cell_size, inv;
  // planes[a][i] = plane(a, i), for the many lookups; three more, so that
  // four planes can be loaded from any cell.
  float planes[3][kSpatialCells + 4];

  explicit BVHCellGrid(const BoundBox &box) {
    for (int a = 0; a < 3; a++) {
      origin[a] = box.min[a];
      cell_size[a] = (box.max[a] - box.min[a]) * (1.0f / float(kSpatialCells));
      inv[a] = 1.0f / cell_size[a];
      for (int i = 0; i < kSpatialCells + 4; i++) {
        planes[a][i] = plane(a, std::min(i, kSpatialCells));
      }
    }
  }

  float plane(int a, int i) const { return origin[a] + cell_size[a] * float(i); }

  // The cell of a coordinate: a product that is not finite (zero extent
  // gives 0 x inf) lands in the first cell; finite values out of range
  // saturate.
  static int cell_of(float v) { return std::isfinite(v) ? float_to_int_saturated(v) : INT32_MIN; }

  // The first plane k of [lo, hi] (lo >= 1) not below x (not at or below x,
  // when inclusive), or hi + 1: the planes rise with k, so those below form
  // a run from lo, found from near x's cell.
  template<bool inclusive> int first_plane_past(int a, float x, int lo, int hi) const {
    const float *p = planes[a];
    auto below = [&](int k) { return inclusive ? p[k] <= x : p[k] < x; };
    // Most answers are an end of the run: a reference's corners and sides
    // lie mostly in its first and last cells.
    if (lo > hi || !below(lo)) {
      return lo;
    }
    if (below(hi)) {
      return hi + 1;
    }
    // A NaN guess (zero extent) starts at lo.
    const float guess = std::max(float(lo - 1), std::min((x - origin[a]) * inv[a], float(hi)));
    int k = int(guess) + 1;
    while (k > lo && !below(k - 1)) {
      k--;
    }
    while (k <= hi && below(k)) {
      k++;
    }
    return k;
  }

  // The first and last cell a box reaches on each axis.
  void cells(const BoundBox &b, int first[3], int last[3]) const {
    for (int a = 0; a < 3; a++) {
      first[a] = clamp(cell_of((b.min[a] - origin[a]) * inv[a]), 0, kSpatialCells - 1);
      last[a] = min(max(cell_of((b.max[a] - origin[a]) * inv[a]), first[a]), kSpatialCells - 1);
    }
  }
};

class BVHObjectSweep {
 public:
  // With order, the range's orders along the axes (in the space of the
  // sweep), which the split keeps for both sides; without, the sweep sorts
  // into the storage.
  BVHObjectSweep(const BVHBuild *builder, BVHSplitStorage *storage, const BVHRange &range,
                 vector<BVHReference> *references, float node_cost,
                 const AlignedSpaceHelper *heuristic = nullptr, const Transform *space = nullptr,
                 const BVHRangeOrder *order = nullptr);

  // Puts the range in order along axis and cuts it. With a given order, the
  // orders of both sides are left in its place.
  void split(BVHRange &left, BVHRange &right, const BVHRange &range);

  const BVHRangeOrder &range_order() const { return order_; }

  float cost = FLT_MAX;
  int axis = 0;
  int left_count = 0;
  BoundBox left_bounds;
  BoundBox right_bounds;

 private:
  BoundBox ref_bounds(const BVHReference &r) const {
    return space ? heuristic->reference_bounds(r, *space) : r.bounds();
  }

  struct Cut {
    float cost = FLT_MAX;
    int left_count = 0;
    BoundBox left_bounds, right_bounds;
  };
  Cut sweep_axis(int a, const BVHRange &range, float node_cost, BoundBox *suffix) const;

  BVHSplitStorage *storage;
  vector<BVHReference> *references;
  const AlignedSpaceHelper *heuristic;
  const Transform *space;
  float primitive_cost;
  BVHRangeOrder order_;
  bool given_order_;
};

class BVHSpatialBinning {
 public:
  // No plane (cost FLT_MAX): the holder of a choice that tried none.
  BVHSpatialBinning() = default;
  // order_z, when given, is the order along z in which the references are
  // binned (their list order otherwise). Only the axes of the mask axes
  // (bit a for axis a) are binned and priced.
  BVHSpatialBinning(const BVHBuild *builder, BVHSplitStorage *storage, const BVHRange &range,
                    vector<BVHReference> *references, float node_cost,
                    const AlignedSpaceHelper *heuristic = nullptr, const Transform *space = nullptr,
                    const int *order_z = nullptr, int axes = 7);

  // May grow the reference list: duplicated right halves go in behind the
  // range.
  void split(const BVHBuild *builder, BVHRange &left, BVHRange &right, const BVHRange &range);
  // The split without the insertion, for a list shared with other ranges:
  // the references, taken in the order order_z when given, are classified
  // and cut, and when both sides have references they move into place. The
  // duplicated right halves, which belong behind the right side, are left
  // in the storage's duplicates; returns their count. A side left empty
  // moves nothing.
  int split_in_place(const BVHBuild *builder, BVHRange &left, BVHRange &right, const BVHRange &range,
                     const int *order_z = nullptr);

  // Per axis, a cost that no plane on that axis of the binning of the
  // range (without a space) goes below, found without cutting; -FLT_MAX
  // where the bound has no meaning (a NaN cost).
  static void cost_bound(const BVHBuild *builder, const BVHRange &range, const BVHReference *refs, float node_cost,
                         float bound[3]);

  void chop_reference(const BVHBuild *builder, BVHReference &left, BVHReference &right,
                      const BVHReference &ref, int dim, float pos) const;
  // A triangle reference cut at pos, from its corners already in the
  // split's space: the binning cuts one triangle at many planes.
  void chop_triangle_corners(const float3 corners[3], BVHReference &left, BVHReference &right,
                             const BVHReference &ref, int dim, float pos) const;
  void chop_triangle_primitive(const BVHMeshView *mesh, const Transform *tfm, int prim_index,
                               int dim, float pos, BoundBox &left, BoundBox &right) const;
  void chop_curve_primitive(const BVHMeshView *mesh, const Transform *tfm, int curve, int segment,
                            int dim, float pos, BoundBox &left, BoundBox &right) const;
  void chop_object_reference(const BVHObjectView &object, int dim, float pos, BoundBox &left,
                             BoundBox &right) const;

  float cost = FLT_MAX;
  int axis = 0;
  float position = 0.0f;

 private:
  BoundBox ref_bounds(const BVHReference &r) const {
    return space ? heuristic->reference_bounds(r, *space) : r.bounds();
  }
  void bin_references(const BVHBuild *builder, const BVHCellGrid &grid, int start, const int *order_z, int begin,
                      int end, int axes, BVHSpatialCell (*cells)[kSpatialCells]) const;
  // The steps of split: the sides and cuts, found on positions only, and
  // the moves that put the list in their order.
  int classify(const BVHBuild *builder, BVHRange &left, BVHRange &right, const BVHRange &range,
               const int *order_z);
  void place(BVHRange &left, BVHRange &right, const BVHRange &range);
  float3 point_in_space(const Transform *tfm, float3 p) const;
  void chop_edge(float3 a, float3 b, int dim, float pos, BoundBox &left, BoundBox &right) const;

  BVHSplitStorage *storage = nullptr;
  vector<BVHReference> *references = nullptr;
  const AlignedSpaceHelper *heuristic = nullptr;
  const Transform *space = nullptr;
  float primitive_cost = 1.0f;
};

// Leaf, object sweep or spatial split, whichever is cheapest. bounds is the
// range's box in the space of the evaluation.
class BVHSplitChoice {
 public:
  BVHSplitChoice(const BVHBuild *builder, BVHSplitStorage *storage, const BVHRange &range,
                 vector<BVHReference> *references, int level, const BoundBox &bounds,
                 const AlignedSpaceHelper *heuristic = nullptr, const Transform *space = nullptr,
                 const BVHRangeOrder *order = nullptr);

  // Splits at the spatial plane when it is the cheapest and leaves both
  // sides references, else at the object cut; true for the plane, whose
  // duplicated right halves are left in the storage (split_in_place). The
  // plane takes the references in classify_order, by default this choice's
  // order along z: where a list is sorted in place, the order the last
  // sweep over the range left.
  bool split(const BVHBuild *builder, BVHRange &left, BVHRange &right, const BVHRange &range,
             const int *classify_order = nullptr);

  float leaf_sah;
  float node_sah;
  // The cheapest plane's cost, or where bounds show that the planes of an
  // axis lose to the leaf or the object cut, the cheapest of the other
  // axes' planes or of the bounds.
  float spatial_sah = FLT_MAX;
  float min_sah;
  bool has_spatial = false;
  bool spatial_allowed;
  BVHObjectSweep object;
  BVHSpatialBinning spatial;
};

}  // namespace vlt

#endif  // BVH_SPLIT_H

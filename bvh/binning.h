#ifndef BVH_BINNING_H
#define BVH_BINNING_H

// Centroid binning of one reference range: the split finder of the build
// path without spatial splits (every scene-level hierarchy takes it).

#include <cfloat>
#include <cstddef>

#include "bvh/params.h"
#include "bvh/unaligned.h"
#include "util/boundbox.h"
#include "util/transform.h"

namespace vlt {

// Room for the steps that run on the workers: three int arrays as long as
// the reference list, of which a range takes its own positions only, so
// that ranges binned or partitioned at the same time do not meet. The build
// lends its primitive arrays, which a range's leaves fill only after the
// range is split; without it the steps allocate their own.
struct BVHBinningScratch {
  int *rows[3] = {nullptr, nullptr, nullptr};
};

class BVHObjectBinning : public BVHRange {
 public:
  BVHObjectBinning() : leaf_sah(FLT_MAX) {}
  // refs is the base of the reference list (null only for an empty list).
  BVHObjectBinning(const BVHRange &range, BVHReference *refs,
                   const AlignedSpaceHelper *heuristic = nullptr, const Transform *space = nullptr,
                   const BVHBinningScratch *scratch = nullptr);

  // Partitions the range in place at split_bin and bins both halves.
  void split(BVHReference *refs, BVHObjectBinning &left, BVHObjectBinning &right,
             const BVHBinningScratch *scratch = nullptr) const;

  float split_sah = FLT_MAX;
  float leaf_sah = FLT_MAX;
  int axis = 0;
  int split_bin = 0;
  size_t bin_count = 0;
  float3 bin_scale = make_float3(0.0f);
  BoundBox binned_bounds;
  BoundBox binned_centroid_bounds;
  const AlignedSpaceHelper *heuristic = nullptr;
  const Transform *space = nullptr;

  static constexpr int kMaxBins = 32;
  // Ranges from this size on are binned in chunks on the workers.
  static constexpr int kParallelBinningSize = 65536;
  static constexpr int kBinningChunk = 16384;

  // The bin of a doubled centroid, unclamped: NaN (zero extent: 0 x inf)
  // gives INT32_MIN and so the first bin, other values saturate.
  int bin_of(float centroid, int a) const {
    return float_to_int_saturated((centroid - binned_centroid_bounds.min[a]) * bin_scale[a] - 0.5f);
  }

 private:
  // Only the first bin_count rows are reset and used.
  struct Bins {
    explicit Bins(int n) {
      for (int i = 0; i < n; i++) {
        for (int a = 0; a < 3; a++) {
          bounds[i][a] = BoundBox();
          counts[i][a] = 0;
        }
      }
    }
    // Grows the first n rows by those of other: counts and min/max are
    // exact, in any order.
    void add(const Bins &other, int n) {
      for (int i = 0; i < n; i++) {
        for (int a = 0; a < 3; a++) {
          counts[i][a] += other.counts[i][a];
          bvh_grow(bounds[i][a], other.bounds[i][a]);
        }
      }
    }
    // In a union, so that the unused rows are not constructed either.
    union {
      BoundBox bounds[kMaxBins][3];
    };
    int counts[kMaxBins][3];
  };
  // A plain range with its bins laid out but not yet filled.
  explicit BVHObjectBinning(const BVHRange &range);
  // bin_count and bin_scale from the size and the binned centroid bounds.
  void set_grid();
  // The best split of the filled bins, and the leaf cost.
  void find_split(const Bins &bins);
  // The partition of split() with its sides and boxes found on the
  // workers; returns the left count. When both sides have references,
  // left_side and right_side are their binnings, binned along the way.
  int partition_parallel(BVHReference *refs, BoundBox &lb, BoundBox &rb, BoundBox &lcb, BoundBox &rcb,
                         BVHObjectBinning &left_side, BVHObjectBinning &right_side,
                         const BVHBinningScratch *scratch) const;
  // One chunk's step of partition_parallel: its sides and boxes.
  int chunk_sides(const BVHReference *a, int begin, int end, unsigned char *goes_left, BoundBox *box) const;
#if defined(__SSE2__)
  // The serial partition of split() for a range without a space, from a =
  // refs + start(); returns the left count.
  int partition_serial(BVHReference *a, BoundBox &lb, BoundBox &rb, BoundBox &lcb, BoundBox &rcb) const;
  // 1 in goes_left[i] for each left reference a[i] of [begin, end), else 0.
  void find_sides(const BVHReference *a, int begin, int end, unsigned char *goes_left) const;
#endif
  // Bins [begin, end) of a binning without a space.
  void bin_plain(const BVHReference *refs, int begin, int end, Bins &bins) const;
  // Bins each reference i of [begin, end) into bins[goes_left[i]] on the
  // grid of side[goes_left[i]] (plain binnings).
  static void bin_sides(const BVHReference *refs, int begin, int end, const unsigned char *goes_left,
                        const BVHObjectBinning *const side[2], Bins *const bins[2]);

  BoundBox binned_box(const BVHReference &ref) const {
    return space ? heuristic->reference_bounds(ref, *space) : ref.bounds();
  }
};

}  // namespace vlt

#endif  // BVH_BINNING_H

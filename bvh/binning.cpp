#include "bvh/binning.h"

#include <algorithm>
#include <utility>

namespace vlt {

namespace {

// References counted in blocks of four (a partial block counts as one).
inline int blocks(int n) { return (n + 3) >> 2; }

}  // namespace

BVHObjectBinning::BVHObjectBinning(const BVHRange &range, BVHReference *refs,
                                   const AlignedSpaceHelper *heuristic, const Transform *space)
    : BVHRange(range), heuristic(heuristic), space(space) {
  const int size = range.size();
  const int start = range.start();
  if (space) {
    binned_bounds = heuristic->range_bounds(range, refs, *space, &binned_centroid_bounds);
  } else {
    binned_bounds = bounds();
    binned_centroid_bounds = centroid_bounds();
  }

  bin_count = size_t(std::min(32, int(float(size) * 0.05f + 4.0f)));
  const int nbins = int(bin_count);
  const float3 extent = binned_centroid_bounds.max - binned_centroid_bounds.min;
  for (int a = 0; a < 3; a++) {
    bin_scale[a] = (1.0f / extent[a]) * float(nbins);
  }

  BoundBox bin_bounds[kMaxBins][3];
  int bin_counts[kMaxBins][3] = {};

  for (int i = start; i < start + size; i++) {
    const BoundBox b = binned_box(refs[i]);
    const float3 c = b.min + b.max;
    for (int a = 0; a < 3; a++) {
      const int bin = clamp(bin_of(c[a], a), 0, nbins - 1);
      bin_counts[bin][a]++;
      bin_bounds[bin][a].grow(b);
    }
  }

  int right_blocks[kMaxBins][3];
  float right_area[kMaxBins][3];
  {
    BoundBox r[3];
    int count[3] = {0, 0, 0};
    for (int i = nbins - 1; i > 0; i--) {
      for (int a = 0; a < 3; a++) {
        count[a] += bin_counts[i][a];
        r[a].grow(bin_bounds[i][a]);
        right_blocks[i][a] = blocks(count[a]);
        right_area[i][a] = bvh_half_area(r[a]);
      }
    }
  }

  float best_cost[3];
  int best_bin[3];
  for (int a = 0; a < 3; a++) {
    BoundBox l;
    int count = 0;
    best_cost[a] = FLT_MAX;
    best_bin[a] = -1;
    for (int i = 1; i < nbins; i++) {
      count += bin_counts[i - 1][a];
      l.grow(bin_bounds[i - 1][a]);
      // An empty side costs 0 x inf = NaN, which never wins.
      const float cost = float(blocks(count)) * bvh_half_area(l) + right_area[i][a] * float(right_blocks[i][a]);
      if (cost < best_cost[a]) {
        best_bin[a] = i;
        best_cost[a] = cost;
      }
    }
    if (!(extent[a] > 0.0f)) {
      best_cost[a] = FLT_MAX;
    }
  }

  const float min_cost = std::min(best_cost[0], std::min(best_cost[1], best_cost[2]));
  axis = best_cost[0] <= min_cost ? 0 : (best_cost[1] == min_cost ? 1 : 2);
  split_sah = best_cost[axis];
  split_bin = best_bin[axis];
  leaf_sah = bvh_half_area(binned_bounds) * float(blocks(size));
}

void BVHObjectBinning::split(BVHReference *refs, BVHObjectBinning &left,
                             BVHObjectBinning &right) const {
  const int n = size();
  const int s = start();
  BoundBox lb, rb, lcb, rcb;
  int l = 0, r = n - 1;
  while (l <= r) {
    BVHReference &x = refs[s + l];
    const BoundBox b = binned_box(x);
    const int bin = bin_of(b.min[axis] + b.max[axis], axis);
    const BoundBox &world = x.bounds();
    if (bin < split_bin) {
      lb.grow(world);
      lcb.grow(bvh_centroid(world));
      l++;
    } else {
      rb.grow(world);
      rcb.grow(bvh_centroid(world));
      std::swap(refs[s + l], refs[s + r]);
      r--;
    }
  }

  if (l != 0 && n - 1 - r != 0) {
    right = BVHObjectBinning(BVHRange(rb, rcb, s + l, n - 1 - r), refs);
    left = BVHObjectBinning(BVHRange(lb, lcb, s, l), refs);
    return;
  }

  // Everything fell on one side (all centroids equal, say): median split.
  const int half = n / 2;
  lb = lcb = rb = rcb = BoundBox();
  for (int i = 0; i < half; i++) {
    lb.grow(refs[s + i].bounds());
    lcb.grow(bvh_centroid(refs[s + i].bounds()));
  }
  for (int i = half; i < n; i++) {
    rb.grow(refs[s + i].bounds());
    rcb.grow(bvh_centroid(refs[s + i].bounds()));
  }
  right = BVHObjectBinning(BVHRange(rb, rcb, s + half, n - half), refs);
  left = BVHObjectBinning(BVHRange(lb, lcb, s, half), refs);
}

}  // namespace vlt

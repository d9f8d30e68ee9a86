#ifndef VLT_SUBDIVISION_SUBD_SPLIT_H
#define VLT_SUBDIVISION_SUBD_SPLIT_H

// Adaptive splitting: measures region edges as segment counts, splits until
// opposite edges agree, then dices every final region. Counts depend only
// on an edge's endpoints, so neighbours agree on shared edges.

#include <vector>

#include "subdivision/subd_dice.h"

namespace vlt {

class DiagSplitter {
 public:
  explicit DiagSplitter(const DicingParams &params) : params(params) {}

  // Splits and dices one region (null: the whole parameter square).
  void subdivide_patch(Patch *patch, const PatchRegion *region = nullptr);

  int edge_factor(Patch *patch, float2 a, float2 b);
  float3 eval_world(Patch *patch, float2 uv);
  // The division point of an edge and the counts of its two halves.
  float2 divide_edge(Patch *patch, float2 a, float2 b, int count, int &first, int &second);
  void clamp_edge_counts(const PatchRegion &region, EdgeCounts &counts, int limit);
  void split_region(const PatchRegion &region, const EdgeCounts &counts, int depth);

  std::vector<PatchRegion> regions;
  std::vector<EdgeCounts> region_counts;
  DicingParams params;
};

}  // namespace vlt

#endif  // VLT_SUBDIVISION_SUBD_SPLIT_H

#ifndef BVH_UNALIGNED_H
#define BVH_UNALIGNED_H

// Oriented node spaces: long thin curve segments get a rotation in which
// they lie along z, and boxes taken in that space.

#include "bvh/params.h"
#include "util/boundbox.h"
#include "util/transform.h"
#include "util/vector.h"

namespace vlt {

class BVHObjectBinning;

class AlignedSpaceHelper {
 public:
  explicit AlignedSpaceHelper(const BVHObjectList *objects) : objects_(objects) {}

  // The frame of a static curve segment of non-zero length; false and the
  // identity for anything else.
  bool reference_space(const BVHReference &ref, Transform *space) const;
  Transform range_space(const BVHRange &range, const BVHReference *refs) const;
  Transform range_space(const BVHObjectBinning &range, const BVHReference *refs) const;

  BoundBox reference_bounds(const BVHReference &ref, const Transform &space) const;
  // The centroid box, when given, is over doubled centres in the space.
  BoundBox range_bounds(const BVHRange &range, const BVHReference *refs, const Transform &space,
                        BoundBox *centroid = nullptr) const;
  BoundBox range_bounds(const BVHObjectBinning &range, const BVHReference *refs,
                        const Transform &space, BoundBox *centroid = nullptr) const;
  // Whether every reference of the range has a valid box in the space: an
  // oriented candidate is only priced when it has, so no NaN key reaches a
  // sort or a bin.
  bool range_valid(const BVHRange &range, const BVHReference *refs, const Transform &space) const;

  // Maps the box, taken in the space, onto the unit cube.
  static Transform node_transform(const BoundBox &bounds, const Transform &space);

  // Rotation whose z row is the unit axis n.
  static Transform frame_of_axis(float3 n);

 private:
  BoundBox range_bounds(int start, int size, const BVHReference *refs, const Transform &space,
                        BoundBox *centroid) const;
  Transform range_space(int start, int size, const BVHReference *refs) const;

  const BVHObjectList *objects_;
};

}  // namespace vlt

#endif  // BVH_UNALIGNED_H

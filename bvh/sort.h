#ifndef BVH_SORT_H
#define BVH_SORT_H

// Sorting a reference range by doubled centroid along one axis: small ranges
// in the calling thread, large ones by a parallel quicksort on a pool of its
// own.

#include "bvh/params.h"
#include "bvh/unaligned.h"
#include "util/task.h"
#include "util/transform.h"

namespace vlt {

class BVHReferenceCompare {
 public:
  BVHReferenceCompare(int axis, const AlignedSpaceHelper *heuristic, const Transform *space)
      : axis(axis), heuristic(heuristic), space(space) {}

  // Centroid sum, then object, primitive index and type word.
  int compare(const BVHReference &a, const BVHReference &b) const {
    const BoundBox ba = key_bounds(a), bb = key_bounds(b);
    const float ca = ba.min[axis] + ba.max[axis];
    const float cb = bb.min[axis] + bb.max[axis];
    if (ca < cb) return -1;
    if (ca > cb) return 1;
    if (a.prim_object() < b.prim_object()) return -1;
    if (a.prim_object() > b.prim_object()) return 1;
    if (a.prim_index() < b.prim_index()) return -1;
    if (a.prim_index() > b.prim_index()) return 1;
    if (a.prim_type() < b.prim_type()) return -1;
    if (a.prim_type() > b.prim_type()) return 1;
    return 0;
  }

  bool operator()(const BVHReference &a, const BVHReference &b) const { return compare(a, b) < 0; }

  int axis;
  const AlignedSpaceHelper *heuristic;
  const Transform *space;

 private:
  BoundBox key_bounds(const BVHReference &r) const {
    return space ? heuristic->reference_bounds(r, *space) : r.bounds();
  }
};

// Below this many references a range is sorted without tasks.
constexpr int kSortParallelThreshold = 4096;

// Sorts [start, end) in place. The caller guarantees that no key is NaN.
void sort_references(int start, int end, BVHReference *refs, int axis,
                     const AlignedSpaceHelper *heuristic, const Transform *space);

// Sorts [first, last] (inclusive), pushing right parts to the pool.
void sort_references_job(TaskPool *pool, BVHReference *refs, int first, int last,
                         BVHReferenceCompare compare);

// From this many references order_references sorts the three axes at once.
constexpr int kOrderParallelSize = 16384;

// The positions [start, start + size) of refs in the order of
// BVHReferenceCompare along each axis: out[a][i] is the list position of
// the i-th reference along axis a. Sorts keys rather than references: the
// doubled centroid and the first index that tells references apart.
void order_references(const BVHReference *refs, int start, int size, int *const out[3],
                      const AlignedSpaceHelper *heuristic, const Transform *space);

class BVHSortTask : public Task {
 public:
  BVHSortTask(TaskPool *pool, BVHReference *refs, int first, int last, BVHReferenceCompare compare);
};

}  // namespace vlt

#endif  // BVH_SORT_H

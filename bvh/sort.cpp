#include "bvh/sort.h"

#include <algorithm>
#include <utility>

namespace vlt {

BVHSortTask::BVHSortTask(TaskPool *pool, BVHReference *refs, int first, int last,
                         BVHReferenceCompare compare)
    : Task([=](int) { sort_references_job(pool, refs, first, last, compare); }) {}

void sort_references_job(TaskPool *pool, BVHReference *refs, int first, int last,
                         BVHReferenceCompare compare) {
  if (first >= last) {
    return;
  }
  // Decided once from the job's own span.
  if (last - first < kSortParallelThreshold) {
    std::sort(refs + first, refs + last + 1, compare);
    return;
  }
  int lo = first, hi = last;
  while (true) {
    int l = lo, r = hi;
    const int m = (l + r) >> 1;
    if (compare.compare(refs[l], refs[m]) > 0) std::swap(refs[l], refs[m]);
    if (compare.compare(refs[l], refs[r]) > 0) std::swap(refs[l], refs[r]);
    if (compare.compare(refs[m], refs[r]) > 0) std::swap(refs[m], refs[r]);
    std::swap(refs[m], refs[r - 1]);
    const BVHReference pivot = refs[r - 1];
    do {
      while (compare.compare(refs[l], pivot) < 0) l++;
      while (compare.compare(pivot, refs[r]) < 0) r--;
      if (l <= r) {
        std::swap(refs[l], refs[r]);
        l++;
        r--;
      }
    } while (l <= r);

    bool more = false;
    const int old_lo = lo;
    if (l < hi) {
      if (old_lo < r) {
        pool->push(new BVHSortTask(pool, refs, l, hi, compare), true);
      } else {
        lo = l;
        more = true;
      }
    }
    if (old_lo < r) {
      hi = r;
      more = true;
    }
    if (!more) {
      return;
    }
  }
}

void sort_references(int start, int end, BVHReference *refs, int axis,
                     const AlignedSpaceHelper *heuristic, const Transform *space) {
  const BVHReferenceCompare compare(axis, heuristic, space);
  const int n = end - start;
  if (n < kSortParallelThreshold) {
    std::sort(refs + start, refs + end, compare);
    return;
  }
  TaskPool pool;
  sort_references_job(&pool, refs, start, end - 1, compare);
  pool.wait_work();
}

}  // namespace vlt

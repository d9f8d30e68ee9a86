/*
 * Orders references along an axis in one of two ways. sort_references moves the references
 * themselves: a job partitions its span, hands right parts to new tasks that run the same job, and
 * goes on with the left, so the range is in order only once the pool has been waited on.
 * order_references leaves the list untouched and writes sorted positions for all three axes,
 * comparing packed integer keys first and whole references only where keys tie.
 */
#include "bvh/sort.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vlt {

// The lambda copies the pointers, not what they point to, so pool and refs must outlive the task.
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
    // Ordering the first, middle and last references leaves none above the pivot at l and none
    // below it at r, so both scans below stop inside the span without a bounds check.
    if (compare.compare(refs[l], refs[m]) > 0) std::swap(refs[l], refs[m]);
    if (compare.compare(refs[l], refs[r]) > 0) std::swap(refs[l], refs[r]);
    if (compare.compare(refs[m], refs[r]) > 0) std::swap(refs[m], refs[r]);
    std::swap(refs[m], refs[r - 1]);
    const BVHReference pivot = refs[r - 1];
    do {
      while (compare.compare(refs[l], pivot) < 0) l++;
      while (compare.compare(pivot, refs[r]) < 0) r--;
      // Equality counts too: when l and r meet, both must still step on, or the outer loop would
      // never end.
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
        // [l, hi] and [lo, r] do not overlap since r < l here, so the task and this loop need no
        // lock.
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

namespace {

struct SortKey {
  uint64_t key;
  int position;
};

// Float order as unsigned order; -0 and +0 are one key, as they compare.
inline uint32_t float_key(float f) {
  const uint32_t u = float_as_uint(f == 0.0f ? 0.0f : f);
  // Negatives are inverted so that larger magnitudes sort lower: -1.0f (0xBF800000) becomes
  // 0x407FFFFF, below 1.0f (0x3F800000), which becomes 0xBF800000.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Flipping the sign bit puts -1 (0x7FFFFFFF) just below 0 (0x80000000).
inline uint32_t int_key(int i) { return uint32_t(i) ^ 0x80000000u; }

}  // namespace

namespace {

// One axis of order_references, with room for the keys.
void order_axis(const BVHReference *refs, int start, int size, int a, bool one_object, int *order,
                std::vector<SortKey> &keys, const AlignedSpaceHelper *heuristic, const Transform *space) {
  keys.resize(size_t(size));
  for (int i = 0; i < size; i++) {
    const BVHReference &ref = refs[start + i];
    const BoundBox b = space ? heuristic->reference_bounds(ref, *space) : ref.bounds();
    const uint32_t second = int_key(one_object ? ref.prim_index() : ref.prim_object());
    keys[size_t(i)] = {(uint64_t(float_key(b.min[a] + b.max[a])) << 32) | second, start + i};
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey &x, const SortKey &y) { return x.key < y.key; });
  const BVHReferenceCompare compare(a, heuristic, space);
  for (int i = 0; i < size;) {
    int j = i + 1;
    while (j < size && keys[size_t(j)].key == keys[size_t(i)].key) {
      j++;
    }
    for (int k = i; k < j; k++) {
      order[k] = keys[size_t(k)].position;
    }
    if (j - i > 1) {
      std::sort(order + i, order + j, [&](int x, int y) { return compare(refs[x], refs[y]); });
    }
    i = j;
  }
}

}  // namespace

void order_references(const BVHReference *refs, int start, int size, int *const out[3],
                      const AlignedSpaceHelper *heuristic, const Transform *space) {
  if (size <= 0) {
    return;
  }
  // The comparison's second index is the object; within one object the
  // key takes the primitive index, so that only a curve segment and a
  // triangle of the same number can share a key.
  bool one_object = true;
  for (int i = start + 1; i < start + size; i++) {
    one_object = one_object && refs[i].prim_object() == refs[start].prim_object();
  }
  // Tasks running at once need a buffer each; the serial path reuses the first.
  std::vector<SortKey> keys[3];
  if (size >= kOrderParallelSize && TaskScheduler::num_threads() > 0) {
    TaskPool pool;
    for (int a = 0; a < 3; a++) {
      pool.push([&, a](int) { order_axis(refs, start, size, a, one_object, out[a], keys[a], heuristic, space); },
                true);
    }
    // The tasks refer to this function's locals, so they must finish before it returns.
    pool.wait_work();
  } else {
    for (int a = 0; a < 3; a++) {
      order_axis(refs, start, size, a, one_object, out[a], keys[0], heuristic, space);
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
  // The job takes an inclusive end: 4096 references give a span of 4095, which it still sorts
  // without tasks.
  sort_references_job(&pool, refs, start, end - 1, compare);
  pool.wait_work();
}

}  // namespace vlt

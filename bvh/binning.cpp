#include "bvh/binning.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "util/logging.h"
#include "util/task.h"

namespace vlt {

namespace {

// References counted in blocks of four (a partial block counts as one).
inline int blocks(int n) { return (n + 3) >> 2; }

// The three scratch rows of a range of n from start: the lent ones, or
// rows of its own (left unset, as the lent ones are).
class ScratchRows {
 public:
  ScratchRows(const BVHBinningScratch *scratch, int start, int n) {
    if (scratch == nullptr) {
      own_.reset(new int[3 * size_t(n)]);
    }
    for (int j = 0; j < 3; j++) {
      rows_[j] = scratch ? scratch->rows[j] + start : own_.get() + size_t(j) * size_t(n);
    }
  }
  int *row(int j) const { return rows_[j]; }
  // Byte offset of row j, rounded up for a T.
  template<typename T> T *place(int j, size_t offset) const {
    const uintptr_t p = reinterpret_cast<uintptr_t>(rows_[j]) + offset;
    return reinterpret_cast<T *>((p + alignof(T) - 1) & ~uintptr_t(alignof(T) - 1));
  }

 private:
  std::unique_ptr<int[]> own_;
  int *rows_[3];
};

#if defined(__SSE2__)
// What binning a reference takes of a binning without a space.
struct BinGrid {
  __m128 cmin, scale, last;
};

inline BinGrid bin_grid(const BVHObjectBinning &binning) {
  const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  return {_mm_and_ps(xyz, _mm_load_ps(&binning.binned_centroid_bounds.min.x)), _mm_load_ps(&binning.bin_scale.x),
          _mm_set1_ps(float(int(binning.bin_count) - 1))};
}

// The scalar formula lane by lane: max with 0 first turns NaN into bin 0,
// and clamping before the truncation gives the same bin as after it. The
// fourth lanes hold index bits, as floats mostly denormal, which make
// arithmetic slow: they are cleared first.
template<typename B> inline void bin_reference(const BinGrid &grid, const BoundBox &b, B &bins) {
  const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const __m128 c = _mm_add_ps(_mm_and_ps(xyz, _mm_load_ps(&b.min.x)), _mm_and_ps(xyz, _mm_load_ps(&b.max.x)));
  const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(c, grid.cmin), grid.scale), _mm_set1_ps(0.5f));
  alignas(16) int bin[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(bin),
                  _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), grid.last)));
  for (int a = 0; a < 3; a++) {
    bins.counts[bin[a]][a]++;
    bvh_grow(bins.bounds[bin[a]][a], b);
  }
}
#else
struct BinGrid {
  const BVHObjectBinning *binning;
};

inline BinGrid bin_grid(const BVHObjectBinning &binning) { return {&binning}; }

template<typename B> inline void bin_reference(const BinGrid &grid, const BoundBox &b, B &bins) {
  const int nbins = int(grid.binning->bin_count);
  for (int a = 0; a < 3; a++) {
    const int bin = clamp(grid.binning->bin_of(b.min[a] + b.max[a], a), 0, nbins - 1);
    bins.counts[bin][a]++;
    bvh_grow(bins.bounds[bin][a], b);
  }
}
#endif

}  // namespace

BVHObjectBinning::BVHObjectBinning(const BVHRange &range, BVHReference *refs,
                                   const AlignedSpaceHelper *heuristic, const Transform *space,
                                   const BVHBinningScratch *scratch)
    : BVHRange(range), heuristic(heuristic), space(space) {
  const int size = range.size();
  const int start = range.start();
  if (space) {
    binned_bounds = heuristic->range_bounds(range, refs, *space, &binned_centroid_bounds);
  } else {
    binned_bounds = bounds();
    binned_centroid_bounds = centroid_bounds();
  }
  set_grid();
  const int nbins = int(bin_count);

  Bins bins(nbins);
  if (space == nullptr && size >= kParallelBinningSize && TaskScheduler::num_threads() > 0) {
    // Chunks binned on the workers and merged in chunk order: counts and
    // min/max are exact, so the result is the one-thread result.
    // The chunks' bins lie in scratch row 0 (4 bytes per reference, far
    // more than a chunk's bins take), each set up by its own task.
    const int chunks = (size + kBinningChunk - 1) / kBinningChunk;
    const ScratchRows rows(scratch, start, size);
    Bins *partial = rows.place<Bins>(0, 0);
    TaskPool pool;
    for (int k = 0; k < chunks; k++) {
      pool.push([&, k](int) {
        const int begin = start + k * kBinningChunk;
        bin_plain(refs, begin, std::min(begin + kBinningChunk, start + size), *new (&partial[k]) Bins(nbins));
      }, true);
    }
    pool.wait_work();
    for (int k = 0; k < chunks; k++) {
      bins.add(partial[k], nbins);
    }
  } else if (space == nullptr) {
    bin_plain(refs, start, start + size, bins);
  } else {
    for (int i = start; i < start + size; i++) {
      const BoundBox b = binned_box(refs[i]);
      const float3 c = b.min + b.max;
      for (int a = 0; a < 3; a++) {
        const int bin = clamp(bin_of(c[a], a), 0, nbins - 1);
        bins.counts[bin][a]++;
        bvh_grow(bins.bounds[bin][a], b);
      }
    }
  }
  find_split(bins);
}

BVHObjectBinning::BVHObjectBinning(const BVHRange &range) : BVHRange(range) {
  binned_bounds = bounds();
  binned_centroid_bounds = centroid_bounds();
  set_grid();
}

void BVHObjectBinning::set_grid() {
  bin_count = size_t(std::min(32, int(float(size()) * 0.05f + 4.0f)));
  const float3 extent = binned_centroid_bounds.max - binned_centroid_bounds.min;
  for (int a = 0; a < 3; a++) {
    bin_scale[a] = (1.0f / extent[a]) * float(bin_count);
  }
}

void BVHObjectBinning::find_split(const Bins &bins) {
  const int nbins = int(bin_count);
  const float3 extent = binned_centroid_bounds.max - binned_centroid_bounds.min;
  auto &bin_counts = bins.counts;
  auto &bin_bounds = bins.bounds;

  int right_blocks[kMaxBins][3];
  float right_area[kMaxBins][3];
  {
    BoundBox r[3];
    int count[3] = {0, 0, 0};
    for (int i = nbins - 1; i > 0; i--) {
      for (int a = 0; a < 3; a++) {
        count[a] += bin_counts[i][a];
        bvh_grow(r[a], bin_bounds[i][a]);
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
      bvh_grow(l, bin_bounds[i - 1][a]);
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
  leaf_sah = bvh_half_area(binned_bounds) * float(blocks(size()));
}

void BVHObjectBinning::bin_plain(const BVHReference *refs, int begin, int end, Bins &bins) const {
  const BinGrid grid = bin_grid(*this);
  for (int i = begin; i < end; i++) {
    bin_reference(grid, refs[i].bounds(), bins);
  }
}

void BVHObjectBinning::bin_sides(const BVHReference *refs, int begin, int end, const unsigned char *goes_left,
                                 const BVHObjectBinning *const side[2], Bins *const bins[2]) {
  const BinGrid grid[2] = {bin_grid(*side[0]), bin_grid(*side[1])};
  for (int i = begin; i < end; i++) {
    const int s = goes_left[i];
    bin_reference(grid[s], refs[i].bounds(), *bins[s]);
  }
}

#if defined(__SSE2__)
void BVHObjectBinning::find_sides(const BVHReference *a, int begin, int end, unsigned char *goes_left) const {
  // Byte k of entry m is 1 when bit k of m is clear.
  static const uint32_t kSides[16] = {
      0x01010101u, 0x01010100u, 0x01010001u, 0x01010000u, 0x01000101u, 0x01000100u, 0x01000001u, 0x01000000u,
      0x00010101u, 0x00010100u, 0x00010001u, 0x00010000u, 0x00000101u, 0x00000100u, 0x00000001u, 0x00000000u};
  const float *first = &a[0].bounds().min.x + axis;
  const __m128 cmin = _mm_set1_ps(binned_centroid_bounds.min[axis]);
  const __m128 scale = _mm_set1_ps(bin_scale[axis]);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 bin = _mm_set1_ps(float(split_bin));
  int i = begin;
  for (; i + 4 <= end; i += 4) {
    const float *p = first + 12 * size_t(i);
    const __m128 lo = _mm_setr_ps(p[0], p[12], p[24], p[36]);
    const __m128 hi = _mm_setr_ps(p[4], p[16], p[28], p[40]);
    const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(_mm_add_ps(lo, hi), cmin), scale), half);
    std::memcpy(goes_left + i, &kSides[_mm_movemask_ps(_mm_cmpge_ps(v, bin))], 4);
  }
  for (; i < end; i++) {
    const BoundBox &world = a[i].bounds();
    goes_left[i] = bin_of(world.min[axis] + world.max[axis], axis) < split_bin;
  }
}
#endif

/* The sides of the references of [begin, end) into goes_left, and the
 * chunk's boxes grown over them: box[0] and box[1] the left and right
 * bounds, box[2] and box[3] their centroid bounds. Returns the left count. */
int BVHObjectBinning::chunk_sides(const BVHReference *a, int begin, int end, unsigned char *goes_left,
                                  BoundBox *box) const {
  int count = 0;
#if defined(__SSE2__)
  // The loop below after the sides are found four at a time; a box grows
  // over every reference with the other side's lanes turned NaN, which
  // min and max skip (the box is their second operand).
  find_sides(a, begin, end, goes_left);
  const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  __m128 acc[8];
  for (int j = 0; j < 4; j++) {
    acc[2 * j] = _mm_load_ps(&box[j].min.x);
    acc[2 * j + 1] = _mm_load_ps(&box[j].max.x);
  }
  for (int i = begin; i < end; i++) {
    const int left = goes_left[size_t(i)];
    count += left;
    const __m128 right_lanes = _mm_castsi128_ps(_mm_set1_epi32(left - 1));
    const __m128 left_lanes = _mm_castsi128_ps(_mm_set1_epi32(-left));
    const float *p = &a[i].bounds().min.x;
    const __m128 lo = _mm_load_ps(p), hi = _mm_load_ps(p + 4);
    const __m128 c = _mm_add_ps(_mm_and_ps(xyz, lo), _mm_and_ps(xyz, hi));
    acc[0] = _mm_min_ps(_mm_or_ps(lo, right_lanes), acc[0]);
    acc[1] = _mm_max_ps(_mm_or_ps(hi, right_lanes), acc[1]);
    acc[2] = _mm_min_ps(_mm_or_ps(lo, left_lanes), acc[2]);
    acc[3] = _mm_max_ps(_mm_or_ps(hi, left_lanes), acc[3]);
    acc[4] = _mm_min_ps(_mm_or_ps(c, right_lanes), acc[4]);
    acc[5] = _mm_max_ps(_mm_or_ps(c, right_lanes), acc[5]);
    acc[6] = _mm_min_ps(_mm_or_ps(c, left_lanes), acc[6]);
    acc[7] = _mm_max_ps(_mm_or_ps(c, left_lanes), acc[7]);
  }
  for (int j = 0; j < 4; j++) {
    _mm_store_ps(&box[j].min.x, acc[2 * j]);
    _mm_store_ps(&box[j].max.x, acc[2 * j + 1]);
  }
#else
  for (int i = begin; i < end; i++) {
    const BoundBox &world = a[i].bounds();
    const bool left = bin_of(world.min[axis] + world.max[axis], axis) < split_bin;
    goes_left[size_t(i)] = left;
    count += left;
    bvh_grow(box[left ? 0 : 1], world);
    bvh_grow(box[left ? 2 : 3], bvh_centroid(world));
  }
#endif
  return count;
}

/* The serial partition below moves references by swaps; this gives the
 * same permutation on the workers, in place. With nl left references, the
 * right ones among the first nl (holes h_0 < h_1 < ...) and the left ones
 * among the rest (sources s_0 > s_1 > ...) pair up one for one. The
 * sources cut the tail into blocks [s_k, e_k) (e_0 = n, e_k = s_(k-1)) and
 * a last block [nl, s_(m-1)). In block k the references move down one
 * place, the top place takes h_k's reference and h_k takes s_k's; the last
 * block moves down one place and its top takes the reference at nl. The
 * blocks are disjoint, so runs of them go to tasks. */
int BVHObjectBinning::partition_parallel(BVHReference *refs, BoundBox &lb, BoundBox &rb, BoundBox &lcb,
                                         BoundBox &rcb, BVHObjectBinning &left_side, BVHObjectBinning &right_side,
                                         const BVHBinningScratch *scratch) const {
  const int n = size();
  BVHReference *a = refs + start();
  const int chunks = (n + kBinningChunk - 1) / kBinningChunk;
  // The sides take the first n bytes of scratch row 0 and the sides' bins
  // of each chunk follow (n >= kParallelBinningSize leaves room for them);
  // holes and sources, at most n / 2 each, take rows 1 and 2. Reused memory
  // costs no page faults, which here cost more than the passes.
  const ScratchRows rows(scratch, start(), n);
  unsigned char *const goes_left = rows.place<unsigned char>(0, 0);
  std::vector<BoundBox> boxes(static_cast<size_t>(chunks) * 4);
  std::vector<int> lefts(static_cast<size_t>(chunks));
  TaskPool pool;
  for (int k = 0; k < chunks; k++) {
    pool.push([&, k](int) {
      BoundBox *box = &boxes[size_t(k) * 4];
      const int begin = k * kBinningChunk, end = std::min(n, (k + 1) * kBinningChunk);
      lefts[size_t(k)] = chunk_sides(a, begin, end, goes_left, box);
    }, true);
  }
  pool.wait_work();
  int nl = 0;
  for (int k = 0; k < chunks; k++) {
    bvh_grow(lb, boxes[size_t(k) * 4 + 0]);
    bvh_grow(rb, boxes[size_t(k) * 4 + 1]);
    bvh_grow(lcb, boxes[size_t(k) * 4 + 2]);
    bvh_grow(rcb, boxes[size_t(k) * 4 + 3]);
    nl += lefts[size_t(k)];
  }

  // Holes and sources per chunk, then each chunk lists its own at offsets
  // from those counts (sources in descending order).
  std::vector<int> num_holes(static_cast<size_t>(chunks) + 1, 0), num_sources(static_cast<size_t>(chunks) + 1, 0);
  for (int k = 0; k < chunks; k++) {
    const int begin = k * kBinningChunk, end = std::min(n, (k + 1) * kBinningChunk);
    const int head = std::max(0, std::min(end, nl) - begin);
    const int head_lefts = head == end - begin ? lefts[size_t(k)] : -1;
    if (head_lefts >= 0) {
      num_holes[size_t(k) + 1] = head - head_lefts;
    } else {
      // The chunk that holds nl: its head part is counted here.
      int h = 0;
      for (int i = begin; i < begin + head; i++) {
        h += !goes_left[size_t(i)];
      }
      num_holes[size_t(k) + 1] = h;
    }
    // Left references of the chunk outside the head are its sources.
    num_sources[size_t(k)] = lefts[size_t(k)] - (head - num_holes[size_t(k) + 1]);
  }
  for (int k = 0; k < chunks; k++) {
    num_holes[size_t(k) + 1] += num_holes[size_t(k)];
  }
  for (int k = chunks - 1; k >= 0; k--) {
    num_sources[size_t(k)] += num_sources[size_t(k) + 1];
  }
  const int m = num_holes[size_t(chunks)];
  int *const holes = rows.row(1), *const sources = rows.row(2);

  // The sides' boxes are known now, so the pass that lists holes and
  // sources bins each reference for its side as well, instead of a pass
  // over each side after the moves.
  const bool bin_children = nl > 0 && nl < n;
  Bins *const child_bins = rows.place<Bins>(0, size_t(n));
  DCHECK_LE(reinterpret_cast<uintptr_t>(child_bins + 2 * chunks), reinterpret_cast<uintptr_t>(rows.row(0) + n));
  if (bin_children) {
    left_side = BVHObjectBinning(BVHRange(lb, lcb, start(), nl));
    right_side = BVHObjectBinning(BVHRange(rb, rcb, start() + nl, n - nl));
  }
  BVHObjectBinning *const sides[2] = {&right_side, &left_side};
  for (int k = 0; k < chunks; k++) {
    pool.push([&, k](int) {
      const int begin = k * kBinningChunk, end = std::min(n, (k + 1) * kBinningChunk);
      if (bin_children) {
        Bins *const bins[2] = {new (&child_bins[2 * k]) Bins(int(right_side.bin_count)),
                               new (&child_bins[2 * k + 1]) Bins(int(left_side.bin_count))};
        bin_sides(a, begin, end, goes_left, sides, bins);
      }
      int h = num_holes[size_t(k)];
      for (int i = begin; i < std::min(end, nl); i++) {
        if (!goes_left[size_t(i)]) {
          holes[size_t(h++)] = i;
        }
      }
      int src = num_sources[size_t(k) + 1];
      for (int i = end - 1; i >= std::max(begin, nl); i--) {
        if (goes_left[size_t(i)]) {
          sources[size_t(src++)] = i;
        }
      }
    }, true);
  }
  pool.wait_work();

  // Block k, or the last block for k == m.
  auto move_block = [&](int k) {
    const int top = k == 0 ? n : sources[size_t(k) - 1];
    const int bottom = k == m ? nl : sources[size_t(k)];
    if (top <= bottom) {
      return;
    }
    const BVHReference first = a[bottom];
    std::memmove(static_cast<void *>(a + bottom), a + bottom + 1, sizeof(BVHReference) * size_t(top - 1 - bottom));
    if (k == m) {
      a[top - 1] = first;
    } else {
      a[top - 1] = a[holes[size_t(k)]];
      a[holes[size_t(k)]] = first;
    }
  };
  // Runs of blocks of about a chunk's length of the tail each.
  const int tail = n - nl;
  const int runs = std::max(1, (tail + kBinningChunk - 1) / kBinningChunk);
  std::vector<int> run_first(static_cast<size_t>(runs) + 1);
  run_first[0] = 0;
  run_first[size_t(runs)] = m + 1;
  for (int r = 1; r < runs; r++) {
    // Blocks whose source lies at or above the run's lower end.
    const int position = n - int(int64_t(r) * tail / runs);
    run_first[size_t(r)] =
        int(std::upper_bound(sources, sources + m, position, [](int p, int s) { return s < p; }) - sources);
  }
  for (int r = 0; r < runs; r++) {
    pool.push([&, r](int) {
      for (int k = run_first[size_t(r)]; k < run_first[size_t(r) + 1]; k++) {
        move_block(k);
      }
    }, true);
  }
  // Merged in chunk order while the blocks move.
  if (bin_children) {
    for (int side = 0; side < 2; side++) {
      const int nbins = int(sides[side]->bin_count);
      Bins bins(nbins);
      for (int k = 0; k < chunks; k++) {
        bins.add(child_bins[2 * k + side], nbins);
      }
      sides[side]->find_split(bins);
    }
  }
  pool.wait_work();
  return nl;
}

#if defined(__SSE2__)
/* The swap loop of split() in passes. The sides of all references come
 * first, four at a time: bin_of(v) < split_bin is !(v >= split_bin), NaN
 * included. The swaps then run without branches on them: a reference that a
 * swap brings to l takes its side along, and the stores go to the places
 * the swap gives. The boxes are grown last. */
int BVHObjectBinning::partition_serial(BVHReference *a, BoundBox &lb, BoundBox &rb, BoundBox &lcb,
                                       BoundBox &rcb) const {
  static_assert(sizeof(BVHReference) == 48, "a reference is three rows");
  const int n = size();
  constexpr int kStackSides = 4096;
  unsigned char stack_sides[kStackSides];
  std::unique_ptr<unsigned char[]> heap_sides;
  if (n > kStackSides) {
    heap_sides.reset(new unsigned char[size_t(n)]);
  }
  unsigned char *goes_left = n > kStackSides ? heap_sides.get() : stack_sides;

  find_sides(a, 0, n, goes_left);

  int l = 0, r = n - 1;
  while (l <= r) {
    const int f = goes_left[l];
    const int keep = -f;
    float *x = reinterpret_cast<float *>(a + l);
    float *y = reinterpret_cast<float *>(a + r);
    const __m128 x0 = _mm_load_ps(x), x1 = _mm_load_ps(x + 4), x2 = _mm_load_ps(x + 8);
    const __m128 y0 = _mm_load_ps(y), y1 = _mm_load_ps(y + 4), y2 = _mm_load_ps(y + 8);
    // A left reference stays; a right one swaps with the one at r.
    float *x_place = reinterpret_cast<float *>(a + (r + ((l - r) & keep)));
    float *y_place = reinterpret_cast<float *>(a + (l + ((r - l) & keep)));
    _mm_store_ps(x_place, x0);
    _mm_store_ps(x_place + 4, x1);
    _mm_store_ps(x_place + 8, x2);
    _mm_store_ps(y_place, y0);
    _mm_store_ps(y_place + 4, y1);
    _mm_store_ps(y_place + 8, y2);
    goes_left[l] = (unsigned char)(f | goes_left[r]);
    l += f;
    r -= 1 - f;
  }

  // The loop meets the left references in their final order and the right
  // ones in reverse: the boxes grow in the same order here.
  const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  auto grow = [&](int from, int to, int step, BoundBox &bounds, BoundBox &centroid) {
    __m128 box[4];
    for (int k = 0; k < 4; k++) {
      box[k] = _mm_set1_ps((k & 1) ? -FLT_MAX : FLT_MAX);
    }
    for (int i = from; i != to; i += step) {
      const float *p = reinterpret_cast<const float *>(a + i);
      const __m128 lo = _mm_load_ps(p), hi = _mm_load_ps(p + 4);
      const __m128 c = _mm_add_ps(_mm_and_ps(xyz, lo), _mm_and_ps(xyz, hi));
      box[0] = _mm_min_ps(lo, box[0]);
      box[1] = _mm_max_ps(hi, box[1]);
      box[2] = _mm_min_ps(c, box[2]);
      box[3] = _mm_max_ps(c, box[3]);
    }
    BoundBox *out[2] = {&bounds, &centroid};
    for (int k = 0; k < 2; k++) {
      alignas(16) float lo[4], hi[4];
      _mm_store_ps(lo, _mm_min_ps(box[2 * k], _mm_load_ps(&out[k]->min.x)));
      _mm_store_ps(hi, _mm_max_ps(box[2 * k + 1], _mm_load_ps(&out[k]->max.x)));
      *out[k] = BoundBox(make_float3(lo[0], lo[1], lo[2]), make_float3(hi[0], hi[1], hi[2]));
    }
  };
  grow(0, l, 1, lb, lcb);
  grow(n - 1, l - 1, -1, rb, rcb);
  return l;
}
#endif

void BVHObjectBinning::split(BVHReference *refs, BVHObjectBinning &left, BVHObjectBinning &right,
                             const BVHBinningScratch *scratch) const {
  const int n = size();
  const int s = start();
  BoundBox lb, rb, lcb, rcb;
  int l = 0, r = n - 1;
  if (space == nullptr && n >= kParallelBinningSize && TaskScheduler::num_threads() > 0) {
    l = partition_parallel(refs, lb, rb, lcb, rcb, left, right, scratch);
    if (l != 0 && l != n) {
      return;
    }
    r = l - 1;
  }
#if defined(__SSE2__)
  if (space == nullptr && l <= r) {
    l = partition_serial(refs + s, lb, rb, lcb, rcb);
    r = l - 1;
  }
#endif
  while (l <= r) {
    const BVHReference &x = refs[s + l];
    const BoundBox &world = x.bounds();
    int bin;
    if (space) {
      const BoundBox b = binned_box(x);
      bin = bin_of(b.min[axis] + b.max[axis], axis);
    } else {
      bin = bin_of(world.min[axis] + world.max[axis], axis);
    }
    if (bin < split_bin) {
      bvh_grow(lb, world);
      bvh_grow(lcb, bvh_centroid(world));
      l++;
    } else {
      bvh_grow(rb, world);
      bvh_grow(rcb, bvh_centroid(world));
      std::swap(refs[s + l], refs[s + r]);
      r--;
    }
  }

  if (l != 0 && n - 1 - r != 0) {
    right = BVHObjectBinning(BVHRange(rb, rcb, s + l, n - 1 - r), refs, nullptr, nullptr, scratch);
    left = BVHObjectBinning(BVHRange(lb, lcb, s, l), refs, nullptr, nullptr, scratch);
    return;
  }

  // Everything fell on one side (all centroids equal, say): median split.
  const int half = n / 2;
  lb = lcb = rb = rcb = BoundBox();
  for (int i = 0; i < half; i++) {
    bvh_grow(lb, refs[s + i].bounds());
    bvh_grow(lcb, bvh_centroid(refs[s + i].bounds()));
  }
  for (int i = half; i < n; i++) {
    bvh_grow(rb, refs[s + i].bounds());
    bvh_grow(rcb, bvh_centroid(refs[s + i].bounds()));
  }
  right = BVHObjectBinning(BVHRange(rb, rcb, s + half, n - half), refs, nullptr, nullptr, scratch);
  left = BVHObjectBinning(BVHRange(lb, lcb, s, half), refs, nullptr, nullptr, scratch);
}

}  // namespace vlt

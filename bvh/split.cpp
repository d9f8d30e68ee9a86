#include "bvh/split.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bvh/build.h"
#include "bvh/sort.h"
#include "util/task.h"

namespace vlt {

namespace {

// Ranges from this size on are priced and moved in chunks on the workers,
// merged in chunk order so that the result is the one-thread result.
constexpr int kParallelSplitSize = 16384;
constexpr int kSplitChunk = 8192;

bool split_in_parallel(int size) { return size >= kParallelSplitSize && TaskScheduler::num_threads() > 0; }

int split_chunks(int size) { return (size + kSplitChunk - 1) / kSplitChunk; }

// f(k, begin, end) for the chunks of [0, size), on the workers.
template<typename F> void for_each_chunk(int size, const F &f) {
  TaskPool pool;
  for (int k = 0; k < split_chunks(size); k++) {
    pool.push([&f, k, size](int) { f(k, k * kSplitChunk, std::min(size, (k + 1) * kSplitChunk)); }, true);
  }
  pool.wait_work();
}

// f(begin, end) over [0, size): in chunks on the workers for a large size,
// else at once.
template<typename F> void for_range(int size, const F &f) {
  if (split_in_parallel(size)) {
    for_each_chunk(size, [&f](int, int begin, int end) { f(begin, end); });
  } else {
    f(0, size);
  }
}

#if defined(__SSE2__)
#  if defined(__GNUC__)
#    define BVH_INLINE inline __attribute__((always_inline))
#  else
#    define BVH_INLINE inline
#  endif

// Grows [lo, hi] by p, or leaves it as it is where skip is set: a lane of
// all ones is a NaN, which min_ps and max_ps pass over for their second
// operand. A run of these makes the bits of the branches that grow by the
// unskipped points only, in the same order.
BVH_INLINE void grow_unless(__m128 &lo, __m128 &hi, __m128 p, __m128 skip) {
  const __m128 q = _mm_or_ps(p, skip);
  lo = _mm_min_ps(q, lo);
  hi = _mm_max_ps(q, hi);
}

template<int e> BVH_INLINE __m128 broadcast(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(e, e, e, e)); }

// A triangle's edges (2, 0), (0, 1) and (1, 2) for cuts along one axis:
// chop_edge over the three without branches, the edges' axis coordinates
// compared one edge per lane.
class TriangleEdges {
 public:
  TriangleEdges(const float3 corners[3], int dim) {
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    __m128 v[3];
    for (int k = 0; k < 3; k++) {
      v[k] = _mm_and_ps(_mm_load_ps(&corners[k].x), xyz);
    }
    for (int e = 0; e < 3; e++) {
      a_[e] = v[(e + 2) % 3];
      b_[e] = v[e];
    }
    ap_ = _mm_setr_ps(corners[2][dim], corners[0][dim], corners[1][dim], 0.0f);
    bp_ = _mm_setr_ps(corners[0][dim], corners[1][dim], corners[2][dim], 0.0f);
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    dim_mask_ = _mm_castsi128_ps(_mm_cmpeq_epi32(lane, _mm_set1_epi32(dim)));
  }

  // Grows the left and right boxes by the triangle's parts on each side of
  // the plane at pos.
  BVH_INLINE void cut(__m128 p, __m128 &llo, __m128 &lhi, __m128 &rlo, __m128 &rhi) const {
    const __m128 not_left = _mm_cmpnle_ps(ap_, p);
    const __m128 not_right = _mm_cmpnge_ps(ap_, p);
    const __m128 cross = _mm_or_ps(_mm_and_ps(_mm_cmplt_ps(ap_, p), _mm_cmplt_ps(p, bp_)),
                                   _mm_and_ps(_mm_cmpgt_ps(ap_, p), _mm_cmpgt_ps(p, bp_)));
    const __m128 no_cross = _mm_xor_ps(cross, _mm_castsi128_ps(_mm_set1_epi32(-1)));
    const __m128 one = _mm_set1_ps(1.0f);
    // clamp (max, then min) as chop_edge has it; lanes that do not cross
    // are skipped.
    const __m128 t = _mm_min_ps(_mm_max_ps(_mm_div_ps(_mm_sub_ps(p, ap_), _mm_sub_ps(bp_, ap_)), _mm_setzero_ps()), one);
    const __m128 s = _mm_sub_ps(one, t);
    edge<0>(not_left, not_right, no_cross, t, s, llo, lhi, rlo, rhi);
    edge<1>(not_left, not_right, no_cross, t, s, llo, lhi, rlo, rhi);
    edge<2>(not_left, not_right, no_cross, t, s, llo, lhi, rlo, rhi);
  }

  // The boxes of the two parts at pos, closed at the plane and clipped to
  // [clo, chi], as chop_triangle_corners makes them.
  BVH_INLINE void chop(float pos, __m128 clo, __m128 chi, __m128 &llo, __m128 &lhi, __m128 &rlo, __m128 &rhi) const {
    const __m128 p = _mm_set1_ps(pos);
    llo = rlo = _mm_set1_ps(FLT_MAX);
    lhi = rhi = _mm_set1_ps(-FLT_MAX);
    cut(p, llo, lhi, rlo, rhi);
    lhi = _mm_or_ps(_mm_and_ps(dim_mask_, p), _mm_andnot_ps(dim_mask_, lhi));
    rlo = _mm_or_ps(_mm_and_ps(dim_mask_, p), _mm_andnot_ps(dim_mask_, rlo));
    // fmax and fmin of bvh_intersect: the reference's box holds no NaN.
    llo = _mm_max_ps(llo, clo);
    lhi = _mm_min_ps(lhi, chi);
    rlo = _mm_max_ps(rlo, clo);
    rhi = _mm_min_ps(rhi, chi);
  }

 private:
  template<int e>
  BVH_INLINE void edge(__m128 not_left, __m128 not_right, __m128 no_cross, __m128 t, __m128 s, __m128 &llo,
                       __m128 &lhi, __m128 &rlo, __m128 &rhi) const {
    const __m128 c = _mm_add_ps(_mm_mul_ps(a_[e], broadcast<e>(s)), _mm_mul_ps(b_[e], broadcast<e>(t)));
    const __m128 skip_c = broadcast<e>(no_cross);
    grow_unless(llo, lhi, a_[e], broadcast<e>(not_left));
    grow_unless(rlo, rhi, a_[e], broadcast<e>(not_right));
    grow_unless(llo, lhi, c, skip_c);
    grow_unless(rlo, rhi, c, skip_c);
  }

  __m128 a_[3], b_[3];
  __m128 ap_, bp_;
  __m128 dim_mask_;
};

// The cut of TriangleEdges at four planes at once, one plane per lane, the
// boxes component by component: each lane takes that cut's steps.
class TrianglePlanes {
 public:
  TrianglePlanes(const float3 corners[3], int dim) {
    for (int e = 0; e < 3; e++) {
      const float3 &a = corners[(e + 2) % 3], &b = corners[e];
      for (int c = 0; c < 3; c++) {
        a_[e][c] = _mm_set1_ps(a[c]);
        b_[e][c] = _mm_set1_ps(b[c]);
      }
      ap_[e] = _mm_set1_ps(a[dim]);
      span_[e] = _mm_set1_ps(b[dim] - a[dim]);
      bp_[e] = _mm_set1_ps(b[dim]);
    }
  }

  BVH_INLINE void cut(__m128 p, __m128 llo[3], __m128 lhi[3], __m128 rlo[3], __m128 rhi[3]) const {
    const __m128 one = _mm_set1_ps(1.0f);
    for (int e = 0; e < 3; e++) {
      const __m128 ap = ap_[e], bp = bp_[e];
      const __m128 not_left = _mm_cmpnle_ps(ap, p);
      const __m128 not_right = _mm_cmpnge_ps(ap, p);
      const __m128 cross = _mm_or_ps(_mm_and_ps(_mm_cmplt_ps(ap, p), _mm_cmplt_ps(p, bp)),
                                     _mm_and_ps(_mm_cmpgt_ps(ap, p), _mm_cmpgt_ps(p, bp)));
      const __m128 no_cross = _mm_xor_ps(cross, _mm_castsi128_ps(_mm_set1_epi32(-1)));
      const __m128 t = _mm_min_ps(_mm_max_ps(_mm_div_ps(_mm_sub_ps(p, ap), span_[e]), _mm_setzero_ps()), one);
      const __m128 s = _mm_sub_ps(one, t);
      for (int c = 0; c < 3; c++) {
        const __m128 point = _mm_add_ps(_mm_mul_ps(a_[e][c], s), _mm_mul_ps(b_[e][c], t));
        grow_unless(llo[c], lhi[c], a_[e][c], not_left);
        grow_unless(rlo[c], rhi[c], a_[e][c], not_right);
        grow_unless(llo[c], lhi[c], point, no_cross);
        grow_unless(rlo[c], rhi[c], point, no_cross);
      }
    }
  }

 private:
  __m128 a_[3][3], b_[3][3];
  __m128 ap_[3], bp_[3], span_[3];
};

// Four boxes, component by component, as four rows.
BVH_INLINE void rows_of(const __m128 lanes[3], __m128 rows[4]) {
  __m128 x = lanes[0], y = lanes[1], z = lanes[2], w = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(x, y, z, w);
  rows[0] = x;
  rows[1] = y;
  rows[2] = z;
  rows[3] = w;
}
#endif

}  // namespace

/* Object sweep. */

BVHObjectSweep::BVHObjectSweep(const BVHBuild *builder, BVHSplitStorage *storage,
                               const BVHRange &range, vector<BVHReference> *references,
                               float node_cost, const AlignedSpaceHelper *heuristic,
                               const Transform *space, const BVHRangeOrder *order)
    : storage(storage), references(references), heuristic(heuristic), space(space),
      primitive_cost(builder->get_params().primitive_cost), given_order_(order != nullptr) {
  const int start = range.start();
  const int size = range.size();
  const BVHReference *refs = references->data();

  if (order) {
    order_ = *order;
  } else {
    for (int a = 0; a < 3; a++) {
      storage->order[a].resize(size_t(size));
      order_.axis[a] = storage->order[a].data();
    }
    order_references(refs, start, size, order_.axis, heuristic, space);
  }

  // Each axis sweeps into its own suffix boxes; a large range sweeps its
  // three axes at once.
  BoundBox *suffix[3];
  for (int a = 0; a < 3; a++) {
    storage->suffix_axes[a].resize(size_t(size));
    suffix[a] = storage->suffix_axes[a].data();
  }
  Cut cuts[3];
  if (split_in_parallel(size)) {
    TaskPool pool;
    for (int a = 0; a < 3; a++) {
      pool.push([&, a](int) { cuts[a] = sweep_axis(a, range, node_cost, suffix[a]); }, true);
    }
    pool.wait_work();
  } else {
    for (int a = 0; a < 3; a++) {
      cuts[a] = sweep_axis(a, range, node_cost, suffix[a]);
    }
  }
  // Ties go to the lower axis.
  for (int a = 0; a < 3; a++) {
    if (cuts[a].cost < cost) {
      cost = cuts[a].cost;
      axis = a;
      left_count = cuts[a].left_count;
      left_bounds = cuts[a].left_bounds;
      right_bounds = cuts[a].right_bounds;
    }
  }
}

// The cheapest cut along one axis; ties go to the smaller left count.
BVHObjectSweep::Cut BVHObjectSweep::sweep_axis(int a, const BVHRange &range, float node_cost, BoundBox *suffix) const {
  const int size = range.size();
  const BVHReference *refs = references->data();
  const float p = primitive_cost;
  const int *sorted = order_.axis[a];
  BoundBox r;
  for (int j = size - 1; j > 0; j--) {
    bvh_grow(r, ref_bounds(refs[sorted[j]]));
    suffix[j - 1] = r;
  }
  Cut best;
  BoundBox l;
  for (int i = 1; i < size; i++) {
    bvh_grow(l, ref_bounds(refs[sorted[i - 1]]));
    const BoundBox &rb = suffix[i - 1];
    const float c = node_cost + float(i) * p * bvh_safe_area(l) + float(size - i) * p * bvh_safe_area(rb);
    if (c < best.cost) {
      best.cost = c;
      best.left_count = i;
      best.left_bounds = l;
      best.right_bounds = rb;
    }
  }
  return best;
}

void BVHObjectSweep::split(BVHRange &left, BVHRange &right, const BVHRange &range) {
  const int start = range.start();
  const int size = range.size();
  BVHReference *refs = references->data();

  // The references in order along the axis; held[i] becomes the new
  // position of the reference that was at start + i.
  const int *sorted = order_.axis[axis];
  storage->moved.resize(size_t(size));
  storage->held.resize(size_t(size));
  BVHReference *moved = storage->moved.data();
  int *held = storage->held.data();
  for_range(size, [&](int begin, int end) {
    for (int j = begin; j < end; j++) {
      moved[j] = refs[sorted[j]];
      held[sorted[j] - start] = start + j;
    }
  });
  for_range(size, [&](int begin, int end) { std::copy(moved + begin, moved + end, refs + start + begin); });

  BoundBox lb = left_bounds, rb = right_bounds;
  if (left_count == 0 && size >= 2) {
    // No cut priced below FLT_MAX (areas overflow at huge coordinates): cut
    // at the median instead of leaving one child empty and the other with an
    // empty box over all references.
    left_count = size / 2;
    lb = rb = BoundBox();
    for (int i = start; i < start + left_count; i++) {
      bvh_grow(lb, ref_bounds(refs[i]));
    }
    for (int i = start + left_count; i < start + size; i++) {
      bvh_grow(rb, ref_bounds(refs[i]));
    }
  }
  if (space) {
    lb = rb = BoundBox();
    for (int i = start; i < start + left_count; i++) {
      bvh_grow(lb, refs[i].bounds());
    }
    for (int i = start + left_count; i < start + size; i++) {
      bvh_grow(rb, refs[i].bounds());
    }
  }

  if (given_order_) {
    // Both sides keep the other two orders: the new positions, left ones
    // first, each side in its old order. Chunks write from their counts'
    // offsets.
    const int mid = start + left_count;
    storage->positions.resize(size_t(size));
    int *out = storage->positions.data();
    const int chunks = split_in_parallel(size) ? split_chunks(size) : 1;
    const int chunk = split_in_parallel(size) ? kSplitChunk : std::max(size, 1);
    storage->counts.resize(size_t(chunks) + 1);
    int *lefts = storage->counts.data();
    for (int a = 0; a < 3; a++) {
      int *o = order_.axis[a];
      if (a == axis) {
        for_range(size, [&](int begin, int end) {
          for (int j = begin; j < end; j++) {
            o[j] = start + j;
          }
        });
        continue;
      }
      for_range(size, [&](int begin, int end) {
        int n = 0;
        for (int j = begin; j < end; j++) {
          n += held[o[j] - start] < mid;
        }
        lefts[begin / chunk + 1] = n;
      });
      lefts[0] = 0;
      for (int k = 0; k < chunks; k++) {
        lefts[k + 1] += lefts[k];
      }
      for_range(size, [&](int begin, int end) {
        int l = lefts[begin / chunk], r = left_count + (begin - l);
        for (int j = begin; j < end; j++) {
          const int q = held[o[j] - start];
          out[q < mid ? l++ : r++] = q;
        }
      });
      for_range(size, [&](int begin, int end) { std::copy(out + begin, out + end, o + begin); });
    }
  }
  left = BVHRange(lb, start, left_count);
  right = BVHRange(rb, start + left_count, size - left_count);
}

/* Spatial binning. */

BVHSpatialBinning::BVHSpatialBinning(const BVHBuild *builder, BVHSplitStorage *storage,
                                     const BVHRange &range, vector<BVHReference> *references,
                                     float node_cost, const AlignedSpaceHelper *heuristic,
                                     const Transform *space, const int *order_z, int axes)
    : storage(storage), references(references), heuristic(heuristic), space(space),
      primitive_cost(builder->get_params().primitive_cost) {
  const BVHCellGrid grid(space ? heuristic->range_bounds(range, references->data(), *space) : range.bounds());

  // Chunks of a large range bin into cells of their own, merged in order:
  // a box grows by a later chunk's as by its references, one by one.
  const int size = range.size();
  if (split_in_parallel(size) && !space) {
    std::vector<BVHSpatialCell> partial(size_t(split_chunks(size)) * 3 * kSpatialCells);
    for_each_chunk(size, [&](int k, int begin, int end) {
      bin_references(builder, grid, range.start(), order_z, begin, end, axes,
                     reinterpret_cast<BVHSpatialCell(*)[kSpatialCells]>(&partial[size_t(k) * 3 * kSpatialCells]));
    });
    for (int a = 0; a < 3; a++) {
      for (int i = 0; i < kSpatialCells; i++) {
        BVHSpatialCell &cell = storage->cells[a][i];
        cell = BVHSpatialCell();
        for (int k = 0; k < split_chunks(size); k++) {
          const BVHSpatialCell &c = partial[(size_t(k) * 3 + size_t(a)) * kSpatialCells + size_t(i)];
          bvh_grow(cell.bounds, c.bounds);
          cell.enter_count += c.enter_count;
          cell.exit_count += c.exit_count;
        }
      }
    }
  } else {
    for (int a = 0; a < 3; a++) {
      for (int i = 0; i < kSpatialCells; i++) {
        storage->cells[a][i] = BVHSpatialCell();
      }
    }
    bin_references(builder, grid, range.start(), order_z, 0, size, axes, storage->cells);
  }

  storage->suffix_bounds.resize(kSpatialCells);
  const float p = primitive_cost;
  for (int a = 0; a < 3; a++) {
    if (!(axes & (1 << a))) {
      continue;
    }
    BoundBox r;
    for (int i = kSpatialCells - 1; i > 0; i--) {
      bvh_grow(r, storage->cells[a][i].bounds);
      storage->suffix_bounds[i - 1] = r;
    }
    BoundBox l;
    int n_left = 0, n_right = range.size();
    for (int i = 1; i < kSpatialCells; i++) {
      const BVHSpatialCell &c = storage->cells[a][i - 1];
      bvh_grow(l, c.bounds);
      n_left += c.enter_count;
      n_right -= c.exit_count;
      const float sah = node_cost + float(n_left) * p * bvh_safe_area(l) +
                        float(n_right) * p * bvh_safe_area(storage->suffix_bounds[i - 1]);
      if (sah < cost) {
        cost = sah;
        axis = a;
        position = grid.plane(a, i);
      }
    }
  }
}

// References [begin, end) of the range (in order_z when given) into the
// cells: each cut at the planes it spans, in order, on each axis.
void BVHSpatialBinning::bin_references(const BVHBuild *builder, const BVHCellGrid &grid, int start,
                                       const int *order_z, int begin, int end, int axes,
                                       BVHSpatialCell (*cells)[kSpatialCells]) const {
  for (int j = begin; j < end; j++) {
    const BVHReference ref = (*references)[order_z ? order_z[j] : start + j];
    const BoundBox b = ref_bounds(ref);
    int first[3], last[3];
    grid.cells(b, first, last);
    const bool triangle = (ref.prim_type() & PRIMITIVE_ALL_TRIANGLE) != 0;
    float3 corners[3];
    if (triangle) {
      const BVHMeshView *mesh = builder->get_objects()[ref.prim_object()].mesh;
      const int *t = mesh->triangles + 3 * size_t(ref.prim_index());
      for (int k = 0; k < 3; k++) {
        corners[k] = point_in_space(nullptr, mesh->verts[t[k]]);
      }
    }
#if defined(__SSE2__)
    if (triangle) {
      // The loop below with the remainder's box in registers.
      for (int a = 0; a < 3; a++) {
        if (!(axes & (1 << a))) {
          continue;
        }
        BVHSpatialCell *row = cells[a];
        __m128 clo = _mm_load_ps(&b.min.x), chi = _mm_load_ps(&b.max.x);
        if (first[a] < last[a]) {
          // Four planes cut at once; then each part is clipped to what the
          // cuts before it left, in order, as chop_triangle_corners does.
          const TrianglePlanes cuts(corners, a);
          for (int i = first[a]; i < last[a]; i += 4) {
            const __m128 p = _mm_loadu_ps(&grid.planes[a][i + 1]);
            __m128 llo[3], lhi[3], rlo[3], rhi[3];
            for (int c = 0; c < 3; c++) {
              llo[c] = rlo[c] = _mm_set1_ps(FLT_MAX);
              lhi[c] = rhi[c] = _mm_set1_ps(-FLT_MAX);
            }
            cuts.cut(p, llo, lhi, rlo, rhi);
            lhi[a] = p;
            rlo[a] = p;
            __m128 parts[4][4];
            rows_of(llo, parts[0]);
            rows_of(lhi, parts[1]);
            rows_of(rlo, parts[2]);
            rows_of(rhi, parts[3]);
            for (int k = 0; k < std::min(4, last[a] - i); k++) {
              // fmax and fmin of bvh_intersect: the boxes hold no NaN.
              const __m128 lo = _mm_max_ps(parts[0][k], clo), hi = _mm_min_ps(parts[1][k], chi);
              clo = _mm_max_ps(parts[2][k], clo);
              chi = _mm_min_ps(parts[3][k], chi);
              BVHSpatialCell &cell = row[i + k];
              _mm_store_ps(&cell.bounds.min.x, _mm_min_ps(lo, _mm_load_ps(&cell.bounds.min.x)));
              _mm_store_ps(&cell.bounds.max.x, _mm_max_ps(hi, _mm_load_ps(&cell.bounds.max.x)));
            }
          }
        }
        BVHSpatialCell &tail = row[last[a]];
        _mm_store_ps(&tail.bounds.min.x, _mm_min_ps(clo, _mm_load_ps(&tail.bounds.min.x)));
        _mm_store_ps(&tail.bounds.max.x, _mm_max_ps(chi, _mm_load_ps(&tail.bounds.max.x)));
        row[first[a]].enter_count++;
        tail.exit_count++;
      }
      continue;
    }
#endif
    for (int a = 0; a < 3; a++) {
      if (!(axes & (1 << a))) {
        continue;
      }
      BVHReference current(b, ref.prim_index(), ref.prim_object(), ref.prim_type());
      for (int i = first[a]; i < last[a]; i++) {
        BVHReference l, rr;
        const float pos = grid.plane(a, i + 1);
        if (triangle) {
          chop_triangle_corners(corners, l, rr, current, a, pos);
        } else {
          chop_reference(builder, l, rr, current, a, pos);
        }
        bvh_grow(cells[a][i].bounds, l.bounds());
        current = rr;
      }
      bvh_grow(cells[a][last[a]].bounds, current.bounds());
      cells[a][first[a]].enter_count++;
      cells[a][last[a]].exit_count++;
    }
  }
}

namespace {

// What the bound keeps per axis and cell: boxes of points inside the
// binning's cell boxes, the counts, and per plane the references whose parts
// reach it from either side (as differences along runs of planes).
struct BoundCells {
  BoundBox boxes[3][kSpatialCells];
  int enter[3][kSpatialCells] = {}, exit[3][kSpatialCells] = {};
  int reach_left[3][kSpatialCells + 1] = {}, reach_right[3][kSpatialCells + 1] = {};

  void add(const BoundCells &other) {
    for (int a = 0; a < 3; a++) {
      for (int i = 0; i < kSpatialCells; i++) {
        bvh_grow(boxes[a][i], other.boxes[a][i]);
        enter[a][i] += other.enter[a][i];
        exit[a][i] += other.exit[a][i];
      }
      for (int i = 0; i <= kSpatialCells; i++) {
        reach_left[a][i] += other.reach_left[a][i];
        reach_right[a][i] += other.reach_right[a][i];
      }
    }
  }
};

void bound_references(const BVHBuild *builder, const BVHCellGrid &grid, const BVHReference *refs, int begin,
                      int end, BoundCells &cells) {
  for (int r = begin; r < end; r++) {
    const BVHReference &ref = refs[r];
    const BoundBox &b = ref.bounds();
    int first[3], last[3];
    grid.cells(b, first, last);
    bool spans = false;
    for (int a = 0; a < 3; a++) {
      cells.enter[a][first[a]]++;
      cells.exit[a][last[a]]++;
      if (first[a] == last[a]) {
        bvh_grow(cells.boxes[a][first[a]], b);
      } else {
        spans = true;
      }
    }
    if (!spans || !(ref.prim_type() & PRIMITIVE_ALL_TRIANGLE)) {
      continue;
    }
    const BVHMeshView *mesh = builder->get_objects()[ref.prim_object()].mesh;
    const int *t = mesh->triangles + 3 * size_t(ref.prim_index());
    float3 corners[3];
    bool inside[3];
    for (int k = 0; k < 3; k++) {
      corners[k] = mesh->verts[t[k]];
#if defined(__SSE2__)
      const __m128 v = _mm_load_ps(&corners[k].x);
      const __m128 in = _mm_and_ps(_mm_cmpge_ps(v, _mm_load_ps(&b.min.x)), _mm_cmple_ps(v, _mm_load_ps(&b.max.x)));
      inside[k] = (_mm_movemask_ps(in) & 7) == 7;
#else
      inside[k] = corners[k].x >= b.min.x && corners[k].y >= b.min.y && corners[k].z >= b.min.z &&
                  corners[k].x <= b.max.x && corners[k].y <= b.max.y && corners[k].z <= b.max.z;
#endif
    }
    for (int a = 0; a < 3; a++) {
      if (first[a] == last[a]) {
        continue;
      }
      float lo = corners[0][a], hi = corners[0][a];
      for (int k = 0; k < 3; k++) {
        const float v = corners[k][a];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (inside[k]) {
          // The cut at plane i + 1 keeps the corner left when it is at or
          // below the plane.
          bvh_grow(cells.boxes[a][grid.first_plane_past<false>(a, v, first[a] + 1, last[a]) - 1], corners[k]);
        }
      }
      // Planes first + 1 .. last: from the left while the plane lies at or
      // below both the box's and a corner's far side; from the right from
      // where the plane is at or past both near sides, and at the last plane
      // when it is past the box's.
      cells.reach_left[a][first[a] + 1]++;
      cells.reach_left[a][grid.first_plane_past<true>(a, std::min(b.max[a], hi), first[a] + 1, last[a])]--;
      const int k = grid.first_plane_past<false>(a, std::max(b.min[a], lo), first[a] + 1, last[a] - 1);
      if (k < last[a] || b.min[a] <= grid.planes[a][k]) {
        cells.reach_right[a][k]++;
        cells.reach_right[a][last[a] + 1]--;
      }
    }
  }

}

}  // namespace

namespace {

// The cheapest of the 32 plane costs whose boxes and counts are given
// component by component (min x, y, z, max x, y, z): bvh_safe_area and the
// binning's sum, in the same float steps. -FLT_MAX when a cost is NaN.
float plane_costs(const float side[2][6][kSpatialCells], const float count[2][kSpatialCells], float node_cost,
                  float p) {
#if defined(__SSE2__)
  __m128 best = _mm_set1_ps(FLT_MAX), nan = _mm_setzero_ps();
  for (int i = 0; i < kSpatialCells; i += 4) {
    __m128 cost = _mm_set1_ps(node_cost);
    for (int k = 0; k < 2; k++) {
      __m128 d[3], empty = _mm_setzero_ps();
      for (int c = 0; c < 3; c++) {
        const __m128 lo = _mm_load_ps(&side[k][c][i]), hi = _mm_load_ps(&side[k][c + 3][i]);
        d[c] = _mm_sub_ps(hi, lo);
        empty = _mm_or_ps(empty, _mm_cmpgt_ps(lo, hi));
      }
      const __m128 area = _mm_andnot_ps(
          empty, _mm_mul_ps(_mm_set1_ps(2.0f), _mm_add_ps(_mm_mul_ps(_mm_add_ps(d[0], d[1]), d[2]), _mm_mul_ps(d[0], d[1]))));
      cost = _mm_add_ps(cost, _mm_mul_ps(_mm_mul_ps(_mm_load_ps(&count[k][i]), _mm_set1_ps(p)), area));
    }
    nan = _mm_or_ps(nan, _mm_cmpunord_ps(cost, cost));
    best = _mm_min_ps(best, cost);
  }
  if (_mm_movemask_ps(nan)) {
    return -FLT_MAX;
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, best);
  return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
#else
  float best = FLT_MAX;
  for (int i = 0; i < kSpatialCells; i++) {
    float cost = node_cost;
    for (int k = 0; k < 2; k++) {
      const BoundBox b(make_float3(side[k][0][i], side[k][1][i], side[k][2][i]),
                       make_float3(side[k][3][i], side[k][4][i], side[k][5][i]));
      cost = cost + count[k][i] * p * bvh_safe_area(b);
    }
    if (std::isnan(cost)) {
      return -FLT_MAX;
    }
    best = std::min(best, cost);
  }
  return best;
#endif
}

}  // namespace

// Cutting a triangle at the planes it spans, in order, leaves each corner
// that lies in the reference's box in the part of the first cell whose
// right plane it does not pass, and closes the parts beside a plane at
// that plane where the triangle reaches past it: a part's box is the cut
// box clipped to what is left, and what is left keeps every corner past
// the cuts so far. A reference in one cell puts its whole box there. The
// boxes of these points lie inside the binning's cell boxes, so the costs
// priced from them, with the binning's exact counts and its own float
// steps (all of them monotonic), are never above the binning's.
void BVHSpatialBinning::cost_bound(const BVHBuild *builder, const BVHRange &range, const BVHReference *refs,
                                   float node_cost, float bound[3]) {
  const BVHCellGrid grid(range.bounds());
  BoundCells cells;
  if (split_in_parallel(range.size())) {
    std::vector<BoundCells> partial(size_t(split_chunks(range.size())));
    for_each_chunk(range.size(), [&](int k, int begin, int end) {
      bound_references(builder, grid, refs, range.start() + begin, range.start() + end, partial[size_t(k)]);
    });
    for (const BoundCells &c : partial) {
      cells.add(c);
    }
  } else {
    bound_references(builder, grid, refs, range.start(), range.end(), cells);
  }

  const float p = builder->get_params().primitive_cost;
  for (int a = 0; a < 3; a++) {
    // Per plane i = 1 .. 31 (entry i - 1; entry 31 repeats 30): both sides'
    // boxes, corner by corner, and counts, priced four planes at a time with
    // the binning's own steps.
    alignas(16) float side[2][6][kSpatialCells];
    alignas(16) float count[2][kSpatialCells];
    int from_right[kSpatialCells];
    from_right[0] = cells.reach_right[a][0];
    for (int i = 1; i < kSpatialCells; i++) {
      from_right[i] = from_right[i - 1] + cells.reach_right[a][i];
    }
    BoundBox r;
    for (int i = kSpatialCells - 1; i > 0; i--) {
      bvh_grow(r, cells.boxes[a][i]);
      BoundBox rb = r;
      if (from_right[i] > 0) {
        rb.min[a] = std::min(rb.min[a], grid.planes[a][i]);
      }
      for (int c = 0; c < 3; c++) {
        side[1][c][i - 1] = rb.min[c];
        side[1][c + 3][i - 1] = rb.max[c];
      }
    }
    BoundBox l;
    int n_left = 0, n_right = range.size(), from_left = 0;
    for (int i = 1; i < kSpatialCells; i++) {
      bvh_grow(l, cells.boxes[a][i - 1]);
      n_left += cells.enter[a][i - 1];
      n_right -= cells.exit[a][i - 1];
      from_left += cells.reach_left[a][i];
      BoundBox lb = l;
      if (from_left > 0) {
        lb.max[a] = std::max(lb.max[a], grid.planes[a][i]);
      }
      for (int c = 0; c < 3; c++) {
        side[0][c][i - 1] = lb.min[c];
        side[0][c + 3][i - 1] = lb.max[c];
      }
      count[0][i - 1] = float(n_left);
      count[1][i - 1] = float(n_right);
    }
    for (int k = 0; k < 2; k++) {
      for (int c = 0; c < 6; c++) {
        side[k][c][kSpatialCells - 1] = side[k][c][kSpatialCells - 2];
      }
      count[k][kSpatialCells - 1] = count[k][kSpatialCells - 2];
    }
    bound[a] = plane_costs(side, count, node_cost, p);
  }
}

void BVHSpatialBinning::split(const BVHBuild *builder, BVHRange &left, BVHRange &right,
                              const BVHRange &range) {
  const int duplicates = classify(builder, left, right, range, nullptr);
  place(left, right, range);
  if (duplicates > 0) {
    references->insert(references->begin() + right.end(), storage->duplicates.begin(), storage->duplicates.end());
    right.set_size(right.size() + duplicates);
  }
}

int BVHSpatialBinning::split_in_place(const BVHBuild *builder, BVHRange &left, BVHRange &right,
                                      const BVHRange &range, const int *order_z) {
  const int duplicates = classify(builder, left, right, range, order_z);
  if (left.size() > 0 && right.size() + duplicates > 0) {
    place(left, right, range);
  }
  return duplicates;
}

int BVHSpatialBinning::classify(const BVHBuild *builder, BVHRange &left, BVHRange &right, const BVHRange &range,
                                const int *order_z) {
  const BVHReference *refs = references->data();
  const int size = range.size();
  // at[i]: the list position of the range's i-th reference as the steps
  // below swap them; nothing moves in the list yet.
  storage->positions.resize(size_t(size));
  int *at = storage->positions.data();
  for (int i = 0; i < size; i++) {
    at[i] = order_z ? order_z[i] : range.start() + i;
  }
  int left_end = 0, right_start = size, right_end = size;
  BoundBox lb, rb;

  for (int i = left_end; i < right_start; i++) {
    const BoundBox b = ref_bounds(refs[at[i]]);
    if (b.max[axis] <= position) {
      bvh_grow(lb, b);
      std::swap(at[i], at[left_end]);
      left_end++;
    } else if (b.min[axis] >= position) {
      bvh_grow(rb, b);
      right_start--;
      std::swap(at[i], at[right_start]);
      i--;
    }
  }

  const float p = primitive_cost;
  storage->duplicates.clear();
  storage->duplicates.reserve(size_t(right_start - left_end));
  // The left halves of duplicated references and where they go.
  storage->moved.clear();
  storage->held.clear();
  while (left_end < right_start) {
    const BVHReference raw = refs[at[left_end]];
    const BVHReference current(ref_bounds(raw), raw.prim_index(), raw.prim_object(), raw.prim_type());
    BVHReference l, r;
    chop_reference(builder, l, r, current, axis, position);
    const int nl = left_end;
    const int nr = right_end - right_start;
    BoundBox lc = lb, rc = rb, ll = lb, rr = rb;
    bvh_grow(lc, current.bounds());
    bvh_grow(rc, current.bounds());
    bvh_grow(ll, l.bounds());
    bvh_grow(rr, r.bounds());
    const float whole_left = bvh_safe_area(lc) * float(nl + 1) * p + bvh_safe_area(rb) * float(nr) * p;
    const float whole_right = bvh_safe_area(lb) * float(nl) * p + bvh_safe_area(rc) * float(nr + 1) * p;
    const float duplicate = bvh_safe_area(ll) * float(nl + 1) * p + bvh_safe_area(rr) * float(nr + 1) * p;
    const float m = std::min(whole_left, std::min(whole_right, duplicate));
    if (m == whole_left) {
      lb = lc;
      left_end++;
    } else if (m == whole_right) {
      rb = rc;
      right_start--;
      std::swap(at[left_end], at[right_start]);
    } else {
      lb = ll;
      rb = rr;
      storage->moved.push_back(l);
      storage->held.push_back(left_end);
      left_end++;
      storage->duplicates.push_back(r);
      right_end++;
    }
  }
  const int duplicates = int(storage->duplicates.size());
  left = BVHRange(lb, range.start(), left_end);
  right = BVHRange(rb, range.start() + right_start, right_end - right_start - duplicates);
  return duplicates;
}

void BVHSpatialBinning::place(BVHRange &left, BVHRange &right, const BVHRange &range) {
  BVHReference *refs = references->data();
  const int size = range.size();
  const int *at = storage->positions.data();
  // The left halves take the places of their references, then the range
  // takes the classified order.
  for (size_t k = 0; k < storage->held.size(); k++) {
    refs[at[storage->held[k]]] = storage->moved[k];
  }
  storage->moved.resize(size_t(size));
  for (int i = 0; i < size; i++) {
    storage->moved[size_t(i)] = refs[at[i]];
  }
  std::copy(storage->moved.begin(), storage->moved.end(), refs + range.start());

  if (space) {
    BoundBox lb, rb;
    for (int i = left.start(); i < left.end(); i++) {
      bvh_grow(lb, refs[i].bounds());
    }
    for (int i = right.start(); i < right.end(); i++) {
      bvh_grow(rb, refs[i].bounds());
    }
    for (const BVHReference &r : storage->duplicates) {
      bvh_grow(rb, r.bounds());
    }
    left.set_bounds(lb);
    right.set_bounds(rb);
  }
}

void BVHSpatialBinning::chop_reference(const BVHBuild *builder, BVHReference &left,
                                       BVHReference &right, const BVHReference &ref, int dim,
                                       float pos) const {
  const BVHObjectView &object = builder->get_objects()[ref.prim_object()];
  BoundBox lb, rb;
  const int type = ref.prim_type();
  if (type & PRIMITIVE_ALL_TRIANGLE) {
    chop_triangle_primitive(object.mesh, nullptr, ref.prim_index(), dim, pos, lb, rb);
  } else if (type & PRIMITIVE_ALL_CURVE) {
    chop_curve_primitive(object.mesh, nullptr, ref.prim_index(), type >> 16, dim, pos, lb, rb);
  } else {
    chop_object_reference(object, dim, pos, lb, rb);
  }
  lb.max[dim] = pos;
  rb.min[dim] = pos;
  lb = bvh_intersect(lb, ref.bounds());
  rb = bvh_intersect(rb, ref.bounds());
  left = BVHReference(lb, ref.prim_index(), ref.prim_object(), type);
  right = BVHReference(rb, ref.prim_index(), ref.prim_object(), type);
}

void BVHSpatialBinning::chop_triangle_corners(const float3 corners[3], BVHReference &left,
                                              BVHReference &right, const BVHReference &ref, int dim,
                                              float pos) const {
  BoundBox lb, rb;
#if defined(__SSE2__)
  __m128 llo, lhi, rlo, rhi;
  TriangleEdges(corners, dim).chop(pos, _mm_load_ps(&ref.bounds().min.x), _mm_load_ps(&ref.bounds().max.x), llo, lhi,
                                   rlo, rhi);
  _mm_store_ps(&lb.min.x, llo);
  _mm_store_ps(&lb.max.x, lhi);
  _mm_store_ps(&rb.min.x, rlo);
  _mm_store_ps(&rb.max.x, rhi);
#else
  chop_edge(corners[2], corners[0], dim, pos, lb, rb);
  chop_edge(corners[0], corners[1], dim, pos, lb, rb);
  chop_edge(corners[1], corners[2], dim, pos, lb, rb);
  lb.max[dim] = pos;
  rb.min[dim] = pos;
  lb = bvh_intersect(lb, ref.bounds());
  rb = bvh_intersect(rb, ref.bounds());
#endif
  left = BVHReference(lb, ref.prim_index(), ref.prim_object(), ref.prim_type());
  right = BVHReference(rb, ref.prim_index(), ref.prim_object(), ref.prim_type());
}

float3 BVHSpatialBinning::point_in_space(const Transform *tfm, float3 p) const {
  if (tfm) {
    p = transform_point(*tfm, p);
  }
  if (space) {
    p = transform_point(*space, p);
  }
  return p;
}

inline void BVHSpatialBinning::chop_edge(float3 a, float3 b, int dim, float pos, BoundBox &left,
                                  BoundBox &right) const {
  const float ap = a[dim], bp = b[dim];
  if (ap <= pos) {
    bvh_grow(left, a);
  }
  if (ap >= pos) {
    bvh_grow(right, a);
  }
  if ((ap < pos && pos < bp) || (ap > pos && pos > bp)) {
    const float t = clamp((pos - ap) / (bp - ap), 0.0f, 1.0f);
    const float3 c = a * (1.0f - t) + b * t;
    bvh_grow(left, c);
    bvh_grow(right, c);
  }
}

void BVHSpatialBinning::chop_triangle_primitive(const BVHMeshView *mesh, const Transform *tfm,
                                                int prim_index, int dim, float pos, BoundBox &left,
                                                BoundBox &right) const {
  const int *t = mesh->triangles + 3 * size_t(prim_index);
  float3 v[3];
  for (int i = 0; i < 3; i++) {
    v[i] = point_in_space(tfm, mesh->verts[t[i]]);
  }
#if defined(__SSE2__)
  __m128 llo = _mm_load_ps(&left.min.x), lhi = _mm_load_ps(&left.max.x);
  __m128 rlo = _mm_load_ps(&right.min.x), rhi = _mm_load_ps(&right.max.x);
  TriangleEdges(v, dim).cut(_mm_set1_ps(pos), llo, lhi, rlo, rhi);
  _mm_store_ps(&left.min.x, llo);
  _mm_store_ps(&left.max.x, lhi);
  _mm_store_ps(&right.min.x, rlo);
  _mm_store_ps(&right.max.x, rhi);
  return;
#endif
  chop_edge(v[2], v[0], dim, pos, left, right);
  chop_edge(v[0], v[1], dim, pos, left, right);
  chop_edge(v[1], v[2], dim, pos, left, right);
}

void BVHSpatialBinning::chop_curve_primitive(const BVHMeshView *mesh, const Transform *tfm,
                                             int curve, int segment, int dim, float pos,
                                             BoundBox &left, BoundBox &right) const {
  const int k = mesh->curve_first_key[curve] + segment;
  const float3 a = point_in_space(tfm, mesh->curve_keys[k]);
  const float3 b = point_in_space(tfm, mesh->curve_keys[k + 1]);
  chop_edge(a, b, dim, pos, left, right);
  if (b[dim] <= pos) {
    bvh_grow(left, b);
  }
  if (b[dim] >= pos) {
    bvh_grow(right, b);
  }
}

void BVHSpatialBinning::chop_object_reference(const BVHObjectView &object, int dim, float pos,
                                              BoundBox &left, BoundBox &right) const {
  const BVHMeshView *mesh = object.mesh;
  for (size_t t = 0; t < mesh->num_triangles; t++) {
    chop_triangle_primitive(mesh, &object.tfm, int(t), dim, pos, left, right);
  }
  for (size_t c = 0; c < mesh->num_curves; c++) {
    const int keys = mesh->curve_num_keys(c);
    for (int j = 0; j < keys - 1; j++) {
      chop_curve_primitive(mesh, &object.tfm, int(c), j, dim, pos, left, right);
    }
  }
}

/* Split choice. */

BVHSplitChoice::BVHSplitChoice(const BVHBuild *builder, BVHSplitStorage *storage,
                               const BVHRange &range, vector<BVHReference> *references, int level,
                               const BoundBox &bounds, const AlignedSpaceHelper *heuristic,
                               const Transform *space, const BVHRangeOrder *order)
    : leaf_sah(float(range.size()) * builder->get_params().primitive_cost * bvh_safe_area(bounds)),
      node_sah(builder->get_params().node_cost * 2.0f * bvh_safe_area(bounds)),
      spatial_allowed(builder->get_params().spatial_splits && level < kMaxSpatialDepth),
      object(builder, storage, range, references, node_sah, heuristic, space, order) {
  if (spatial_allowed) {
    const BoundBox overlap = bvh_intersect(object.left_bounds, object.right_bounds);
    if (bvh_safe_area(overlap) >= builder->get_min_spatial_overlap()) {
      has_spatial = true;
      // Most planes lose to the object cut or the leaf; a bound shows it
      // without cutting a triangle. Costs are only monotonic in the boxes
      // for a non-negative primitive cost.
      // An axis whose planes all lose need not be binned either: the plane
      // that wins, if any, lies on another.
      int axes = 7;
      if (!space && builder->get_params().primitive_cost >= 0.0f) {
        float bound[3];
        BVHSpatialBinning::cost_bound(builder, range, references->data(), node_sah, bound);
        const float rival = std::min(leaf_sah, object.cost);
        for (int a = 0; a < 3; a++) {
          if (bound[a] > rival) {
            axes &= ~(1 << a);
          }
        }
        spatial_sah = std::min(bound[0], std::min(bound[1], bound[2]));
      }
      if (axes) {
        spatial = BVHSpatialBinning(builder, storage, range, references, node_sah, heuristic, space,
                                    object.range_order().axis[2], axes);
        spatial_sah = spatial.cost;
      }
    }
  }
  min_sah = std::min(leaf_sah, std::min(object.cost, spatial_sah));
}

bool BVHSplitChoice::split(const BVHBuild *builder, BVHRange &left, BVHRange &right,
                           const BVHRange &range, const int *classify_order) {
  if (builder->get_params().spatial_splits && has_spatial && min_sah == spatial_sah) {
    const int duplicates = spatial.split_in_place(builder, left, right, range,
                                                  classify_order ? classify_order : object.range_order().axis[2]);
    if (left.size() != 0 && right.size() + duplicates != 0) {
      return true;
    }
  }
  object.split(left, right, range);
  return false;
}

}  // namespace vlt

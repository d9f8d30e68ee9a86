#include "bvh/split.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bvh/build.h"
#include "bvh/sort.h"

namespace vlt {

namespace {

// The cell of a coordinate: a product that is not finite (zero extent gives
// 0 x inf) lands in the first cell; finite values out of range saturate.
inline int cell_of(float v) { return std::isfinite(v) ? float_to_int_saturated(v) : INT32_MIN; }

// The 32 cells per axis of a binning box: plane i lies between cells i - 1
// and i.
struct CellGrid {
  float3 origin, cell_size, inv;

  explicit CellGrid(const BoundBox &box) {
    for (int a = 0; a < 3; a++) {
      origin[a] = box.min[a];
      cell_size[a] = (box.max[a] - box.min[a]) * (1.0f / float(kSpatialCells));
      inv[a] = 1.0f / cell_size[a];
    }
  }

  float plane(int a, int i) const { return origin[a] + cell_size[a] * float(i); }

  // The first plane k of [lo, hi] not below x (not at or below x, when
  // inclusive), or hi + 1: the planes rise with k, so those below form a
  // run from lo, found from x's cell.
  template<bool inclusive> int first_plane_past(int a, float x, int lo, int hi) const {
    auto below = [&](int k) { return inclusive ? plane(a, k) <= x : plane(a, k) < x; };
    int k = clamp(cell_of((x - origin[a]) * inv[a]), lo - 1, hi) + 1;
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
  const float p = primitive_cost;

  if (order) {
    order_ = *order;
  } else {
    for (int a = 0; a < 3; a++) {
      storage->order[a].resize(size_t(size));
      order_.axis[a] = storage->order[a].data();
    }
    order_references(refs, start, size, order_.axis, heuristic, space);
  }

  storage->suffix_bounds.resize(size_t(size));
  for (int a = 0; a < 3; a++) {
    const int *sorted = order_.axis[a];
    BoundBox r;
    for (int j = size - 1; j > 0; j--) {
      bvh_grow(r, ref_bounds(refs[sorted[j]]));
      storage->suffix_bounds[j - 1] = r;
    }

    BoundBox l;
    for (int i = 1; i < size; i++) {
      bvh_grow(l, ref_bounds(refs[sorted[i - 1]]));
      const BoundBox &rb = storage->suffix_bounds[i - 1];
      const float c = node_cost + float(i) * p * bvh_safe_area(l) + float(size - i) * p * bvh_safe_area(rb);
      if (c < cost) {
        cost = c;
        axis = a;
        left_count = i;
        left_bounds = l;
        right_bounds = rb;
      }
    }
  }
}

void BVHObjectSweep::split(BVHRange &left, BVHRange &right, const BVHRange &range) {
  const int start = range.start();
  const int size = range.size();
  BVHReference *refs = references->data();

  // The references in order along the axis; held[i] becomes the new
  // position of the reference that was at start + i.
  int *sorted = order_.axis[axis];
  storage->moved.resize(size_t(size));
  storage->held.resize(size_t(size));
  for (int j = 0; j < size; j++) {
    storage->moved[size_t(j)] = refs[sorted[j]];
    storage->held[size_t(sorted[j] - start)] = start + j;
  }
  std::copy(storage->moved.begin(), storage->moved.end(), refs + start);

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
    // first, each side in its old order.
    const int mid = start + left_count;
    storage->positions.resize(size_t(size));
    for (int a = 0; a < 3; a++) {
      int *o = order_.axis[a];
      if (a == axis) {
        for (int j = 0; j < size; j++) {
          o[j] = start + j;
        }
        continue;
      }
      int nl = 0, nr = 0;
      for (int j = 0; j < size; j++) {
        const int q = storage->held[size_t(o[j] - start)];
        if (q < mid) {
          o[nl++] = q;
        } else {
          storage->positions[size_t(nr++)] = q;
        }
      }
      std::copy(storage->positions.begin(), storage->positions.begin() + nr, o + nl);
    }
  }
  left = BVHRange(lb, start, left_count);
  right = BVHRange(rb, start + left_count, size - left_count);
}

/* Spatial binning. */

BVHSpatialBinning::BVHSpatialBinning(const BVHBuild *builder, BVHSplitStorage *storage,
                                     const BVHRange &range, vector<BVHReference> *references,
                                     float node_cost, const AlignedSpaceHelper *heuristic,
                                     const Transform *space, const int *order_z)
    : storage(storage), references(references), heuristic(heuristic), space(space),
      primitive_cost(builder->get_params().primitive_cost) {
  const CellGrid grid(space ? heuristic->range_bounds(range, references->data(), *space) : range.bounds());

  for (int a = 0; a < 3; a++) {
    for (int i = 0; i < kSpatialCells; i++) {
      storage->cells[a][i] = BVHSpatialCell();
    }
  }

  for (int j = 0; j < range.size(); j++) {
    const BVHReference ref = (*references)[order_z ? order_z[j] : range.start() + j];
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
        BVHSpatialCell *cells = storage->cells[a];
        __m128 clo = _mm_load_ps(&b.min.x), chi = _mm_load_ps(&b.max.x);
        if (first[a] < last[a]) {
          const TriangleEdges edges(corners, a);
          for (int i = first[a]; i < last[a]; i++) {
            __m128 llo, lhi;
            edges.chop(grid.plane(a, i + 1), clo, chi, llo, lhi, clo, chi);
            _mm_store_ps(&cells[i].bounds.min.x, _mm_min_ps(llo, _mm_load_ps(&cells[i].bounds.min.x)));
            _mm_store_ps(&cells[i].bounds.max.x, _mm_max_ps(lhi, _mm_load_ps(&cells[i].bounds.max.x)));
          }
        }
        BVHSpatialCell &end = cells[last[a]];
        _mm_store_ps(&end.bounds.min.x, _mm_min_ps(clo, _mm_load_ps(&end.bounds.min.x)));
        _mm_store_ps(&end.bounds.max.x, _mm_max_ps(chi, _mm_load_ps(&end.bounds.max.x)));
        cells[first[a]].enter_count++;
        end.exit_count++;
      }
      continue;
    }
#endif
    for (int a = 0; a < 3; a++) {
      BVHReference current(b, ref.prim_index(), ref.prim_object(), ref.prim_type());
      for (int i = first[a]; i < last[a]; i++) {
        BVHReference l, rr;
        const float pos = grid.plane(a, i + 1);
        if (triangle) {
          chop_triangle_corners(corners, l, rr, current, a, pos);
        } else {
          chop_reference(builder, l, rr, current, a, pos);
        }
        bvh_grow(storage->cells[a][i].bounds, l.bounds());
        current = rr;
      }
      bvh_grow(storage->cells[a][last[a]].bounds, current.bounds());
      storage->cells[a][first[a]].enter_count++;
      storage->cells[a][last[a]].exit_count++;
    }
  }

  storage->suffix_bounds.resize(kSpatialCells);
  const float p = primitive_cost;
  for (int a = 0; a < 3; a++) {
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

// Cutting a triangle at the planes it spans, in order, leaves each corner
// that lies in the reference's box in the part of the first cell whose
// right plane it does not pass, and closes the parts beside a plane at
// that plane where the triangle reaches past it: a part's box is the cut
// box clipped to what is left, and what is left keeps every corner past
// the cuts so far. A reference in one cell puts its whole box there. The
// boxes of these points lie inside the binning's cell boxes, so the costs
// priced from them, with the binning's exact counts and its own float
// steps (all of them monotonic), are never above the binning's.
float BVHSpatialBinning::cost_bound(const BVHBuild *builder, const BVHRange &range, const BVHReference *refs,
                                    float node_cost) {
  const CellGrid grid(range.bounds());
  BoundBox boxes[3][kSpatialCells];
  int enter[3][kSpatialCells] = {}, exit[3][kSpatialCells] = {};
  // Per plane: references whose parts reach it from the left (right),
  // as differences of runs of planes.
  int reach_left[3][kSpatialCells + 1] = {}, reach_right[3][kSpatialCells + 1] = {};
  for (int r = range.start(); r < range.end(); r++) {
    const BVHReference &ref = refs[r];
    const BoundBox &b = ref.bounds();
    int first[3], last[3];
    grid.cells(b, first, last);
    bool spans = false;
    for (int a = 0; a < 3; a++) {
      enter[a][first[a]]++;
      exit[a][last[a]]++;
      if (first[a] == last[a]) {
        bvh_grow(boxes[a][first[a]], b);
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
      inside[k] = corners[k].x >= b.min.x && corners[k].y >= b.min.y && corners[k].z >= b.min.z &&
                  corners[k].x <= b.max.x && corners[k].y <= b.max.y && corners[k].z <= b.max.z;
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
          bvh_grow(boxes[a][grid.first_plane_past<false>(a, v, first[a] + 1, last[a]) - 1], corners[k]);
        }
      }
      // Planes first + 1 .. last: from the left while the plane lies at or
      // below both the box's and a corner's far side; from the right from
      // where the plane is at or past both near sides, and at the last plane
      // when it is past the box's.
      reach_left[a][first[a] + 1]++;
      reach_left[a][grid.first_plane_past<true>(a, std::min(b.max[a], hi), first[a] + 1, last[a])]--;
      const int k = grid.first_plane_past<false>(a, std::max(b.min[a], lo), first[a] + 1, last[a] - 1);
      if (k < last[a] || b.min[a] <= grid.plane(a, k)) {
        reach_right[a][k]++;
        reach_right[a][last[a] + 1]--;
      }
    }
  }

  const float p = builder->get_params().primitive_cost;
  float bound = FLT_MAX;
  for (int a = 0; a < 3; a++) {
    BoundBox suffix[kSpatialCells];
    BoundBox r;
    for (int i = kSpatialCells - 1; i > 0; i--) {
      bvh_grow(r, boxes[a][i]);
      suffix[i - 1] = r;
    }
    BoundBox l;
    int n_left = 0, n_right = range.size(), from_left = 0, from_right = 0;
    for (int i = 1; i < kSpatialCells; i++) {
      bvh_grow(l, boxes[a][i - 1]);
      n_left += enter[a][i - 1];
      n_right -= exit[a][i - 1];
      from_left += reach_left[a][i];
      from_right += reach_right[a][i];
      const float plane = grid.plane(a, i);
      BoundBox lb = l, rb = suffix[i - 1];
      if (from_left > 0) {
        lb.max[a] = std::max(lb.max[a], plane);
      }
      if (from_right > 0) {
        rb.min[a] = std::min(rb.min[a], plane);
      }
      const float cost = node_cost + float(n_left) * p * bvh_safe_area(lb) + float(n_right) * p * bvh_safe_area(rb);
      if (std::isnan(cost)) {
        return -FLT_MAX;
      }
      bound = std::min(bound, cost);
    }
  }
  return bound;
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
      const bool bounded = !space && builder->get_params().primitive_cost >= 0.0f;
      if (bounded) {
        spatial_sah = BVHSpatialBinning::cost_bound(builder, range, references->data(), node_sah);
      }
      if (!bounded || !(spatial_sah > std::min(leaf_sah, object.cost))) {
        spatial = BVHSpatialBinning(builder, storage, range, references, node_sah, heuristic, space,
                                    object.range_order().axis[2]);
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

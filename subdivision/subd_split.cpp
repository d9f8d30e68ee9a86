/*
 * Splits a patch's parameter square into regions with usable segment counts and dices them.
 * subdivide_patch measures the four edges with edge_factor, and split_region recurses, cutting
 * edges with divide_edge and measuring each new inner edge. Finished regions and their counts
 * collect in two parallel lists, which are diced and emptied before subdivide_patch returns. A
 * count of -1 means the edge is too uneven for equal segments and forces a split.
 */
#include "subdivision/subd_split.h"

#include <climits>
#include <cmath>

#include "subdivision/subd_patch.h"
#include "util/math.h"

namespace vlt {

// A count from a float product: NaN (no usable length) is one segment and
// anything past int range saturates, instead of an undefined conversion.
static int64_t saturated_count(float f) {
  if (std::isnan(f)) {
    return 1;
  }
  // float(INT_MAX) rounds up to 2^31, so the test has to include equality to keep the result
  // within int.
  if (f >= float(INT_MAX)) {
    return INT_MAX;
  }
  if (f <= 0.0f) {
    return 0;
  }
  return int64_t(f);
}

// Without a camera the point stays in object space, so segment_length is then in object units;
// with one it is in raster pixels.
float3 DiagSplitter::eval_world(Patch *patch, float2 uv) {
  float3 P;
  patch->eval(&P, nullptr, nullptr, nullptr, uv.x, uv.y);
  if (params.camera) {
    P = transform_point(params.object_to_world, P);
  }
  return P;
}

// Compares the segments needed if every step were as long as the longest with those needed for the
// summed length. With 3 samples, segment_length 0.5 and threshold 8, steps of 1 and 3 give 12
// against 8, so 12 is returned; steps of 1 and 9 give 36 against 20, so -1.
int DiagSplitter::edge_factor(Patch *patch, float2 a, float2 b) {
  const int s = max(params.edge_samples, 2);
  float sum = 0.0f, longest = 0.0f;
  float3 prev = make_float3(0.0f);
  for (int i = 0; i < s; i++) {
    const float t = float(i) / float(s - 1);
    const float3 P = eval_world(patch, a + (b - a) * t);
    if (i > 0) {
      float step = len(P - prev);
      if (params.camera) {
        step /= params.camera->world_to_raster_size((P + prev) * 0.5f);
      }
      sum += step;
      if (step > longest) {
        longest = step;
      }
    }
    prev = P;
  }
  // A length of zero or below asks for the finest dicing the limit allows.
  const float r = params.segment_length > 0.0f || std::isnan(params.segment_length) ?
                      1.0f / params.segment_length :
                      INFINITY;
  const int64_t count_max = saturated_count(std::ceil(float(s - 1) * longest * r));
  const int64_t count_sum = saturated_count(std::ceil(r * sum));
  if (count_max - count_sum > params.nonuniform_threshold) {
    return -1;
  }
  return int(count_max);
}

// An uneven edge is cut in the middle and both halves are measured anew. A counted edge is cut at
// one of its own segment ends: count 5 gives 2 and 3 with the cut at 0.4, so the pieces' points
// stay on the same fifths as the whole edge. Count 0 is handled apart to avoid 0 / 0.
float2 DiagSplitter::divide_edge(Patch *patch, float2 a, float2 b, int count, int &first, int &second) {
  if (count == -1) {
    const float2 mid = (a + b) * 0.5f;
    first = edge_factor(patch, a, mid);
    second = edge_factor(patch, mid, b);
    return mid;
  }
  const int h = int(std::floor(count * 0.5f));
  const float f = count == 0 ? 0.0f : float(h) / float(count);
  first = h;
  second = count - h;
  return a + (b - a) * f;
}

void DiagSplitter::clamp_edge_counts(const PatchRegion &region, EdgeCounts &counts, int limit) {
  auto clamp_one = [limit](int &count, float length) {
    const int n = int(length * float(limit));
    count = n > 1 ? min(count, n) : 1;
  };
  clamp_one(counts.bottom, len(region.p10 - region.p00));
  clamp_one(counts.right, len(region.p11 - region.p10));
  clamp_one(counts.top, len(region.p11 - region.p01));
  clamp_one(counts.left, len(region.p01 - region.p00));
}

// 2^level_limit, the shift kept in a range that neither overflows nor wraps.
static int level_scale(int level_limit) { return 1 << clamp(level_limit, 0, 30); }

void DiagSplitter::split_region(const PatchRegion &region, const EdgeCounts &counts, int depth) {
  // Bounds the recursion: a region reached at depth 33 is kept with one segment per edge, whatever
  // its counts were.
  if (depth > 32) {
    regions.push_back(region);
    region_counts.push_back({1, 1, 1, 1});
    return;
  }
  bool split_u = counts.bottom == -1 || counts.top == -1;
  bool split_v = counts.left == -1 || counts.right == -1;
  // Kept apart because split_v may be set just below, while the left and right counts can be
  // compared only if neither is -1.
  const bool initial_split_v = split_v;
  const int mn_bt = min(counts.bottom, counts.top);
  if (!split_u) {
    const int mx = max(counts.bottom, counts.top);
    // Bottom and top counts too far apart also force a split: 10 and 16 do, since 16 > 15, while
    // 10 and 15 do not.
    if (mn_bt > 8 && float(mx) > float(mn_bt) * 1.5f) {
      split_v = true;
    }
  }
  if (!initial_split_v) {
    if (mn_bt > 8 && float(min(counts.left, counts.right)) * 1.5f < float(max(counts.left, counts.right))) {
      split_u = true;
    }
  }
  // When both directions qualify they alternate, v at even depths and u at odd ones, so regions do
  // not shrink in one direction only.
  if (split_u && split_v) {
    split_u = depth % 2 != 0;
  }
  const int limit = level_scale(params.level_limit);
  Patch *patch = region.patch;
  if (split_u) {
    int a0, a1, b0, b1;
    const float2 A = divide_edge(patch, region.p00, region.p10, counts.bottom, a0, a1);
    const float2 B = divide_edge(patch, region.p01, region.p11, counts.top, b0, b1);
    // Measured once and given to both halves, whose clamps see the same edge length, so they start
    // with equal counts on their common edge.
    const int m = edge_factor(patch, A, B);
    const PatchRegion left{patch, region.p00, A, region.p01, B};
    const PatchRegion right{patch, A, region.p10, B, region.p11};
    EdgeCounts left_counts{a0, b0, counts.left, m};
    EdgeCounts right_counts{a1, b1, m, counts.right};
    clamp_edge_counts(left, left_counts, limit);
    clamp_edge_counts(right, right_counts, limit);
    split_region(left, left_counts, depth + 1);
    split_region(right, right_counts, depth + 1);
  }
  else if (split_v) {
    int e0, e1, f0, f1;
    const float2 E = divide_edge(patch, region.p00, region.p01, counts.left, e0, e1);
    const float2 F = divide_edge(patch, region.p10, region.p11, counts.right, f0, f1);
    const int m = edge_factor(patch, E, F);
    const PatchRegion lower{patch, region.p00, region.p10, E, F};
    const PatchRegion upper{patch, E, F, region.p01, region.p11};
    EdgeCounts lower_counts{counts.bottom, m, e0, f0};
    EdgeCounts upper_counts{m, counts.top, e1, f1};
    clamp_edge_counts(lower, lower_counts, limit);
    clamp_edge_counts(upper, upper_counts, limit);
    split_region(lower, lower_counts, depth + 1);
    split_region(upper, upper_counts, depth + 1);
  }
  else {
    regions.push_back(region);
    region_counts.push_back(counts);
  }
}

void DiagSplitter::subdivide_patch(Patch *patch, const PatchRegion *region_in) {
  PatchRegion region{patch, make_float2(0.0f, 0.0f), make_float2(1.0f, 0.0f), make_float2(0.0f, 1.0f),
                     make_float2(1.0f, 1.0f)};
  // The caller's region replaces the full unit square, but its patch field is ignored in favour of
  // the patch argument.
  if (region_in) {
    region = *region_in;
    region.patch = patch;
  }
  EdgeCounts counts;
  counts.bottom = edge_factor(patch, region.p00, region.p10);
  counts.top = edge_factor(patch, region.p01, region.p11);
  counts.left = edge_factor(patch, region.p00, region.p01);
  counts.right = edge_factor(patch, region.p10, region.p11);
  clamp_edge_counts(region, counts, level_scale(params.level_limit));
  split_region(region, counts, 0);

  QuadDicer dicer(params);
  for (size_t i = 0; i < regions.size(); i++) {
    EdgeCounts &c = region_counts[i];
    // A count can still be 0 here, for an edge that has length in parameter space but collapses to
    // a point on the surface; the dicer divides by the counts.
    c.bottom = max(c.bottom, 1);
    c.top = max(c.top, 1);
    c.left = max(c.left, 1);
    c.right = max(c.right, 1);
    dicer.dice(regions[i], c);
  }
  regions.clear();
  region_counts.clear();
}

}  // namespace vlt

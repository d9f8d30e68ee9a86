/*
 * Computes the box of one curve segment: four neighbouring keys are optionally mapped by a
 * transform, each axis is bounded as a cubic, and the result is widened by the radius.
 */
#include "bvh/params.h"

#include <algorithm>
#include <cmath>

namespace vlt {

namespace {

// Range of the cardinal cubic through p1 and p2 (tension 0.71) on t in [0, 1].
void cardinal_curve_bounds(float p0, float p1, float p2, float p3, float &lo, float &hi) {
  const float a = 0.71f * (p2 - p0);
  const float e = 1.42f * p0 - 2.29f * p1 + 1.58f * p2 - 0.71f * p3;
  const float d = -0.71f * p0 + 1.29f * p1 - 1.29f * p2 + 0.71f * p3;
  const float b = p1;
  lo = std::fmin(p1, p2);
  hi = std::fmax(p1, p2);
  // The slope 3dt² + 2et + a is zero at (-e ± sqrt(e² - 3da)) / 3d. For keys 0, 0, 1, 1 the roots
  // are about 1.31 and -0.31, both outside the segment, so the range stays 0 to 1.
  const float disc = e * e - 3.0f * d * a;
  if (disc >= 0.0f) {
    const float root = std::sqrt(disc);
    const float roots[2] = {(-e - root) / (3.0f * d), (root - e) / (3.0f * d)};
    for (const float t : roots) {
      if (t >= 0.0f && t <= 1.0f) {
        const float v = ((d * t + e) * t + a) * t + b;
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
      }
    }
  }
}

}  // namespace

void BVHMeshView::grow_curve_segment_bounds(const float3 *keys, size_t c, int k, BoundBox &bounds,
                                            const Transform *space) const {
  const int f = curve_first_key[c];
  const int m = curve_num_keys(c);
  // Needs 0 <= k <= m - 2. The outer keys are clamped to the curve: with f = 10 and m = 4, segment
  // 0 uses keys 10, 10, 11, 12 and segment 2 uses 11, 12, 13, 13.
  const int index[4] = {std::max(f, f + k - 1), f + k, f + k + 1, std::min(f + k + 2, f + m - 1)};
  float3 p[4];
  for (int i = 0; i < 4; i++) {
    p[i] = space ? transform_point(*space, keys[index[i]]) : keys[index[i]];
  }
  float r = std::fmax(curve_radius[f + k], curve_radius[f + k + 1]);
  // A motion step's keys carry their own radius in w.
  if (keys != curve_keys) {
    r = std::fmax(r, std::fmax(keys[f + k].w, keys[f + k + 1].w));
  }
  float3 lo, hi;
  for (int a = 0; a < 3; a++) {
    cardinal_curve_bounds(p[0][a], p[1][a], p[2][a], p[3][a], lo[a], hi[a]);
  }
  bounds.grow(make_float3(lo.x - r, lo.y - r, lo.z - r));
  bounds.grow(make_float3(hi.x + r, hi.y + r, hi.z + r));
}

}  // namespace vlt

/*
 * Converts colours between RGB and HSL, tests 2-D triangles for overlap and measures the area of a
 * 3-D triangle. HslToRgb evaluates one hue curve three times through HueToRgb, a third of a turn
 * apart. The overlap test is layered: corner containment first, then pairs of edges, each decided
 * by a bounding-box check and two straddle tests, with the sign of Cross telling the sides apart.
 * Nothing here keeps state.
 */
#include "lumo/maths.h"

#include <cmath>

#include "lumo/scene.h"
#include "util/math.h"

namespace lumo {

namespace {

constexpr float kOneSixth = 0.16666667f;
constexpr float kOneThird = 0.33333334f;
constexpr float kTwoThirds = 0.6666667f;

float Cross(const vlt::float2 &u, const vlt::float2 &v) { return u.x * v.y - u.y * v.x; }

}  // namespace

vlt::float3 RgbToHsl(const vlt::float3 &rgb) {
  const float r = rgb.x, g = rgb.y, b = rgb.z;
  float mn = r < g ? r : g;
  if (b <= mn) mn = b;
  float mx = r > g ? r : g;
  if (!(b < mx)) mx = b;

  const float l = (mx + mn) * 0.5f;
  // Greys leave here with hue and saturation 0; going on would divide by d = 0.
  if (mn == mx) return vlt::make_float3(0.0f, 0.0f, l);

  const float d = mx - mn;
  const float s = l > 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);
  float h;
  if (r == mx) {
    // Adding 6 keeps hues just below red from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5, a
    // hue of about 0.917.
    h = (g - b) / d + (g < b ? 6.0f : 0.0f);
  } else if (g == mx) {
    h = (b - r) / d + 2.0f;
  } else {
    h = (r - g) / d + 4.0f;
  }
  return vlt::make_float3(h * kOneSixth, s, l);
}

float HueToRgb(float p, float q, float t) {
  // One wrap is enough for HslToRgb: its shifts of a third take a hue in [0, 1) no further than
  // -1/3 or 4/3.
  if (!(t >= 0.0f)) {
    t += 1.0f;
  } else if (t > 1.0f) {
    t -= 1.0f;
  }
  if (t < kOneSixth) return p + (q - p) * 6.0f * t;
  if (t < 0.5f) return q;
  if (t < kTwoThirds) return p + (q - p) * (kTwoThirds - t) * 6.0f;
  return p;
}

vlt::float3 HslToRgb(const vlt::float3 &hsl) {
  const float h = hsl.x, s = hsl.y, l = hsl.z;
  if (s == 0.0f) return vlt::make_float3(l, l, l);
  const float q = l > 0.5f ? l + s - l * s : (s + 1.0f) * l;
  const float p = 2.0f * l - q;
  return vlt::make_float3(HueToRgb(p, q, h + kOneThird), HueToRgb(p, q, h),
                          HueToRgb(p, q, h - kOneThird));
}

bool PointInTriangle(const vlt::float2 &a, const vlt::float2 &b, const vlt::float2 &c,
                     const vlt::float2 &p) {
  return Cross(b - a, p - a) >= 0.0f && Cross(c - b, p - b) >= 0.0f && Cross(a - c, p - c) >= 0.0f;
}

bool SegmentStraddles(const vlt::float2 &a, const vlt::float2 &b, const vlt::float2 &c,
                      const vlt::float2 &d) {
  const vlt::float2 ab = b - a;
  return !(Cross(ab, d - a) * Cross(ab, c - a) > 0.0f);
}

bool SegmentsIntersect(const vlt::float2 &p1, const vlt::float2 &p2, const vlt::float2 &q1,
                       const vlt::float2 &q2) {
  // Collinear segments pass both straddle tests, so only this check separates (0, 0)-(1, 0) from
  // (2, 0)-(3, 0): 1 < 2 returns false.
  if (std::fmin(p1.x, p2.x) > std::fmax(q1.x, q2.x) ||
      std::fmax(p1.x, p2.x) < std::fmin(q1.x, q2.x) ||
      std::fmin(p1.y, p2.y) > std::fmax(q1.y, q2.y) ||
      std::fmax(p1.y, p2.y) < std::fmin(q1.y, q2.y))
    return false;
  return SegmentStraddles(p1, p2, q1, q2) && SegmentStraddles(q1, q2, p1, p2);
}

bool TrianglesOverlap(const vlt::float2 &a0, const vlt::float2 &a1, const vlt::float2 &a2,
                      const vlt::float2 &b0, const vlt::float2 &b1, const vlt::float2 &b2) {
  if (PointInTriangle(a0, a1, a2, b0) || PointInTriangle(a0, a1, a2, b1) ||
      PointInTriangle(a0, a1, a2, b2))
    return true;
  if (PointInTriangle(b0, b1, b2, a0) || PointInTriangle(b0, b1, b2, a1) ||
      PointInTriangle(b0, b1, b2, a2))
    return true;
  // Two triangles can cross like a six-pointed star with no corner inside the other; only the edge
  // pairs find that.
  const vlt::float2 a[3] = {a0, a1, a2};
  const vlt::float2 b[3] = {b0, b1, b2};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (SegmentsIntersect(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3])) return true;
    }
  }
  return false;
}

float Triangle::Area() const {
  const vlt::float3 p0 = Position(0), p1 = Position(1), p2 = Position(2);
  return 0.5f * vlt::len(vlt::cross(p1 - p0, p2 - p1));
}

}  // namespace lumo

#ifndef LUMO_MATHS_H
#define LUMO_MATHS_H

// Small numeric helpers of the application: degrees, HSL colour
// conversion and 2-D predicates on UV points, segments and triangles. All
// arithmetic is single precision.

#include "util/types.h"

namespace lumo {

// The application's one rule for angles from "scene.json" and the command
// line: degrees x 3.1415927 x 0.0055555557, in that order, in float.
inline float DegreesToRadians(float degrees) { return degrees * 3.1415927f * 0.0055555557f; }

// (h, s, l) with h in [0, 1).
vlt::float3 RgbToHsl(const vlt::float3 &rgb);
vlt::float3 HslToRgb(const vlt::float3 &hsl);
// One channel; t is wrapped into [0, 1] once only.
float HueToRgb(float p, float q, float t);

// Counter-clockwise triangles only; points on an edge or corner are inside.
bool PointInTriangle(const vlt::float2 &a, const vlt::float2 &b, const vlt::float2 &c,
                     const vlt::float2 &p);
// False only when c and d lie strictly on the same side of the line a-b.
bool SegmentStraddles(const vlt::float2 &a, const vlt::float2 &b, const vlt::float2 &c,
                      const vlt::float2 &d);
// Touching and collinear overlapping segments intersect.
bool SegmentsIntersect(const vlt::float2 &p1, const vlt::float2 &p2, const vlt::float2 &q1,
                       const vlt::float2 &q2);
// Triangles sharing only an edge or a corner overlap.
bool TrianglesOverlap(const vlt::float2 &a0, const vlt::float2 &a1, const vlt::float2 &a2,
                      const vlt::float2 &b0, const vlt::float2 &b1, const vlt::float2 &b2);

}  // namespace lumo

#endif  // LUMO_MATHS_H

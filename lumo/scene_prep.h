#ifndef LUMO_SCENE_PREP_H
#define LUMO_SCENE_PREP_H

// Helpers of the scene preparation (local frames, texture-UV islands,
// repeated meshes); the steps themselves are members of lumo::Mesh and
// lumo::Scene.

#include <vector>

#include "lumo/scene.h"
#include "util/types.h"

namespace lumo {

struct Double3 {
  double x, y, z;
};

// Orthonormal axes of a triangle, in double precision: y is the normal, z
// the direction of the first edge p0 -> p1, x = y cross z.
struct TriangleFrame {
  TriangleFrame(const vlt::float3 &p0, const vlt::float3 &p1, const vlt::float3 &p2);
  Double3 x, y, z;
};

// The non-degenerate triangle of largest area, the earliest among areas
// within 0.0001 of each other; null when there is none.
const Triangle *LargestTriangle(const std::vector<Triangle> &triangles);

// Centre of the axis-aligned box of the points, per axis (min + max) * 0.5.
vlt::float3 BoxCenter(const std::vector<vlt::float3> &points);

}  // namespace lumo

#endif  // LUMO_SCENE_PREP_H

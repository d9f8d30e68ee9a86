/*
 * Finds rotated spaces for curve segments and measures boxes in them. range_space() picks a
 * rotation for a set of references, range_bounds() and range_valid() go through reference_bounds()
 * to box each reference in it, and node_transform() joins the final box and the rotation into one
 * matrix. The public overloads for the two range types forward to private versions that take a
 * start and a size.
 */
#include "bvh/unaligned.h"

#include <cmath>

#include "bvh/binning.h"

namespace vlt {

namespace {

// The vector must be non-zero, because its length is divided by without a test.
float3 normalized(float3 v) { return v * (1.0f / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z)); }

}  // namespace

// Both candidates are perpendicular to n. One vanishes when n lies along x, the other when it lies
// along y, so the longer one is used. For n = (0, 0, 1) the lengths tie, a1 = (1, 0, 0) wins and
// the result is the identity.
Transform AlignedSpaceHelper::frame_of_axis(float3 n) {
  const float3 a0 = make_float3(0.0f, -n.z, n.y);
  const float3 a1 = make_float3(n.z, 0.0f, -n.x);
  const float3 dx = len_squared(a0) > len_squared(a1) ? normalized(a0) : normalized(a1);
  const float3 dy = normalized(cross(n, dx));
  Transform t;
  t.x = make_float4(dx.x, dx.y, dx.z, 0.0f);
  t.y = make_float4(dy.x, dy.y, dy.z, 0.0f);
  t.z = make_float4(n.x, n.y, n.z, 0.0f);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

bool AlignedSpaceHelper::reference_space(const BVHReference &ref, Transform *space) const {
  if (ref.prim_type() & PRIMITIVE_CURVE) {
    const BVHMeshView *mesh = (*objects_)[ref.prim_object()].mesh;
    // The bits of the type above the low 16 hold the segment number within the curve: first key 10
    // and segment 2 give keys 12 and 13.
    const int k = mesh->curve_first_key[ref.prim_index()] + (ref.prim_type() >> 16);
    const float3 d = mesh->curve_keys[k + 1] - mesh->curve_keys[k];
    const float length = std::sqrt(d.y * d.y + d.x * d.x + d.z * d.z);
    // Coincident keys have no direction, and dividing by their distance would spoil the frame.
    if (length > 1e-6f) {
      *space = frame_of_axis(d * (1.0f / length));
      return true;
    }
  }
  *space = transform_identity();
  return false;
}

Transform AlignedSpaceHelper::range_space(int start, int size, const BVHReference *refs) const {
  // The first reference with a usable frame decides for the whole range, so the result depends on
  // their order; an empty range gets the identity.
  for (int i = 0; i < size; i++) {
    Transform space;
    if (reference_space(refs[start + i], &space)) {
      return space;
    }
  }
  return transform_identity();
}

Transform AlignedSpaceHelper::range_space(const BVHRange &range, const BVHReference *refs) const {
  return range_space(range.start(), range.size(), refs);
}

Transform AlignedSpaceHelper::range_space(const BVHObjectBinning &range,
                                          const BVHReference *refs) const {
  return range_space(range.start(), range.size(), refs);
}

BoundBox AlignedSpaceHelper::reference_bounds(const BVHReference &ref, const Transform &space) const {
  if (ref.prim_type() & PRIMITIVE_CURVE) {
    const BVHMeshView *mesh = (*objects_)[ref.prim_object()].mesh;
    BoundBox bounds;
    // Curves are bounded from their keys in the target space, since rotating their finished box
    // would give a looser fit.
    mesh->grow_curve_segment_bounds(mesh->curve_keys, size_t(ref.prim_index()), ref.prim_type() >> 16,
                                    bounds, &space);
    return bounds;
  }
  return ref.bounds().transformed(space);
}

BoundBox AlignedSpaceHelper::range_bounds(int start, int size, const BVHReference *refs,
                                          const Transform &space, BoundBox *centroid) const {
  BoundBox bounds;
  if (centroid) {
    *centroid = BoundBox();
  }
  for (int i = 0; i < size; i++) {
    const BoundBox b = reference_bounds(refs[start + i], space);
    bounds.grow(b.min);
    bounds.grow(b.max);
    if (centroid) {
      // The sum of the corners is twice the centre: a box from 1 to 3 contributes 4.
      centroid->grow(b.min + b.max);
    }
  }
  return bounds;
}

BoundBox AlignedSpaceHelper::range_bounds(const BVHRange &range, const BVHReference *refs,
                                          const Transform &space, BoundBox *centroid) const {
  return range_bounds(range.start(), range.size(), refs, space, centroid);
}

BoundBox AlignedSpaceHelper::range_bounds(const BVHObjectBinning &range, const BVHReference *refs,
                                          const Transform &space, BoundBox *centroid) const {
  return range_bounds(range.start(), range.size(), refs, space, centroid);
}

bool AlignedSpaceHelper::range_valid(const BVHRange &range, const BVHReference *refs,
                                     const Transform &space) const {
  for (int i = range.start(); i < range.end(); i++) {
    if (!reference_bounds(refs[i], space).valid()) {
      return false;
    }
  }
  return true;
}

Transform AlignedSpaceHelper::node_transform(const BoundBox &bounds, const Transform &space) {
  Transform s = space;
  // The shift must come before the scaling below, which multiplies w too. With x from 2 to 6, a
  // point at 4 maps to (4 - 2) / 4 = 0.5.
  s.x.w -= bounds.min.x;
  s.y.w -= bounds.min.y;
  s.z.w -= bounds.min.z;
  float3 e = bounds.max - bounds.min;
  for (int a = 0; a < 3; a++) {
    // The negated test also raises NaN.
    if (!(e[a] >= 1e-18f)) {
      // A flat box would otherwise give an infinite reciprocal.
      e[a] = 1e-18f;
    }
  }
  const float ix = 1.0f / e.x, iy = 1.0f / e.y, iz = 1.0f / e.z;
  Transform result;
  result.x = s.x * ix;
  result.y = s.y * iy;
  result.z = s.z * iz;
  result.w = s.w;
  return result;
}

}  // namespace vlt

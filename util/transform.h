#ifndef UTIL_TRANSFORM_H
#define UTIL_TRANSFORM_H

// 4x4 float transforms, their robust inverse and decomposition for motion
// interpolation. The records are plain so the kernel can read them as they
// are laid out here.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "util/math.h"
#include "util/types.h"
#include "util/vector.h"

namespace vlt {

// Rows x, y, z, w. A point p maps to (x.(p,1), y.(p,1), z.(p,1)); the
// translation sits in the w lanes of rows x, y, z.
struct Transform {
  float4 x, y, z, w;
};

// x: rotation quaternion (w is the scalar part). y: translation in x, y, z
// and S00 in w. z: (S01, S02, S10, S11). w: (S12, S20, S21, S22), with S the
// scale/shear matrix.
struct DecomposedTransform {
  float4 x, y, z, w;
};

struct MotionTransform {
  Transform pre, mid, post;
};

// The mid transform decomposed, then rotation and translation of pre and of
// post. Both translations carry mid's S00 in w: pre and post share mid's
// scale/shear.
struct DecomposedMotionTransform {
  DecomposedTransform mid;
  float4 pre_x, pre_y;
  float4 post_x, post_y;
};

// The same record under the name the scene's objects use.
using DecomposedMotion = DecomposedMotionTransform;

static_assert(sizeof(Transform) == 64, "Transform layout");
static_assert(sizeof(DecomposedTransform) == 64, "DecomposedTransform layout");
static_assert(sizeof(MotionTransform) == 192, "MotionTransform layout");
static_assert(sizeof(DecomposedMotionTransform) == 128, "DecomposedMotionTransform layout");
static_assert(offsetof(DecomposedMotionTransform, pre_x) == 64, "DecomposedMotionTransform layout");
static_assert(offsetof(DecomposedMotionTransform, post_x) == 96, "DecomposedMotionTransform layout");

inline Transform make_transform(float a, float b, float c, float d, float e, float f, float g, float h,
                                float i, float j, float k, float l, float m, float n, float o, float p) {
  Transform t;
  t.x = make_float4(a, b, c, d);
  t.y = make_float4(e, f, g, h);
  t.z = make_float4(i, j, k, l);
  t.w = make_float4(m, n, o, p);
  return t;
}

inline Transform transform_identity() {
  return make_transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

// All zero: a motion transform that was not given.
inline Transform transform_zero() { return make_transform(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }

// Bit for bit: -0 differs from 0 and a NaN entry equals the same NaN.
inline bool operator==(const Transform &a, const Transform &b) {
  return std::memcmp(&a, &b, sizeof(Transform)) == 0;
}
inline bool operator!=(const Transform &a, const Transform &b) { return !(a == b); }

// Only pre and post take part; mid is not compared.
inline bool operator==(const MotionTransform &a, const MotionTransform &b) {
  return a.pre == b.pre && a.post == b.post;
}
inline bool operator!=(const MotionTransform &a, const MotionTransform &b) { return !(a == b); }

inline Transform transform_translate(float x, float y, float z) {
  return make_transform(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1);
}
inline Transform transform_translate(float3 t) { return transform_translate(t.x, t.y, t.z); }

inline Transform transform_scale(float x, float y, float z) {
  return make_transform(x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1);
}
inline Transform transform_scale(float3 s) { return transform_scale(s.x, s.y, s.z); }

inline Transform transform_transpose(const Transform &t) {
  return make_transform(t.x.x, t.y.x, t.z.x, t.w.x, t.x.y, t.y.y, t.z.y, t.w.y, t.x.z, t.y.z, t.z.z,
                        t.w.z, t.x.w, t.y.w, t.z.w, t.w.w);
}

inline float3 transform_get_column(const Transform &t, int c) {
  return make_float3(t.x[c], t.y[c], t.z[c]);
}

// Ordinary matrix product: b is applied first.
Transform operator*(const Transform &a, const Transform &b);

// Affine point and direction mapping (row w is not read).
inline float3 transform_point(const Transform &t, float3 p) {
  return make_float3(t.x.x * p.x + t.x.y * p.y + t.x.z * p.z + t.x.w,
                     t.y.x * p.x + t.y.y * p.y + t.y.z * p.z + t.y.w,
                     t.z.x * p.x + t.z.y * p.y + t.z.z * p.z + t.z.w);
}
inline float3 transform_direction(const Transform &t, float3 d) {
  return make_float3(t.x.x * d.x + t.x.y * d.y + t.x.z * d.z, t.y.x * d.x + t.y.y * d.y + t.y.z * d.z,
                     t.z.x * d.x + t.z.y * d.y + t.z.z * d.z);
}

// The full 4x4 map of (p, 1) followed by the division by w (through its
// reciprocal); the zero vector when w is exactly 0.
inline float3 transform_perspective(const Transform &t, float3 p) {
  const float4 b = make_float4(p.x, p.y, p.z, 1.0f);
  const float3 c = make_float3(dot(t.x, b), dot(t.y, b), dot(t.z, b));
  const float w = dot(t.w, b);
  return w != 0.0f ? c / w : make_float3(0.0f);
}

// True when every row and column of the 3x3 part has (within 1e-6) the
// squared length of row x, which then goes into scale.
bool transform_uniform_scale(const Transform &t, float &scale);

// Rotation by angle (radians) about axis, which need not be unit length.
Transform transform_rotate(float angle, float3 axis);

// Gauss-Jordan elimination with partial pivoting on 4x4 working matrices,
// changed in place. On success R holds M^-1 applied to R's starting value;
// fails on a zero (or NaN) pivot.
bool transform_gauss_jordan(float R[4][4], float M[4][4]);

// Never fails: a singular matrix is nudged by 1e-8 on the first three
// diagonal entries and eliminated again; if that fails too the result is the
// identity.
Transform transform_inverse(const Transform &t);

// Determinant of the upper 3x3 part is negative.
bool transform_negative_scale(const Transform &t);

// Quaternion (x, y, z, w = scalar) of the rotation in the upper 3x3 part.
float4 transform_to_quat(const Transform &t);

// Maps the rectangle [left, right] x [bottom, top] onto [0, 1]^2.
Transform transform_from_viewplane(float left, float right, float bottom, float top);

void transform_decompose(DecomposedTransform *decomp, const Transform *tfm);
void transform_motion_decompose(DecomposedMotionTransform *decomp, const MotionTransform *motion,
                                const Transform *mid);

// Tabulates the running sum of |function| over count (at least 2) samples
// spread evenly from `from` to `to`, both ends included, into count + 1
// entries normalised so that the last is 1.
void cdf_evaluate(int count, float from, float to, const std::function<float(float)> &function,
                  vector<float> &cdf);

// Inverts a non-decreasing table `cdf` (at least two entries) sampled over
// [from, to] into `resolution` entries of inv_cdf. The symmetric form builds
// a table mirrored about its middle entry.
void cdf_invert(int resolution, float from, float to, const vector<float> &cdf, bool make_symmetric,
                vector<float> &inv_cdf);

}  // namespace vlt

#endif  // UTIL_TRANSFORM_H

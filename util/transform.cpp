#include "util/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <glog/logging.h>

namespace vlt {

namespace {

void to_matrix(const Transform &t, float m[4][4]) { std::memcpy(m, &t, sizeof(float) * 16); }

Transform from_matrix(const float m[4][4]) {
  Transform t;
  std::memcpy(&t, m, sizeof(float) * 16);
  return t;
}

float4 negate(float4 a) { return make_float4(-a.x, -a.y, -a.z, -a.w); }

float dot4(float4 a, float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// A usable pivot is neither zero nor NaN.
bool is_pivot(float v) { return std::fabs(v) > 0.0f; }

}  // namespace

Transform operator*(const Transform &a, const Transform &b) {
  float A[4][4], B[4][4], C[4][4];
  to_matrix(a, A);
  to_matrix(b, B);
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      C[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j] + A[i][2] * B[2][j] + A[i][3] * B[3][j];
    }
  }
  return from_matrix(C);
}

bool transform_gauss_jordan(float R[4][4], float M[4][4]) {
  for (int i = 0; i < 4; i++) {
    // Largest magnitude wins, the first row on ties; NaN never wins.
    int pivot = -1;
    float pivot_size = 0.0f;
    for (int j = i; j < 4; j++) {
      const float size = std::fabs(M[j][i]);
      if (size > pivot_size) {
        pivot_size = size;
        pivot = j;
      }
    }
    if (pivot < 0) {
      return false;
    }
    if (pivot != i) {
      for (int k = 0; k < 4; k++) {
        std::swap(M[i][k], M[pivot][k]);
        std::swap(R[i][k], R[pivot][k]);
      }
    }
    for (int j = i + 1; j < 4; j++) {
      const float f = M[j][i] / M[i][i];
      for (int k = 0; k < 4; k++) {
        M[j][k] -= f * M[i][k];
        R[j][k] -= f * R[i][k];
      }
    }
  }

  for (int i = 3; i >= 0; i--) {
    if (!is_pivot(M[i][i])) {
      return false;
    }
    const float f = 1.0f / M[i][i];
    for (int k = 0; k < 4; k++) {
      M[i][k] *= f;
      R[i][k] *= f;
    }
    for (int j = 0; j < i; j++) {
      const float g = M[j][i];
      for (int k = 0; k < 4; k++) {
        M[j][k] -= g * M[i][k];
        R[j][k] -= g * R[i][k];
      }
    }
  }
  return true;
}

Transform transform_inverse(const Transform &t) {
  float M[4][4], R[4][4];
  to_matrix(t, M);
  to_matrix(transform_identity(), R);

  if (!transform_gauss_jordan(R, M)) {
    // The row operations done so far keep R = E and M = E t, so nudging M
    // here inverts t plus a tiny diagonal.
    M[0][0] += 1e-8f;
    M[1][1] += 1e-8f;
    M[2][2] += 1e-8f;
    if (!transform_gauss_jordan(R, M)) {
      return transform_identity();
    }
  }
  return from_matrix(R);
}

bool transform_negative_scale(const Transform &t) {
  const float3 c0 = transform_get_column(t, 0);
  const float3 c1 = transform_get_column(t, 1);
  const float3 c2 = transform_get_column(t, 2);
  const float3 c = make_float3(c0.y * c1.z - c0.z * c1.y, c0.z * c1.x - c0.x * c1.z,
                               c0.x * c1.y - c0.y * c1.x);
  return c.x * c2.x + c.y * c2.y + c.z * c2.z < 0.0f;
}

float4 transform_to_quat(const Transform &t) {
  float m[4][4];
  to_matrix(t, m);
  const float trace = m[0][0] + m[1][1] + m[2][2];
  float4 q;

  if (trace > 0.0f) {
    const double s = std::sqrt(double(trace) + 1.0);
    const double k = 0.5 / s;
    q.w = float(s * 0.5);
    q.x = float(double(m[2][1] - m[1][2]) * k);
    q.y = float(double(m[0][2] - m[2][0]) * k);
    q.z = float(double(m[1][0] - m[0][1]) * k);
  }
  else {
    int i = (m[1][1] > m[0][0]) ? 1 : 0;
    if (m[2][2] > m[i][i]) {
      i = 2;
    }
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    double s = std::sqrt(double(m[i][i] - (m[j][j] + m[k][k])) + 1.0);
    float v[3];
    v[i] = float(s * 0.5);
    if (s != 0.0) {
      s = 0.5 / s;
    }
    q.w = float(double(m[k][j] - m[j][k]) * s);
    v[j] = float(double(m[j][i] + m[i][j]) * s);
    v[k] = float(double(m[k][i] + m[i][k]) * s);
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
  }
  return q;
}

Transform transform_from_viewplane(float left, float right, float bottom, float top) {
  // Written out rather than as scale * translate: -left / (right - left)
  // rounds differently from -left * (1 / (right - left)).
  return make_transform(1.0f / (right - left), 0.0f, 0.0f, -left / (right - left),
                        0.0f, 1.0f / (top - bottom), 0.0f, -bottom / (top - bottom),
                        0.0f, 0.0f, 1.0f, 0.0f,
                        0.0f, 0.0f, 0.0f, 1.0f);
}

bool transform_uniform_scale(const Transform &t, float &scale) {
  const float3 x = make_float3(t.x.x, t.x.y, t.x.z);
  const float3 y = make_float3(t.y.x, t.y.y, t.y.z);
  const float3 z = make_float3(t.z.x, t.z.y, t.z.z);
  const float s = len_squared(x);
  const float others[5] = {len_squared(y), len_squared(z), len_squared(transform_get_column(t, 0)),
                           len_squared(transform_get_column(t, 1)),
                           len_squared(transform_get_column(t, 2))};
  for (float o : others) {
    // Written so that a NaN fails the test.
    if (!(std::fabs(s - o) < 1e-6f)) {
      return false;
    }
  }
  scale = s;
  return true;
}

Transform transform_rotate(float angle, float3 axis) {
  axis = normalize(axis);
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  const float t = 1.0f - c;
  const float x = axis.x, y = axis.y, z = axis.z;
  return make_transform(t * x * x + c, t * x * y - s * z, t * x * z + s * y, 0.0f,
                        t * x * y + s * z, t * y * y + c, t * y * z - s * x, 0.0f,
                        t * x * z - s * y, t * y * z + s * x, t * z * z + c, 0.0f,
                        0.0f, 0.0f, 0.0f, 1.0f);
}

void transform_decompose(DecomposedTransform *decomp, const Transform *tfm) {
  decomp->y = make_float4(tfm->x.w, tfm->y.w, tfm->z.w, 0.0f);

  Transform M = *tfm;
  M.x.w = 0.0f;
  M.y.w = 0.0f;
  M.z.w = 0.0f;
  M.w.w = 1.0f;

  // Polar decomposition by averaging with the inverse transpose; converges
  // to the nearest orthogonal matrix.
  Transform R = M;
  float norm;
  int iteration = 0;
  do {
    const Transform Rit = transform_inverse(transform_transpose(R));
    float a[4][4], b[4][4], next[4][4];
    to_matrix(R, a);
    to_matrix(Rit, b);
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
        next[i][j] = (a[i][j] + b[i][j]) * 0.5f;
      }
    }
    norm = 0.0f;
    for (int i = 0; i < 3; i++) {
      const float n = std::fabs(a[i][0] - next[i][0]) + std::fabs(a[i][1] - next[i][1]) +
                      std::fabs(a[i][2] - next[i][2]);
      norm = std::fmax(norm, n);
    }
    R = from_matrix(next);
    iteration++;
  } while (iteration < 100 && norm > 1e-4f);

  // Keep the rotation proper; a mirror goes into the scale/shear part.
  if (transform_negative_scale(R)) {
    R = R * transform_scale(-1.0f, -1.0f, -1.0f);
  }

  decomp->x = transform_to_quat(R);

  const Transform S = transform_inverse(R) * M;
  decomp->y.w = S.x.x;
  decomp->z = make_float4(S.x.y, S.x.z, S.y.x, S.y.y);
  decomp->w = make_float4(S.y.z, S.z.x, S.z.y, S.z.z);
}

void transform_motion_decompose(DecomposedMotionTransform *decomp, const MotionTransform *motion,
                                const Transform *mid) {
  DecomposedTransform pre, post;
  transform_decompose(&pre, &motion->pre);
  transform_decompose(&decomp->mid, mid);
  transform_decompose(&post, &motion->post);

  // Interpolate along the shorter arc.
  if (dot4(post.x, decomp->mid.x) < 0.0f) {
    decomp->mid.x = negate(decomp->mid.x);
  }
  if (dot4(pre.x, decomp->mid.x) < 0.0f) {
    pre.x = negate(pre.x);
  }

  pre.y.w = decomp->mid.y.w;
  post.y.w = decomp->mid.y.w;

  decomp->pre_x = pre.x;
  decomp->pre_y = pre.y;
  decomp->post_x = post.x;
  decomp->post_y = post.y;
}

namespace {

// Fraction from cdf[idx], the first entry above x, towards cdf[idx + 1].
// A flat stretch (equal entries) has no slope to follow and gives 0. The
// fraction is kept in [-1, 0] so the result stays between idx - 1 and idx,
// the entries that bracket x, even where the table's steps shrink quickly.
float cdf_fraction(const vector<float> &cdf, int idx, float x) {
  const float step = cdf[idx + 1] - cdf[idx];
  if (!(step > 0.0f)) {
    return 0.0f;
  }
  const float t = (x - cdf[idx]) / step;
  return std::max(t, -1.0f);
}

int cdf_index(const vector<float> &cdf, float x) {
  return int(std::upper_bound(cdf.begin(), cdf.end(), x) - cdf.begin());
}

}  // namespace

void cdf_evaluate(int count, float from, float to, const std::function<float(float)> &function,
                  vector<float> &cdf) {
  // One sample has no spacing to divide by.
  CHECK_GE(count, 2);
  cdf.resize(size_t(count) + 1);
  cdf[0] = 0.0f;
  for (int i = 0; i < count; i++) {
    const float x = from + float(i) * (to - from) / float(count - 1);
    cdf[i + 1] = cdf[i] + std::fabs(function(x));
  }
  const float total = cdf[count];
  for (int i = 0; i <= count; i++) {
    cdf[i] /= total;
  }
}

void cdf_invert(int resolution, float from, float to, const vector<float> &cdf, bool make_symmetric,
                vector<float> &inv_cdf) {
  inv_cdf.resize(size_t(std::max(resolution, 0)));
  if (resolution <= 0) {
    return;
  }
  const int size = int(cdf.size());

  if (make_symmetric) {
    // Resolutions 1 and 2 have no half to divide by: their single middle
    // sample sits at x = 0.
    const int half = (resolution - 1) / 2;
    const float span = float(std::max(resolution - 1, 1));
    for (int i = 0; i <= half; i++) {
      const float x = half > 0 ? float(i) / float(half) : 0.0f;
      int idx = cdf_index(cdf, x);
      float t;
      if (idx < size - 1) {
        t = cdf_fraction(cdf, idx, x);
      }
      else {
        idx = size - 1;
        t = 0.0f;
      }
      const float y = (float(idx) + t) / span * 2.0f * (to - from);
      inv_cdf[half + i] = 0.5f * (1.0f + y);
      inv_cdf[half - i] = 0.5f * (1.0f - y);
    }
    // An even resolution leaves the last entry outside the mirrored range;
    // it repeats its neighbour rather than holding garbage.
    if (resolution % 2 == 0) {
      inv_cdf[resolution - 1] = inv_cdf[resolution - 2];
    }
  }
  else {
    for (int i = 0; i < resolution; i++) {
      const float x = from + float(i) * (to - from) / float(resolution);
      int idx = cdf_index(cdf, x);
      float t;
      if (idx < size - 1) {
        t = cdf_fraction(cdf, idx, x);
      }
      else {
        idx = resolution;
        t = 0.0f;
      }
      inv_cdf[i] = (float(idx) + t) / float(resolution);
    }
  }
}

}  // namespace vlt

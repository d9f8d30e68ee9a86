#ifndef UTIL_MATH_H
#define UTIL_MATH_H

// Host-side arithmetic on the renderer's vector types. The kernel has its
// own C-style helpers with fixed operation order; this header is for
// application and renderer host code only.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/types.h"

namespace vlt {

constexpr float kPi = 3.14159265358979323846f;

// Scalar min, max and clamp. The forms are fixed because they decide what a
// NaN gives: max(NaN, b) = b, max(a, NaN) = NaN, min(NaN, b) = NaN,
// min(a, NaN) = a, clamp(NaN, lo, hi) = lo.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline float max(float a, float b) { return a > b ? a : b; }
inline float min(float a, float b) { return a >= b ? b : a; }
inline int clamp(int v, int lo, int hi) { return min(max(v, lo), hi); }
inline float clamp(float v, float lo, float hi) { return min(max(v, lo), hi); }

inline float lerp(float a, float b, float t) { return a + (b - a) * t; }

// Stays in [0, b) for a negative a, unlike %.
inline int modulo(int a, int b) { return (b + a % b) % b; }

// a rounded up to a multiple of b.
inline size_t round_up(size_t a, size_t b) { return b * ((a + b - 1) / b); }

inline int float_as_int(float f) {
  int i;
  std::memcpy(&i, &f, sizeof(i));
  return i;
}
inline float int_as_float(int i) {
  float f;
  std::memcpy(&f, &i, sizeof(f));
  return f;
}
inline uint float_as_uint(float f) {
  uint u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}
inline float uint_as_float(uint u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

inline float2 operator+(float2 a, float2 b) { return {a.x + b.x, a.y + b.y}; }
inline float2 operator-(float2 a, float2 b) { return {a.x - b.x, a.y - b.y}; }
inline float2 operator*(float2 a, float2 b) { return {a.x * b.x, a.y * b.y}; }
inline float2 operator*(float2 a, float s) { return {a.x * s, a.y * s}; }
inline float2 operator*(float s, float2 a) { return {a.x * s, a.y * s}; }
// Division by a scalar multiplies by its reciprocal, as the kernel does.
inline float2 operator/(float2 a, float s) { return a * (1.0f / s); }
inline float2 operator-(float2 a) { return {-a.x, -a.y}; }
inline float2 &operator+=(float2 &a, float2 b) { return a = a + b; }
inline float2 &operator-=(float2 &a, float2 b) { return a = a - b; }
inline float2 &operator*=(float2 &a, float s) { return a = a * s; }
inline bool operator==(float2 a, float2 b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(float2 a, float2 b) { return !(a == b); }
inline float dot(float2 a, float2 b) { return a.x * b.x + a.y * b.y; }
inline float cross(float2 a, float2 b) { return a.x * b.y - a.y * b.x; }
inline float len(float2 a) { return std::sqrt(dot(a, a)); }
inline float2 min(float2 a, float2 b) { return {std::fmin(a.x, b.x), std::fmin(a.y, b.y)}; }
inline float2 max(float2 a, float2 b) { return {std::fmax(a.x, b.x), std::fmax(a.y, b.y)}; }

inline float3 operator+(float3 a, float3 b) { return make_float3(a.x + b.x, a.y + b.y, a.z + b.z); }
inline float3 operator-(float3 a, float3 b) { return make_float3(a.x - b.x, a.y - b.y, a.z - b.z); }
inline float3 operator*(float3 a, float3 b) { return make_float3(a.x * b.x, a.y * b.y, a.z * b.z); }
inline float3 operator/(float3 a, float3 b) { return make_float3(a.x / b.x, a.y / b.y, a.z / b.z); }
inline float3 operator*(float3 a, float s) { return make_float3(a.x * s, a.y * s, a.z * s); }
inline float3 operator*(float s, float3 a) { return make_float3(a.x * s, a.y * s, a.z * s); }
inline float3 operator/(float3 a, float s) { return a * (1.0f / s); }
inline float3 operator-(float3 a) { return make_float3(-a.x, -a.y, -a.z); }
inline float3 &operator+=(float3 &a, float3 b) { return a = a + b; }
inline float3 &operator-=(float3 &a, float3 b) { return a = a - b; }
inline float3 &operator*=(float3 &a, float3 b) { return a = a * b; }
inline float3 &operator*=(float3 &a, float s) { return a = a * s; }
inline float3 &operator/=(float3 &a, float s) { return a = a / s; }
inline bool operator==(float3 a, float3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline bool operator!=(float3 a, float3 b) { return !(a == b); }
inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 cross(float3 a, float3 b) {
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline float len(float3 a) { return std::sqrt(dot(a, a)); }
inline float len_squared(float3 a) { return dot(a, a); }
inline float3 normalize(float3 a) { return a * (1.0f / len(a)); }
inline float3 min(float3 a, float3 b) {
  return make_float3(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z));
}
inline float3 max(float3 a, float3 b) {
  return make_float3(std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z));
}
inline float3 fabs(float3 a) { return make_float3(std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)); }
// A zero vector has no direction and comes back unchanged.
inline float3 safe_normalize(float3 a) {
  const float t = len(a);
  return t != 0.0f ? a * (1.0f / t) : a;
}
inline float reduce_add(float3 a) { return a.x + a.y + a.z; }
inline float average(float3 a) { return reduce_add(a) * (1.0f / 3.0f); }
inline float3 lerp(float3 a, float3 b, float t) { return a + (b - a) * t; }
inline float4 float3_to_float4(float3 a) { return make_float4(a.x, a.y, a.z, 1.0f); }

inline float4 operator+(float4 a, float4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
inline float4 operator-(float4 a, float4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
inline float4 operator*(float4 a, float4 b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
inline float4 operator*(float4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline float4 operator*(float s, float4 a) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline float4 operator/(float4 a, float s) { return a * (1.0f / s); }
inline float4 &operator+=(float4 &a, float4 b) { return a = a + b; }
inline float4 &operator*=(float4 &a, float s) { return a = a * s; }
inline bool operator==(float4 a, float4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
inline bool operator!=(float4 a, float4 b) { return !(a == b); }
inline float dot(float4 a, float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

inline float4 lerp(float4 a, float4 b, float t) { return a + (b - a) * t; }

// Lane comparisons give 1 or 0 per lane. Less-than is "not greater or
// equal", so a NaN lane compares as less.
inline int4 operator<(float4 a, float4 b) {
  return make_int4(!(a.x >= b.x), !(a.y >= b.y), !(a.z >= b.z), !(a.w >= b.w));
}
inline int4 operator>=(float4 a, float4 b) {
  return make_int4(a.x >= b.x, a.y >= b.y, a.z >= b.z, a.w >= b.w);
}

// Truncates toward zero. NaN and values outside the int range give
// INT_MIN, as the SSE conversion does, instead of undefined behaviour.
inline int float_to_int_truncated(float f) {
  return (f >= -2147483648.0f && f < 2147483648.0f) ? static_cast<int>(f) : INT32_MIN;
}
// Truncates toward zero and saturates at the int range; NaN gives INT32_MIN.
// For indices computed from a scale that may be 1/0 (0 x inf is NaN).
inline int float_to_int_saturated(float f) {
  if (f >= 2147483648.0f) {
    return INT32_MAX;
  }
  return f >= -2147483648.0f ? static_cast<int>(f) : INT32_MIN;
}
inline int4 make_int4(float4 a) {
  return make_int4(float_to_int_truncated(a.x), float_to_int_truncated(a.y),
                   float_to_int_truncated(a.z), float_to_int_truncated(a.w));
}
inline float4 make_float4(int4 a) { return make_float4(float(a.x), float(a.y), float(a.z), float(a.w)); }

inline bool operator==(int2 a, int2 b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(int2 a, int2 b) { return !(a == b); }

inline int4 operator+(int4 a, int4 b) { return make_int4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w); }
// Arithmetic shift: the sign bit is copied in.
inline int4 operator>>(int4 a, int n) { return make_int4(a.x >> n, a.y >> n, a.z >> n, a.w >> n); }
inline bool operator==(int4 a, int4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
inline bool operator!=(int4 a, int4 b) { return !(a == b); }
inline int4 min(int4 a, int4 b) { return make_int4(min(a.x, b.x), min(a.y, b.y), min(a.z, b.z), min(a.w, b.w)); }
inline int4 max(int4 a, int4 b) { return make_int4(max(a.x, b.x), max(a.y, b.y), max(a.z, b.z), max(a.w, b.w)); }
inline int4 clamp(int4 a, int4 lo, int4 hi) { return min(max(a, lo), hi); }
// Per lane: mask != 0 ? a : b.
inline int4 select(int4 mask, int4 a, int4 b) {
  return make_int4(mask.x ? a.x : b.x, mask.y ? a.y : b.y, mask.z ? a.z : b.z, mask.w ? a.w : b.w);
}
inline float4 select(int4 mask, float4 a, float4 b) {
  return make_float4(mask.x ? a.x : b.x, mask.y ? a.y : b.y, mask.z ? a.z : b.z, mask.w ? a.w : b.w);
}

// Half the length of the cross product of two edges.
inline float triangle_area(float3 a, float3 b, float3 c) { return 0.5f * len(cross(b - a, c - a)); }

}  // namespace vlt

#endif  // UTIL_MATH_H

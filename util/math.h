#ifndef UTIL_MATH_H
#define UTIL_MATH_H

// Host-side arithmetic on the renderer's vector types. The kernel has its
// own C-style helpers with fixed operation order; this header is for
// application and renderer host code only.

#include <cmath>

#include "util/types.h"

namespace vlt {

constexpr float kPi = 3.14159265358979323846f;

inline float2 operator+(float2 a, float2 b) { return {a.x + b.x, a.y + b.y}; }
inline float2 operator-(float2 a, float2 b) { return {a.x - b.x, a.y - b.y}; }
inline float2 operator*(float2 a, float2 b) { return {a.x * b.x, a.y * b.y}; }
inline float2 operator*(float2 a, float s) { return {a.x * s, a.y * s}; }
inline float2 operator*(float s, float2 a) { return {a.x * s, a.y * s}; }
inline float2 operator/(float2 a, float s) { return {a.x / s, a.y / s}; }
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
inline float3 operator/(float3 a, float s) { return make_float3(a.x / s, a.y / s, a.z / s); }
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

inline float4 operator+(float4 a, float4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
inline float4 operator-(float4 a, float4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
inline float4 operator*(float4 a, float4 b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
inline float4 operator*(float4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline float4 operator*(float s, float4 a) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
inline float4 operator/(float4 a, float s) { return {a.x / s, a.y / s, a.z / s, a.w / s}; }
inline float4 &operator+=(float4 &a, float4 b) { return a = a + b; }
inline float4 &operator*=(float4 &a, float s) { return a = a * s; }
inline bool operator==(float4 a, float4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
inline bool operator!=(float4 a, float4 b) { return !(a == b); }
inline float dot(float4 a, float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

inline bool operator==(int2 a, int2 b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(int2 a, int2 b) { return !(a == b); }

template <typename T> inline T clamp(T x, T lo, T hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace vlt

#endif  // UTIL_MATH_H

#ifndef UTIL_TYPES_H
#define UTIL_TYPES_H

// The renderer's small vector types. They are plain records so that the CPU
// kernel (compiled inside namespace vlt) and the host share one layout:
// three-lane types occupy four lanes and 16 bytes, like OpenCL's float3.

#include <cstddef>
#include <cstdint>

namespace vlt {

typedef unsigned char uchar;
typedef unsigned short ushort;
typedef unsigned int uint;

struct float2 {
  float x, y;
  float operator[](int i) const { return (&x)[i]; }
  float &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) float3 {
  float x, y, z, w;
  float operator[](int i) const { return (&x)[i]; }
  float &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) float4 {
  float x, y, z, w;
  float operator[](int i) const { return (&x)[i]; }
  float &operator[](int i) { return (&x)[i]; }
};

struct int2 {
  int x, y;
  int operator[](int i) const { return (&x)[i]; }
  int &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) int3 {
  int x, y, z, w;
  int operator[](int i) const { return (&x)[i]; }
  int &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) int4 {
  int x, y, z, w;
  int operator[](int i) const { return (&x)[i]; }
  int &operator[](int i) { return (&x)[i]; }
};

struct uint2 {
  uint x, y;
  uint operator[](int i) const { return (&x)[i]; }
  uint &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) uint3 {
  uint x, y, z, w;
  uint operator[](int i) const { return (&x)[i]; }
  uint &operator[](int i) { return (&x)[i]; }
};

struct alignas(16) uint4 {
  uint x, y, z, w;
  uint operator[](int i) const { return (&x)[i]; }
  uint &operator[](int i) { return (&x)[i]; }
};

struct uchar4 {
  uchar x, y, z, w;
  uchar operator[](int i) const { return (&x)[i]; }
  uchar &operator[](int i) { return (&x)[i]; }
};

// Half floats are stored as their 16 bits; conversion follows the kernel's
// own bit rules, never a compiler half type.
typedef ushort half;

struct half4 {
  half x, y, z, w;
};

static_assert(sizeof(float2) == 8, "float2 layout");
static_assert(sizeof(float3) == 16 && alignof(float3) == 16, "float3 layout");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 layout");
static_assert(sizeof(int2) == 8 && sizeof(int3) == 16 && sizeof(int4) == 16, "int layout");
static_assert(sizeof(uint2) == 8 && sizeof(uint3) == 16 && sizeof(uint4) == 16, "uint layout");
static_assert(sizeof(uchar4) == 4 && sizeof(half4) == 8, "byte layout");

inline float2 make_float2(float x, float y) { return {x, y}; }
inline float3 make_float3(float x, float y, float z) { return {x, y, z, 0.0f}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int3 make_int3(int x, int y, int z) { return {x, y, z, 0}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
inline uint2 make_uint2(uint x, uint y) { return {x, y}; }
inline uint3 make_uint3(uint x, uint y, uint z) { return {x, y, z, 0u}; }
inline uint4 make_uint4(uint x, uint y, uint z, uint w) { return {x, y, z, w}; }
inline uchar4 make_uchar4(uchar x, uchar y, uchar z, uchar w) { return {x, y, z, w}; }
inline half4 make_half4(half x, half y, half z, half w) { return {x, y, z, w}; }

// Splats: every lane the same value (float3's fourth lane still 0).
inline float2 make_float2(float f) { return {f, f}; }
inline float3 make_float3(float f) { return {f, f, f, 0.0f}; }
inline float4 make_float4(float f) { return {f, f, f, f}; }
inline int4 make_int4(int i) { return {i, i, i, i}; }

}  // namespace vlt

#endif  // UTIL_TYPES_H

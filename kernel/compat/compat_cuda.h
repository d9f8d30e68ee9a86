#ifndef KERNEL_COMPAT_COMPAT_CUDA_H
#define KERNEL_COMPAT_COMPAT_CUDA_H

/* CUDA target. CUDA predefines a 12-byte float3 at global scope, so the
 * kernel is compiled inside a namespace (kernel.cu) and these 16-byte types
 * shadow CUDA's there. */

#ifndef __KERNEL_CUDA__
#define __KERNEL_CUDA__
#endif

#define KDEVICE __device__ __inline__
#define KDEVICE_NOINLINE __device__ __noinline__
/* Out of line on OpenCL only (see compat_opencl.h). */
#define KDEVICE_OUTLINE __device__ __inline__
/* The traversal's hot helpers, kept inside their walk loops. */
#define KDEVICE_INLINE __device__ __forceinline__
#define KGLOBAL
#define KCONSTANT
#define KTABLE const
/* Constant data built into the kernel (program-scope arrays). */
#define KCONSTANT_TABLE static __constant__ const
#define KERNEL_ENTRY extern "C" __global__

#ifndef kernel_assert
#define kernel_assert(cond)
#endif

typedef unsigned char uchar;
typedef unsigned short ushort;
typedef unsigned int uint;

struct float2 {
  float x, y;
};
struct __align__(16) float3 {
  float x, y, z, w;
};
struct __align__(16) float4 {
  float x, y, z, w;
};
struct int2 {
  int x, y;
};
struct __align__(16) int3 {
  int x, y, z, w;
};
struct __align__(16) int4 {
  int x, y, z, w;
};
struct uint2 {
  uint x, y;
};
struct __align__(16) uint4 {
  uint x, y, z, w;
};
struct uchar4 {
  uchar x, y, z, w;
};

/* Texture-object reads. CUDA's own vector types live at global scope; the
 * results are copied into this namespace's. */
KDEVICE float4 cuda_texture_2d_float4(unsigned long long object, float x, float y)
{
  ::float4 r = tex2D< ::float4>(object, x, y);
  float4 v = {r.x, r.y, r.z, r.w};
  return v;
}
KDEVICE float4 cuda_texture_3d_float4(unsigned long long object, float x, float y, float z)
{
  ::float4 r = tex3D< ::float4>(object, x, y, z);
  float4 v = {r.x, r.y, r.z, r.w};
  return v;
}
KDEVICE float cuda_texture_2d_float(unsigned long long object, float x, float y)
{
  return tex2D<float>(object, x, y);
}
KDEVICE float cuda_texture_3d_float(unsigned long long object, float x, float y, float z)
{
  return tex3D<float>(object, x, y, z);
}

/* Index of the lowest set bit of a non-zero word. */
KDEVICE int lowest_set_bit(uint x)
{
  return __ffs((int)x) - 1;
}

KDEVICE uint kernel_atomic_inc_uint(uint *p)
{
  return atomicAdd(p, 1u);
}

KDEVICE void kernel_atomic_add_float(float *p, float v)
{
  atomicAdd(p, v);
}

KDEVICE float2 make_float2(float x, float y)
{
  float2 r = {x, y};
  return r;
}
KDEVICE float3 make_float3(float x, float y, float z)
{
  float3 r = {x, y, z, 0.0f};
  return r;
}
KDEVICE float4 make_float4(float x, float y, float z, float w)
{
  float4 r = {x, y, z, w};
  return r;
}
KDEVICE int2 make_int2(int x, int y)
{
  int2 r = {x, y};
  return r;
}
KDEVICE int4 make_int4(int x, int y, int z, int w)
{
  int4 r = {x, y, z, w};
  return r;
}
KDEVICE uint4 make_uint4(uint x, uint y, uint z, uint w)
{
  uint4 r = {x, y, z, w};
  return r;
}
KDEVICE uchar4 make_uchar4(uchar x, uchar y, uchar z, uchar w)
{
  uchar4 r = {x, y, z, w};
  return r;
}

KDEVICE float3 operator+(float3 a, float3 b)
{
  return make_float3(a.x + b.x, a.y + b.y, a.z + b.z);
}
KDEVICE float3 operator-(float3 a, float3 b)
{
  return make_float3(a.x - b.x, a.y - b.y, a.z - b.z);
}
KDEVICE float3 operator*(float3 a, float3 b)
{
  return make_float3(a.x * b.x, a.y * b.y, a.z * b.z);
}
KDEVICE float3 operator*(float3 a, float f)
{
  return make_float3(a.x * f, a.y * f, a.z * f);
}
KDEVICE float4 operator+(float4 a, float4 b)
{
  return make_float4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}
KDEVICE float4 operator-(float4 a, float4 b)
{
  return make_float4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
}
KDEVICE float4 operator*(float4 a, float f)
{
  return make_float4(a.x * f, a.y * f, a.z * f, a.w * f);
}

#define float_as_uint(f) __float_as_uint(f)
#define uint_as_float(u) __uint_as_float(u)
#define lgamma_float(x) lgammaf(x)

#include "compat_common.h"

#endif /* KERNEL_COMPAT_COMPAT_CUDA_H */

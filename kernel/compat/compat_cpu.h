#ifndef KERNEL_COMPAT_COMPAT_CPU_H
#define KERNEL_COMPAT_COMPAT_CPU_H

/* CPU target of the kernel. In C++ the kernel is compiled inside a namespace
 * nested in vlt, so the vector types are the renderer's own and these helpers
 * shadow the host's; the includer brings the C maths library in at global
 * scope first. The plain C form exists for the syntax check of the headers. */

#ifndef __KERNEL_CPU__
#define __KERNEL_CPU__
#endif

#define KDEVICE static inline
#define KDEVICE_NOINLINE static __attribute__((noinline))
#define KGLOBAL
#define KCONSTANT const

#ifndef kernel_assert
#define kernel_assert(cond) ((void)0)
#endif

#ifndef __cplusplus
#include <math.h>

typedef unsigned char uchar;
typedef unsigned short ushort;
typedef unsigned int uint;

typedef struct float2 {
  float x, y;
} float2;
typedef struct float3 {
  float x, y, z, w;
} float3;
typedef struct float4 {
  float x, y, z, w;
} float4;
typedef struct int4 {
  int x, y, z, w;
} int4;
typedef struct uint4 {
  uint x, y, z, w;
} uint4;
#endif

KDEVICE float3 make_float3(float x, float y, float z)
{
  float3 r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.w = 0.0f;
  return r;
}

KDEVICE float4 make_float4(float x, float y, float z, float w)
{
  float4 r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.w = w;
  return r;
}

#endif /* KERNEL_COMPAT_COMPAT_CPU_H */

#ifndef KERNEL_COMPAT_COMPAT_CPU_H
#define KERNEL_COMPAT_COMPAT_CPU_H

/* CPU target of the kernel. In C++ the kernel is compiled inside a namespace
 * nested in vlt, so the vector types are the renderer's own and these helpers
 * shadow the host's; the includer brings the C maths library in at global
 * scope first. Everything here is static: an external inline function would
 * become one weak symbol shared by all instruction-set builds. The plain C
 * form exists for the syntax check of the headers. */

#ifndef __KERNEL_CPU__
#define __KERNEL_CPU__
#endif

#define KDEVICE static inline
/* inline only keeps an unused copy quiet; the attribute keeps it out of line. */
#define KDEVICE_NOINLINE static inline __attribute__((noinline))
/* Out of line on OpenCL only (see compat_opencl.h); here the compiler chooses. */
#define KDEVICE_OUTLINE static inline
/* The traversal's hot helpers, kept inside their walk loops. */
#define KDEVICE_INLINE static inline __attribute__((always_inline))
#define KGLOBAL
#define KCONSTANT const
/* Read-only tables that the scene uploads. */
#define KTABLE const
/* Constant data built into the kernel (program-scope arrays). */
#define KCONSTANT_TABLE static const

/* The kernel's one heap use: the task scratch of the kernel context, which
 * the CPU device releases with free(). The C++ includer brings the C
 * library in at global scope; a test may put its own allocator here. */
#ifndef kernel_scratch_malloc
#define kernel_scratch_malloc(size) malloc(size)
#endif

#ifndef kernel_assert
#define kernel_assert(cond) ((void)0)
#endif

#ifndef __cplusplus
/* lgammaf_r is a glibc extension. */
#ifndef _DEFAULT_SOURCE
#define _DEFAULT_SOURCE
#endif
#include <math.h>
#include <stdbool.h>
#include <stdlib.h>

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
typedef struct int2 {
  int x, y;
} int2;
typedef struct int3 {
  int x, y, z, w;
} int3;
typedef struct int4 {
  int x, y, z, w;
} int4;
typedef struct uint2 {
  uint x, y;
} uint2;
typedef struct uint4 {
  uint x, y, z, w;
} uint4;
typedef struct uchar4 {
  uchar x, y, z, w;
} uchar4;
#endif

KDEVICE float2 make_float2(float x, float y)
{
  float2 r;
  r.x = x;
  r.y = y;
  return r;
}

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

KDEVICE int2 make_int2(int x, int y)
{
  int2 r;
  r.x = x;
  r.y = y;
  return r;
}

KDEVICE int4 make_int4(int x, int y, int z, int w)
{
  int4 r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.w = w;
  return r;
}

KDEVICE uint4 make_uint4(uint x, uint y, uint z, uint w)
{
  uint4 r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.w = w;
  return r;
}

KDEVICE uchar4 make_uchar4(uchar x, uchar y, uchar z, uchar w)
{
  uchar4 r;
  r.x = x;
  r.y = y;
  r.z = z;
  r.w = w;
  return r;
}

KDEVICE uint float_as_uint(float f)
{
  uint u;
  __builtin_memcpy(&u, &f, sizeof(u));
  return u;
}

KDEVICE float uint_as_float(uint u)
{
  float f;
  __builtin_memcpy(&f, &u, sizeof(f));
  return f;
}

/* glibc's lgammaf stores the sign in a global, which threads share. */
KDEVICE float lgamma_float(float x)
{
  int sign;
  return lgammaf_r(x, &sign);
}

#ifdef __cplusplus
/* Vector operators for C++ kernel helpers; kernel files themselves use the
 * named functions, which C targets share. */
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
#endif

/* Index of the lowest set bit of a non-zero word. */
KDEVICE int lowest_set_bit(uint x)
{
  return __builtin_ctz(x);
}

/* Shared counters and sums of the split stages, which the CPU runs one ray
 * after another: plain reads and writes. */
KDEVICE uint kernel_atomic_inc_uint(KGLOBAL uint *p)
{
  return (*p)++;
}

KDEVICE void kernel_atomic_add_float(KGLOBAL float *p, float v)
{
  *p += v;
}

#if defined(__SSE2__) && defined(__GNUC__) && !defined(__clang__) && !defined(KERNEL_NO_INTRINSICS)
/* The node tests' four lanes in one SSE register, through the compiler's
 * vector type and builtins (no system header can be included here, inside
 * the build's namespace). minps and maxps return the second operand when
 * either lane is unordered: exactly a < b ? a : b and a > b ? a : b. */
#define KERNEL_LANES4_NATIVE
typedef float lanes4 __attribute__((__vector_size__(16)));
typedef int lanes4_int __attribute__((__vector_size__(16)));

KDEVICE lanes4 lanes4_from_float4(float4 v)
{
  lanes4 r;
  __builtin_memcpy(&r, &v, 16);
  return r;
}

KDEVICE lanes4 lanes4_splat(float x)
{
  lanes4 r = {x, x, x, x};
  return r;
}

KDEVICE lanes4 lanes4_set(float a, float b, float c, float d)
{
  lanes4 r = {a, b, c, d};
  return r;
}

KDEVICE float lanes4_lane(lanes4 v, int i)
{
  return v[i];
}

KDEVICE lanes4 lanes4_sub(lanes4 a, lanes4 b)
{
  return a - b;
}

KDEVICE lanes4 lanes4_add(lanes4 a, lanes4 b)
{
  return a + b;
}

KDEVICE lanes4 lanes4_mul(lanes4 a, lanes4 b)
{
  return a * b;
}

KDEVICE lanes4 lanes4_div(lanes4 a, lanes4 b)
{
  return a / b;
}

KDEVICE lanes4 lanes4_min(lanes4 a, lanes4 b)
{
  return __builtin_ia32_minps(a, b);
}

KDEVICE lanes4 lanes4_max(lanes4 a, lanes4 b)
{
  return __builtin_ia32_maxps(a, b);
}

KDEVICE int lanes4_le_mask(lanes4 a, lanes4 b)
{
  lanes4_int m = a <= b;
  return __builtin_ia32_movmskps((lanes4)m);
}

KDEVICE void lanes4_store(lanes4 v, float *out)
{
  __builtin_memcpy(out, &v, 16);
}

KDEVICE lanes4 lanes4_swap_halves(lanes4 v)
{
  lanes4_int order = {2, 3, 0, 1};
  return __builtin_shuffle(v, order);
}

/* Bit i set when lane i of a < lane i of b (unordered: clear). */
KDEVICE int lanes4_lt_mask(lanes4 a, lanes4 b)
{
  lanes4_int m = a < b;
  return __builtin_ia32_movmskps((lanes4)m);
}

/* Bit i set when lane i is neither zero nor NaN. */
KDEVICE int lanes4_nonzero_mask(lanes4 a)
{
  lanes4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  lanes4_int m = (a < zero) | (a > zero);
  return __builtin_ia32_movmskps((lanes4)m);
}

/* a with its sign bits exclusive-ored with those of s. */
KDEVICE lanes4 lanes4_xor_sign(lanes4 a, lanes4 s)
{
  lanes4_int sign = {(int)0x80000000u, (int)0x80000000u, (int)0x80000000u, (int)0x80000000u};
  return (lanes4)((lanes4_int)a ^ ((lanes4_int)s & sign));
}

KDEVICE lanes4 lanes4_abs(lanes4 a)
{
  lanes4_int magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  return (lanes4)((lanes4_int)a & magnitude);
}

/* Lane-wise a where the selector's sign bit is set, else b. */
KDEVICE lanes4 lanes4_select_by_sign(lanes4 selector, lanes4 a, lanes4 b)
{
#ifdef __SSE4_1__
  /* blendvps picks by the sign bit alone: one instruction. */
  return __builtin_ia32_blendvps(b, a, selector);
#else
  lanes4_int m = (lanes4_int)selector >> 31;
  return (lanes4)(((lanes4_int)a & m) | ((lanes4_int)b & ~m));
#endif
}

/* Lanes x, y, z of four rows as three values of four lanes (lane i from
 * row i). */
KDEVICE void lanes4_transpose3(lanes4 r0, lanes4 r1, lanes4 r2, lanes4 r3, lanes4 *x, lanes4 *y,
                               lanes4 *z)
{
  lanes4_int lo = {0, 4, 1, 5}, hi = {2, 6, 3, 7};
  lanes4_int first = {0, 1, 4, 5}, second = {2, 3, 6, 7};
  lanes4 t0 = __builtin_shuffle(r0, r1, lo); /* r0.x r1.x r0.y r1.y */
  lanes4 t1 = __builtin_shuffle(r2, r3, lo); /* r2.x r3.x r2.y r3.y */
  lanes4 t2 = __builtin_shuffle(r0, r1, hi); /* r0.z r1.z r0.w r1.w */
  lanes4 t3 = __builtin_shuffle(r2, r3, hi); /* r2.z r3.z r2.w r3.w */
  *x = __builtin_shuffle(t0, t1, first);
  *y = __builtin_shuffle(t0, t1, second);
  *z = __builtin_shuffle(t2, t3, first);
}
#endif

#include "compat_common.h"

#endif /* KERNEL_COMPAT_COMPAT_CPU_H */

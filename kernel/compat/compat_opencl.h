#ifndef KERNEL_COMPAT_COMPAT_OPENCL_H
#define KERNEL_COMPAT_COMPAT_OPENCL_H

/* OpenCL C 1.2 target. The vector types are the built-in ones (float3 has
 * four lanes there too); the C99 maths names map onto the built-ins. */

#ifndef __KERNEL_OPENCL__
#define __KERNEL_OPENCL__
#endif

/* PoCL's kernel compiler costs time for every call path down the call
 * graph, whatever the optimisation level (with -cl-opt-disable nothing is
 * inlined at all): minutes for this kernel. So every function is inlined
 * into its caller except the few large ones that many call sites share,
 * which stay out of line (KDEVICE_OUTLINE) and are compiled once. Static,
 * so that a program keeps only what its entries reach. */
#define KDEVICE static inline __attribute__((always_inline))
#define KDEVICE_NOINLINE static __attribute__((noinline))
#define KDEVICE_OUTLINE static __attribute__((noinline))
/* The traversal's hot helpers, kept inside their walk loops. */
#define KDEVICE_INLINE static inline __attribute__((always_inline))
#define KGLOBAL __global
#define KCONSTANT __constant
#define KTABLE __global const
/* Constant data built into the kernel (program-scope arrays). */
#define KCONSTANT_TABLE __constant
#define KERNEL_ENTRY __kernel

#ifndef kernel_assert
#define kernel_assert(cond)
#endif

#define make_float2(x, y) ((float2)((x), (y)))
#define make_float3(x, y, z) ((float3)((x), (y), (z)))
#define make_float4(x, y, z, w) ((float4)((x), (y), (z), (w)))
#define make_int2(x, y) ((int2)((x), (y)))
#define make_int4(x, y, z, w) ((int4)((x), (y), (z), (w)))
#define make_uint4(x, y, z, w) ((uint4)((x), (y), (z), (w)))
#define make_uchar4(x, y, z, w) ((uchar4)((x), (y), (z), (w)))

/* Index of the lowest set bit of a non-zero word (no ctz before 2.0). */
#define lowest_set_bit(x) ((int)(31u - clz((uint)(x) & (0u - (uint)(x)))))

#define float_as_uint(f) as_uint(f)
#define uint_as_float(u) as_float(u)

#define kernel_atomic_inc_uint(p) atomic_inc((volatile __global uint *)(p))

/* OpenCL 1.2 has no float atomics: a compare-and-swap of the bits. */
KDEVICE void kernel_atomic_add_float(__global float *p, float v)
{
  volatile __global uint *bits = (volatile __global uint *)p;
  uint seen = *bits;
  for (;;) {
    uint expected = seen;
    seen = atomic_cmpxchg(bits, expected, as_uint(as_float(expected) + v));
    if (seen == expected)
      break;
  }
}

#define sqrtf(x) sqrt((float)(x))
#define fabsf(x) fabs((float)(x))
#define floorf(x) floor((float)(x))
#define rintf(x) rint((float)(x))
#define ceilf(x) ceil((float)(x))
#define powf(x, y) pow((float)(x), (float)(y))
#define expf(x) exp((float)(x))
#define logf(x) log((float)(x))
#define sinf(x) sin((float)(x))
#define cosf(x) cos((float)(x))
#define tanf(x) tan((float)(x))
#define asinf(x) asin((float)(x))
#define acosf(x) acos((float)(x))
#define atanf(x) atan((float)(x))
#define atan2f(y, x) atan2((float)(y), (float)(x))
#define fmodf(x, y) fmod((float)(x), (float)(y))
#define truncf(x) trunc((float)(x))
#define copysignf(x, y) copysign((float)(x), (float)(y))
#define lgamma_float(x) lgamma((float)(x))

#include "compat_common.h"

#endif /* KERNEL_COMPAT_COMPAT_OPENCL_H */

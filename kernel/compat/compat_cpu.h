#ifndef KERNEL_COMPAT_COMPAT_CPU_H
#define KERNEL_COMPAT_COMPAT_CPU_H

/* The CPU form of the kernel. As C++ it is compiled inside the renderer's
 * namespace (one nested namespace per instruction-set build), where the
 * vector types are the renderer's own; every helper is static, so each build
 * keeps its own copy and the linker never hands one build's code to another. */

#define KDEVICE static inline
#define KDEVICE_NOINLINE static __attribute__((noinline))

#ifndef __cplusplus
/* A plain C compile (the syntax check of the kernel sources) has no renderer
 * types: the same four-lane record. */
typedef struct float3 {
  float x, y, z, w;
} float3;
#endif

KDEVICE float3 make_float3(float x, float y, float z)
{
  float3 r = {x, y, z, 0.0f};
  return r;
}

#endif /* KERNEL_COMPAT_COMPAT_CPU_H */

#ifndef KERNEL_KERNEL_CONTEXT_H
#define KERNEL_KERNEL_CONTEXT_H

/* How kernel code sees a scene: only through kernel_data(kg) for the
 * constant block and kernel_fetch(kg, __name, i) for element i of a named
 * array. Each target stores them its own way. */

#include "kernel_arrays.h"
#include "kernel_types.h"
#include "kernel_volume_step.h"

/* Slots per image kind times the six kinds (byte4, float4, half4, float,
 * byte, half). */
#define KERNEL_IMAGE_KINDS 6
#define KERNEL_IMAGE_SLOT_COUNT (KERNEL_IMAGE_SLOTS * KERNEL_IMAGE_KINDS)

#if defined(__KERNEL_OPENCL__)

/* Private record of the kernel's buffer arguments. */
typedef struct KernelContext {
  KCONSTANT KernelConstants *data;
#define KERNEL_ARRAY(type, name) KGLOBAL const type *__##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
} KernelContext;

#define kernel_data(kg) (*(kg)->data)
#define kernel_fetch(kg, name, i) ((kg)->name[(i)])
#define kernel_prefetch(kg, name, i) ((void)0)

#elif defined(__KERNEL_CUDA__)

/* Module globals, filled by the device before a launch. */
typedef struct KernelContext {
  int unused;
} KernelContext;

/* C linkage: the device looks the globals up by these exact names, and the
 * kernel is compiled inside a namespace that would otherwise mangle them. */
extern "C" {
__constant__ KernelConstants __data;
#define KERNEL_ARRAY(type, name) __device__ const type *__##name;
KERNEL_ARRAYS
#undef KERNEL_ARRAY
/* Texture objects by image id; 0 marks a free id. The device keeps the ids
 * as 32-bit values. */
__device__ const unsigned int *__bindless_mapping;
}

#define kernel_data(kg) __data
#define kernel_fetch(kg, name, i) (name[(i)])
#define kernel_prefetch(kg, name, i) ((void)0)

#else /* CPU */

/* Plain data: a task copies the whole record. No qualifiers here, since the
 * host includes this header too. */
typedef struct KernelImageSlot {
  void *data;
  int interpolation;
  int extension;
  int width;
  int height;
  int depth;
} KernelImageSlot;

/* One struct per array so that reads are typed; all share the layout of
 * (pointer, element count). */
#define KERNEL_ARRAY(type, name) \
  typedef struct KernelArray_##name { \
    const type *data; \
    int width; \
  } KernelArray_##name;
KERNEL_ARRAYS
#undef KERNEL_ARRAY

/* volume_steps hold volume_max_steps records each; volume_steps_in_use
 * counts the recorded segments alive, at most two. */
typedef struct KernelScratch {
  struct HitRecord *shadow_hits;
  VolumeStepRecord *volume_steps[2];
  int volume_steps_in_use;
} KernelScratch;

typedef struct KernelContext {
  KernelImageSlot images[KERNEL_IMAGE_SLOT_COUNT];
#define KERNEL_ARRAY(type, name) KernelArray_##name __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  KernelConstants constants;
  KernelScratch scratch;
} KernelContext;

#define kernel_data(kg) ((kg)->constants)
#define kernel_fetch(kg, name, i) ((kg)->name.data[(i)])
/* A hint that element i is read soon; only the CPU builds act on it. */
#define kernel_prefetch(kg, name, i) __builtin_prefetch(&(kg)->name.data[(i)])

#endif

#endif /* KERNEL_KERNEL_CONTEXT_H */

#ifndef KERNEL_KERNEL_PATH_H
#define KERNEL_KERNEL_PATH_H

/* Stand-in for the path integrator until it exists: one sample of a pixel
 * writes (x, y, sample + 1, 1) to the combined pass, stored at sample 0 and
 * added after, so the device, tile and session plumbing can be checked
 * against sums known in advance. The integrator replaces this file. */

#include "kernel_context.h"
#include "kernel_math.h"
#include "kernel_passes.h"

KDEVICE void trace_sample(KernelContext *kg, KGLOBAL float *buffer, KGLOBAL uint *rng_state,
                          int sample, int x, int y, int offset, int stride)
{
  int index = offset + x + y * stride;
  KGLOBAL float *pixel = buffer + index * kernel_data(kg).film.pass_stride;
  float4 value = make_float4((float)x, (float)y, (float)(sample + 1), 1.0f);
  (void)rng_state;
  add_pass_float4(pixel, sample, value);
}

/* The branched method has no stand-in of its own. */
KDEVICE void trace_sample_branched(KernelContext *kg, KGLOBAL float *buffer,
                                   KGLOBAL uint *rng_state, int sample, int x, int y, int offset,
                                   int stride)
{
  trace_sample(kg, buffer, rng_state, sample, x, y, offset, stride);
}

#endif /* KERNEL_KERNEL_PATH_H */

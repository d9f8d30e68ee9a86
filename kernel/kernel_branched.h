#ifndef KERNEL_KERNEL_BRANCHED_H
#define KERNEL_KERNEL_BRANCHED_H

/* The branched method, which splits the first hit into samples of every
 * light and closure. Until it is built a branched render runs the path
 * method (the integrator manager says so once in the log). */

#include "kernel_path.h"

KDEVICE void trace_sample_branched(KernelContext *kg, KGLOBAL float *buffer,
                                   KGLOBAL uint *rng_state, int sample, int x, int y, int offset,
                                   int stride)
{
  trace_sample(kg, buffer, rng_state, sample, x, y, offset, stride);
}

#endif /* KERNEL_KERNEL_BRANCHED_H */

// Builds the SSE2 level of the kernel from the shared body.
#define KERNEL_ISA_NAMESPACE kernel_sse2
#define KERNEL_ISA_NAME "sse2"
#include "kernel/cpu/kernel_isa.h"

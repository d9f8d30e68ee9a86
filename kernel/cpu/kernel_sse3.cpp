// Builds the SSE3 level of the kernel from the shared body.
#define KERNEL_ISA_NAMESPACE kernel_sse3
#define KERNEL_ISA_NAME "sse3"
#include "kernel/cpu/kernel_isa.h"

// Builds the SSE4.1 level of the kernel from the shared body.
#define KERNEL_ISA_NAMESPACE kernel_sse41
#define KERNEL_ISA_NAME "sse41"
#include "kernel/cpu/kernel_isa.h"

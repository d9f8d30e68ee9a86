// Builds the AVX level of the kernel from the shared body.
#define KERNEL_ISA_NAMESPACE kernel_avx
#define KERNEL_ISA_NAME "avx"
#include "kernel/cpu/kernel_isa.h"

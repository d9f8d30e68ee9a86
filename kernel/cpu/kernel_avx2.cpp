// Builds the AVX2 level of the kernel from the shared body.
#define KERNEL_ISA_NAMESPACE kernel_avx2
#define KERNEL_ISA_NAME "avx2"
#include "kernel/cpu/kernel_isa.h"

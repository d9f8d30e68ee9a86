/* A module image for the stand-in: an ELF object with the symbols a built
 * cubin holds (the six entries, the constant block, the named arrays and the
 * bindless table), compiled by the host compiler. */

#include "kernel/kernel_arrays.h"

char __data[1408];
#define KERNEL_ARRAY(type, name) void *__##name;
KERNEL_ARRAYS
#undef KERNEL_ARRAY
void *__bindless_mapping;
/* An image reference for devices without bindless textures. */
char __tex_image_float4_005[8];
char __tex_image_float4_3d_007[8];

void kernel_cuda_path_trace(void) {}
void kernel_cuda_branched_path_trace(void) {}
void kernel_cuda_convert_to_byte(void) {}
void kernel_cuda_convert_to_half_float(void) {}
void kernel_cuda_shader(void) {}
void kernel_cuda_bake(void) {}

#ifndef TESTS_COMMON_BECKMANN_TABLE_H
#define TESTS_COMMON_BECKMANN_TABLE_H

// The shader manager's Beckmann sampling table bound into a bare kernel
// context, at offset 0, for tests that include the kernel in a namespace
// of their own (and so cannot include the renderer's headers).

#include "kernel/cpu/kernel_cpu.h"

namespace lumo_test {

void BindBeckmannTable(vlt::KernelContext *kg);

}  // namespace lumo_test

#endif

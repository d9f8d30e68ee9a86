#ifndef TESTS_KERNEL_SHADING_POINT_VIEW_H
#define TESTS_KERNEL_SHADING_POINT_VIEW_H

// The kernel's ShadingPoint as a host test sees it: the same definition,
// compiled in a namespace of its own. The per-build entries take it as a
// void pointer, since each build has its own copy of the type.

#include <math.h>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace shading_point_view {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel_shading_point.h"
}  // namespace shading_point_view
}  // namespace vlt

using ShadingPoint = vlt::shading_point_view::ShadingPoint;

#endif

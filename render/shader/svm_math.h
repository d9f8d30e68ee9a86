#ifndef VLT_RENDER_SVM_MATH_H
#define VLT_RENDER_SVM_MATH_H

// The node evaluator's formulas for the host: constant folding calls the
// very functions the kernel runs. They live in their own namespace, as in a
// CPU kernel build, so the kernel's helpers never meet the host's.

#include <math.h>

#include "render/shader/graph.h"
#include "util/types.h"

namespace vlt {
namespace svm_host {
#include "kernel/compat/compat_cpu.h"
#include "kernel/svm/svm_math_util.h"
#include "kernel/closure/closure_class.h"
}  // namespace svm_host
}  // namespace vlt

#endif  // VLT_RENDER_SVM_MATH_H

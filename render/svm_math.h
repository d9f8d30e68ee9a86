#ifndef VLT_RENDER_SVM_MATH_H
#define VLT_RENDER_SVM_MATH_H

// The node evaluator's formulas for constant folding: the kernel's own
// source, so a folded constant has the bits the kernel would compute. The
// kernel's static helpers live in a namespace of their own, apart from the
// renderer's inline ones of the same names.

#include "util/types.h"

namespace vlt {
namespace svm_math {
#include "kernel/compat/compat_cpu.h"
#include "kernel/svm/svm_math_util.h"
}  // namespace svm_math
}  // namespace vlt

#endif  // VLT_RENDER_SVM_MATH_H

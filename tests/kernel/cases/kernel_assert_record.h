#ifndef TESTS_KERNEL_CASES_KERNEL_ASSERT_RECORD_H
#define TESTS_KERNEL_CASES_KERNEL_ASSERT_RECORD_H

// The test builds of the kernel record a failed kernel_assert (the release
// builds end quietly), so that a test sees a run end where no valid
// program ends. Include before the kernel's compat header, at global
// scope.

// Failed asserts on this thread since the last reset.
int kernel_case_asserts();
void kernel_case_asserts_reset();
void kernel_case_assert_failed(const char *expression, const char *file, int line);

#define kernel_assert(cond) \
  ((cond) ? (void)0 : kernel_case_assert_failed(#cond, __FILE__, __LINE__))

#endif

/*
 * Counts failed kernel asserts per thread and prints each to stderr; a failure returns to its
 * caller, so several can add up between resets.
 */
#include "kernel/cases/kernel_assert_record.h"

#include <cstdio>

namespace {
thread_local int failed_asserts = 0;
}  // namespace

int kernel_case_asserts() { return failed_asserts; }

void kernel_case_asserts_reset() { failed_asserts = 0; }

void kernel_case_assert_failed(const char *expression, const char *file, int line) {
  failed_asserts++;
  std::fprintf(stderr, "kernel_assert(%s) failed at %s:%d\n", expression, file, line);
}

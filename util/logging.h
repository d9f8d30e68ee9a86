#ifndef UTIL_LOGGING_H
#define UTIL_LOGGING_H

// Renderer diagnostics go through glog: VLOG(1) / VLOG(2) for information,
// LOG(FATAL) for fatal errors. By default only fatal messages appear.
//
// Checks in renderer code: CHECK_EQ and friends for invariants (they print
// both values), DCHECK_* on hot host paths, kernel_assert inside the kernel.
// No bare assert: the shipped build defines NDEBUG.
//
// Renderer failures are not fatal where they happen: they travel as text
// (the device's error string, vlt::Progress) to the mode driver, which
// reports them once ("error:" record, "[Error]" line, exit status 1).

#include <glog/logging.h>

#include <ostream>

#include "util/types.h"

namespace vlt {

// Initialises glog (once per process) and silences everything below fatal.
void logging_init(const char *argv0);
// Informational logging to standard error, verbosity 2.
void logging_start();
void logging_verbosity_set(int verbosity);

std::ostream &operator<<(std::ostream &os, const float3 &value);

}  // namespace vlt

#endif

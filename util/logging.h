#ifndef UTIL_LOGGING_H
#define UTIL_LOGGING_H

// Renderer diagnostics go through glog: VLOG(1) / VLOG(2) for information,
// LOG(FATAL) for fatal errors. By default only fatal messages appear.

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

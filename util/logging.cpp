/*
 * Drives glog through its gflags, set by name at run time. logging_init leaves only fatal messages
 * visible, and logging_start or logging_verbosity_set opens the output up afterwards.
 */
#include "util/logging.h"

#include <gflags/gflags.h>

#include <string>

namespace vlt {

namespace {

void set_flag(const char *name, int value)
{
  gflags::SetCommandLineOption(name, std::to_string(value).c_str());
}

}  // namespace

void logging_init(const char *argv0)
{
  // glog aborts when initialised twice.
  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging(argv0 != nullptr ? argv0 : "veltra");
  }
  // These run on repeated calls too, so a later logging_init silences what logging_start enabled.
  // Severity 3 is FATAL.
  set_flag("logtostderr", 1);
  set_flag("v", 0);
  set_flag("stderrthreshold", 3);
  set_flag("minloglevel", 3);
}

void logging_start()
{
  set_flag("logtostderr", 1);
  set_flag("v", 2);
  set_flag("stderrthreshold", 1);
  set_flag("minloglevel", 0);
}

void logging_verbosity_set(int verbosity)
{
  set_flag("v", verbosity);
}

std::ostream &operator<<(std::ostream &os, const float3 &value)
{
  return os << "(" << value.x << ", " << value.y << ", " << value.z << ")";
}

}  // namespace vlt

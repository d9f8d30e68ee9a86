#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "util/logging.h"
#include "util/time.h"

namespace vlt {
namespace {

std::string log_output(void (*emit)())
{
  testing::internal::CaptureStderr();
  emit();
  return testing::internal::GetCapturedStderr();
}

void emit_levels()
{
  VLOG(1) << "level-one";
  VLOG(2) << "level-two";
  LOG(WARNING) << "a-warning";
}

// One test: glog's flags are process-wide and the order of set-up matters.
TEST(Logging, DefaultsAreSilentAndStartEnablesVerbosity)
{
  logging_init("logging_test");
  logging_init("logging_test");  // a second initialisation must not abort
  EXPECT_EQ(log_output(emit_levels), "");

  // A verbosity without the start of logging changes nothing.
  logging_verbosity_set(2);
  EXPECT_EQ(log_output(emit_levels), "");

  logging_start();
  logging_verbosity_set(1);
  std::string out = log_output(emit_levels);
  EXPECT_NE(out.find("level-one"), std::string::npos);
  EXPECT_EQ(out.find("level-two"), std::string::npos);
  EXPECT_NE(out.find("a-warning"), std::string::npos);

  logging_verbosity_set(2);
  out = log_output(emit_levels);
  EXPECT_NE(out.find("level-two"), std::string::npos);

  logging_init("logging_test");
  EXPECT_EQ(log_output(emit_levels), "");
}

TEST(Logging, Float3Text)
{
  std::ostringstream os;
  os << make_float3(1.0f, 2.5f, -3.0f);
  EXPECT_EQ(os.str(), "(1, 2.5, -3)");
}

TEST(Time, SecondsFollowASleep)
{
  const double t0 = time_seconds();
  time_sleep(0.2);
  const double elapsed = time_seconds() - t0;
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 2.0);
  EXPECT_GE(time_seconds(), t0 + elapsed);
}

}  // namespace
}  // namespace vlt

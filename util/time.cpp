/*
 * Reads the monotonic clock as seconds and sleeps in whole milliseconds.
 */
#include "util/time.h"

#include <chrono>
#include <thread>

namespace vlt {

double time_seconds()
{
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void time_sleep(double seconds)
{
  // 0.0025 gives 2; under one millisecond returns at once.
  const int ms = static_cast<int>(seconds * 1000.0);
  if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace vlt

#ifndef UTIL_TIME_H
#define UTIL_TIME_H

namespace vlt {

// Monotonic wall-clock seconds with high resolution; only differences matter.
double time_seconds();

// Sleeps for seconds * 1000 milliseconds, truncated.
void time_sleep(double seconds);

}  // namespace vlt

#endif

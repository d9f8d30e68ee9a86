#ifndef BENCH_MACHINE_SPEEDUP_H
#define BENCH_MACHINE_SPEEDUP_H

// Speed-up of 64 independent tasks on the worker pool: what the machine
// gives right now (other load on a shared machine lowers it below the
// thread count), to read a bench's own multi-thread figure against.

#include <cmath>

#include "util/task.h"
#include "util/time.h"

inline double MachineSpeedup(int workers, int iterations) {
  auto work = [iterations]() {
    volatile double s = 0.0;
    for (int i = 0; i < iterations; i++) {
      s = s + std::sqrt(double(i));
    }
  };
  double start = vlt::time_seconds();
  for (int k = 0; k < 64; k++) {
    work();
  }
  const double serial = vlt::time_seconds() - start;
  vlt::TaskScheduler::init(workers);
  start = vlt::time_seconds();
  {
    vlt::TaskPool pool;
    for (int k = 0; k < 64; k++) {
      pool.push([&](int) { work(); });
    }
    pool.wait_work();
  }
  const double parallel = vlt::time_seconds() - start;
  vlt::TaskScheduler::exit();
  return serial / parallel;
}

#endif  // BENCH_MACHINE_SPEEDUP_H

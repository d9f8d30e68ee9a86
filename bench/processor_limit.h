#ifndef BENCH_PROCESSOR_LIMIT_H
#define BENCH_PROCESSOR_LIMIT_H

#include <sched.h>

#include <cstdio>

// Holds this thread, and the threads it starts from now on, to the first n
// processors it may use; the destructor gives the old set back.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(int n) {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof(old_), &old_) != 0) {
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; cpu++) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        kept++;
      }
    }
    if (kept < n) {
      std::fprintf(stderr, "only %d processors for %d threads\n", kept, n);
    }
    limited_ = sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~ProcessorLimit() {
    if (limited_) {
      sched_setaffinity(0, sizeof(old_), &old_);
    }
  }
  ProcessorLimit(const ProcessorLimit &) = delete;
  ProcessorLimit &operator=(const ProcessorLimit &) = delete;

 private:
  cpu_set_t old_;
  bool limited_ = false;
};

#endif  // BENCH_PROCESSOR_LIMIT_H

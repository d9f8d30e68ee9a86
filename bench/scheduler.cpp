// Throughput of the shared task queue, for 1 and N workers (default 8):
//  - empty tasks pushed from one thread and waited for with wait_work()
//    (the waiter runs tasks too); target: N workers run at least as many
//    per second as 1 worker;
//  - tasks of about 10 us of busy work; the caller waits without running
//    any, so the speed-up is that of the workers alone; target: >= 6 on 8.
// Each figure is the best of several runs: the machine may be shared.
//
// Usage: bench_scheduler [workers] [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "util/task.h"
#include "util/time.h"

namespace {

constexpr int kEmptyTasks = 100000;
constexpr int kBusyTasks = 20000;
constexpr double kBusySeconds = 10e-6;

std::atomic<uint64_t> g_sink(0);

// Fixed work, so a task takes the same CPU time whichever thread runs it.
uint64_t BusyWork(int64_t iterations) {
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < iterations; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Iterations of BusyWork per kBusySeconds. The fastest of several timings
// counts: on a shared machine the others include time the thread lost.
int64_t CalibrateBusyIterations() {
  int64_t n = 1000;
  double best = 1e30;
  for (int trial = 0; trial < 20; trial++) {
    const double start = vlt::time_seconds();
    g_sink += BusyWork(n);
    const double seconds = vlt::time_seconds() - start;
    if (seconds < 2e-3) {
      n *= 2;
      trial = -1;
      continue;
    }
    best = std::min(best, seconds);
  }
  return std::max<int64_t>(1, int64_t(double(n) * kBusySeconds / best));
}

struct Rate {
  double best = 0.0;
  double median = 0.0;
};

// Tasks per second over `runs`. The median is printed beside the best: on
// a shared machine the best of the one-worker runs is often one where the
// worker hardly ran and the pusher and the waiter had the queue to
// themselves.
Rate EmptyRate(int workers, int num_pools, int runs) {
  vlt::TaskScheduler::init(workers);
  std::vector<double> rates;
  std::atomic<int64_t> sum(0);
  for (int run = 0; run < runs; run++) {
    std::vector<std::unique_ptr<vlt::TaskPool>> pools;
    for (int p = 0; p < num_pools; p++) {
      pools.push_back(std::make_unique<vlt::TaskPool>());
    }
    const double start = vlt::time_seconds();
    for (int i = 0; i < kEmptyTasks; i++) {
      pools[i % num_pools]->push([&sum, i](int) { sum.fetch_add(i, std::memory_order_relaxed); });
    }
    for (auto &pool : pools) {
      pool->wait_work();
    }
    rates.push_back(kEmptyTasks / (vlt::time_seconds() - start));
  }
  vlt::TaskScheduler::exit();
  g_sink += uint64_t(sum.load());
  std::sort(rates.begin(), rates.end());
  return {rates.back(), rates[rates.size() / 2]};
}

// Seconds for kBusyTasks tasks, best of `runs`, run by the workers only.
double BusySeconds(int workers, int64_t iterations, int runs) {
  vlt::TaskScheduler::init(workers);
  double best = 1e30;
  for (int run = 0; run < runs; run++) {
    std::mutex mutex;
    std::condition_variable cond;
    int left = kBusyTasks;
    vlt::TaskPool pool;
    const double start = vlt::time_seconds();
    for (int i = 0; i < kBusyTasks; i++) {
      pool.push([&, iterations](int) {
        g_sink.fetch_add(BusyWork(iterations), std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        if (--left == 0) {
          cond.notify_all();
        }
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [&]() { return left == 0; });
    }
    best = std::min(best, vlt::time_seconds() - start);
    pool.wait_work();
  }
  vlt::TaskScheduler::exit();
  return best;
}

double DedicatedRate(int runs) {
  vlt::DedicatedTaskPool pool;
  std::atomic<int64_t> sum(0);
  double best = 0.0;
  for (int run = 0; run < runs; run++) {
    const double start = vlt::time_seconds();
    for (int i = 0; i < kEmptyTasks; i++) {
      pool.push([&sum, i](int) { sum.fetch_add(i, std::memory_order_relaxed); });
    }
    pool.wait();
    best = std::max(best, kEmptyTasks / (vlt::time_seconds() - start));
  }
  g_sink += uint64_t(sum.load());
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const int workers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::printf("empty tasks (%d per run, pushed from one thread, waited for with wait_work):\n",
              kEmptyTasks);
  for (int pools : {1, 2}) {
    const Rate one = EmptyRate(1, pools, runs);
    const Rate many = EmptyRate(workers, pools, runs);
    std::printf("  %d pool%s: 1 worker %.0f tasks/s, %d workers %.0f tasks/s", pools,
                pools > 1 ? "s" : "", one.best, workers, many.best);
    if (pools == 1) {
      std::printf(", ratio to target (%d-worker rate >= 1-worker rate): %.2f", workers,
                  many.best / one.best);
    }
    std::printf("\n    median of %d runs: 1 worker %.0f tasks/s, %d workers %.0f tasks/s, "
                "ratio %.2f\n",
                runs, one.median, workers, many.median, many.median / one.median);
  }
  std::printf("  dedicated pool: %.0f tasks/s\n", DedicatedRate(runs));

  const int64_t iterations = CalibrateBusyIterations();
  const double one = BusySeconds(1, iterations, runs);
  const double many = BusySeconds(workers, iterations, runs);
  const double speedup = one / many;
  std::printf("tasks of %.0f us busy work (%d per run, caller waits idle):\n", kBusySeconds * 1e6,
              kBusyTasks);
  std::printf("  1 worker %.4f s (%.1f us a task), %d workers %.4f s, speed-up %.2f, "
              "ratio to target (speed-up >= 6): %.2f\n",
              one, one / kBusyTasks * 1e6, workers, many, speedup, speedup / 6.0);
  // The machine may be shared: a busy one disturbs the many-worker figures.
  double load = -1.0;
  std::printf("load average now %.1f\n", getloadavg(&load, 1) == 1 ? load : -1.0);
  return g_sink.load() == 42 ? 1 : 0;
}

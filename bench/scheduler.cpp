// Throughput of the shared task queue, for 1 and N workers (default 8):
//  - empty tasks pushed from one thread and waited for with wait_work()
//    (the waiter runs tasks too); target: N workers run at least as many
//    per second as 1 worker;
//  - tasks of about 10 us of busy work; the caller waits without running
//    any, so the speed-up is that of the workers alone; target: >= 6 on 8.
// The machine may be shared: the empty-task target goes by the median of
// paired runs, the busy-task figures by the best of several runs.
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

// Tasks per second of one run with `workers` workers started for it.
double EmptyRate(int workers, int num_pools) {
  vlt::TaskScheduler::init(workers);
  std::atomic<int64_t> sum(0);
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
  const double rate = kEmptyTasks / (vlt::time_seconds() - start);
  pools.clear();
  vlt::TaskScheduler::exit();
  g_sink += uint64_t(sum.load());
  return rate;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct EmptyRates {
  double best_one = 0.0, best_many = 0.0;
  double median_one = 0.0, median_many = 0.0;
  // Median over the runs of the many-worker rate over the one-worker rate
  // of the run just before it.
  double median_ratio = 0.0;
};

// One-worker and many-worker runs alternate, each with workers of its own:
// the machine's load drifts, and where the system puts a single worker
// relative to the pushing thread (the same processor, one that shares a
// cache, or a distant one) changes its rate severalfold, so a figure from
// one set of workers held for all runs says more about that placement
// than about the scheduler.
EmptyRates EmptyRatePairs(int workers, int num_pools, int runs) {
  std::vector<double> one, many, ratios;
  for (int run = 0; run < runs; run++) {
    one.push_back(EmptyRate(1, num_pools));
    many.push_back(EmptyRate(workers, num_pools));
    ratios.push_back(many.back() / one.back());
  }
  EmptyRates rates;
  rates.best_one = *std::max_element(one.begin(), one.end());
  rates.best_many = *std::max_element(many.begin(), many.end());
  rates.median_one = Median(one);
  rates.median_many = Median(many);
  rates.median_ratio = Median(ratios);
  return rates;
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
    const EmptyRates rates = EmptyRatePairs(workers, pools, runs);
    std::printf("  %d pool%s: best 1 worker %.0f tasks/s, %d workers %.0f tasks/s\n", pools,
                pools > 1 ? "s" : "", rates.best_one, workers, rates.best_many);
    std::printf("    median of %d runs: 1 worker %.0f tasks/s, %d workers %.0f tasks/s\n", runs,
                rates.median_one, workers, rates.median_many);
    std::printf("    median ratio of %d-worker to 1-worker rate over back-to-back runs: %.2f", workers,
                rates.median_ratio);
    if (pools == 1) {
      std::printf(", ratio to target (%d-worker rate >= 1-worker rate): %.2f", workers,
                  rates.median_ratio);
    }
    std::printf("\n");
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

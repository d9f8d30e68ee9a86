// Throughput of the shared task queue: 100k tiny tasks spread over one or
// two pools, pushed from one thread and waited for with wait_work().

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "util/task.h"

namespace {

constexpr int kTasks = 100000;

void BM_TinyTasks(benchmark::State &state) {
  const int num_pools = int(state.range(0));
  const int num_threads = int(state.range(1));
  vlt::TaskScheduler::init(num_threads);
  state.counters["threads"] = vlt::TaskScheduler::num_threads();

  std::atomic<int64_t> sum(0);
  for (auto _ : state) {
    std::vector<std::unique_ptr<vlt::TaskPool>> pools;
    for (int p = 0; p < num_pools; p++) {
      pools.push_back(std::make_unique<vlt::TaskPool>());
    }
    for (int i = 0; i < kTasks; i++) {
      pools[i % num_pools]->push([&sum, i](int) { sum.fetch_add(i, std::memory_order_relaxed); });
    }
    for (auto &pool : pools) {
      pool->wait_work();
    }
  }
  benchmark::DoNotOptimize(sum.load());

  vlt::TaskScheduler::exit();
  state.counters["tasks/s"] =
      benchmark::Counter(double(kTasks) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Pools x worker threads (0 = one per logical processor).
BENCHMARK(BM_TinyTasks)
    ->ArgNames({"pools", "threads"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A dedicated pool's single thread against the same load.
void BM_DedicatedTinyTasks(benchmark::State &state) {
  vlt::DedicatedTaskPool pool;
  std::atomic<int64_t> sum(0);
  for (auto _ : state) {
    for (int i = 0; i < kTasks; i++) {
      pool.push([&sum, i](int) { sum.fetch_add(i, std::memory_order_relaxed); });
    }
    pool.wait();
  }
  benchmark::DoNotOptimize(sum.load());
  state.counters["tasks/s"] =
      benchmark::Counter(double(kTasks) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DedicatedTinyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

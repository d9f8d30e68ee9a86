#include "util/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/exhaust_heap.h"
#include "util/system.h"

namespace vlt {
namespace {

using std::chrono::milliseconds;

// Blocks until a number of events have been signalled.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ <= 0) {
      cond_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this]() { return count_ <= 0; });
  }
  // False when the count did not reach zero in time.
  bool wait_for(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [this]() { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_;
};

// Counts how many tasks the queue deleted, run or not.
struct CountedTask : public Task {
  CountedTask(std::atomic<int> *deleted, TaskRunFunction run)
      : Task(std::move(run)), deleted(deleted) {}
  ~CountedTask() override { (*deleted)++; }
  std::atomic<int> *deleted;
};

// Records the affinity calls the workers make on a fake group layout.
class FakeGroups {
 public:
  FakeGroups(std::vector<int> sizes, bool affinity_ok = true) {
    ProcessorGroupApi api;
    api.group_count = [sizes]() { return int(sizes.size()); };
    api.group_thread_count = [sizes](int group) {
      return group >= 0 && group < int(sizes.size()) ? sizes[group] : 0;
    };
    api.set_thread_group_affinity = [this, affinity_ok](int group, uint64_t mask) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(group, mask);
      return affinity_ok;
    };
    previous_ = system_set_processor_group_api(api);
  }
  ~FakeGroups() { system_set_processor_group_api(previous_); }

  std::mutex mutex;
  std::vector<std::pair<int, uint64_t>> calls;

 private:
  ProcessorGroupApi previous_;
};

TEST(TaskScheduler, GroupPlacement) {
  FakeGroups fake({48, 16});

  std::vector<int> all = TaskScheduler::thread_groups(64);
  ASSERT_EQ(all.size(), 64u);
  for (int id = 1; id <= 64; id++) {
    EXPECT_EQ(all[id - 1], id <= 48 ? 0 : 1) << "thread id " << id;
  }
  EXPECT_EQ(TaskScheduler::thread_groups(4), std::vector<int>(4, 0));
  // The last group takes the surplus.
  std::vector<int> over = TaskScheduler::thread_groups(70);
  EXPECT_EQ(std::count(over.begin(), over.end(), 0), 48);
  EXPECT_EQ(std::count(over.begin(), over.end(), 1), 22);

  // init(0) uses every processor of both groups, each worker pinned to the
  // whole of its group.
  TaskScheduler::init(0);
  EXPECT_EQ(TaskScheduler::num_threads(), 64);
  TaskScheduler::exit();
  EXPECT_EQ(TaskScheduler::num_threads(), 0);
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.calls.size(), 64u);
    std::sort(fake.calls.begin(), fake.calls.end());
    EXPECT_EQ(fake.calls.front(), std::make_pair(0, (uint64_t(1) << 48) - 1));
    EXPECT_EQ(fake.calls[47], std::make_pair(0, (uint64_t(1) << 48) - 1));
    EXPECT_EQ(fake.calls[48], std::make_pair(1, uint64_t(0xffff)));
    EXPECT_EQ(fake.calls.back(), std::make_pair(1, uint64_t(0xffff)));
    fake.calls.clear();
  }

  TaskScheduler::init(4);
  TaskScheduler::exit();
  std::lock_guard<std::mutex> lock(fake.mutex);
  const std::vector<std::pair<int, uint64_t>> expected(4, {0, (uint64_t(1) << 48) - 1});
  EXPECT_EQ(fake.calls, expected);
}

TEST(TaskScheduler, GroupsReportingNothingStillGiveOneWorker) {
  FakeGroups fake({0, 0});
  EXPECT_EQ(TaskScheduler::thread_groups(system_cpu_thread_count()), std::vector<int>({1}));
  TaskScheduler::init(0);
  EXPECT_EQ(TaskScheduler::num_threads(), 1);
  TaskScheduler::exit();
}

TEST(TaskScheduler, FailedAffinityIsReportedAndWorkGoesOn) {
  FakeGroups fake({2}, false);
  testing::internal::CaptureStderr();
  TaskScheduler::init(2);
  std::atomic<int> runs(0);
  TaskPool pool;
  for (int i = 0; i < 10; i++) {
    pool.push([&runs](int) { runs++; });
  }
  pool.wait_work();
  TaskScheduler::exit();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 10);
  EXPECT_NE(err.find("Error setting thread affinity.\n"), std::string::npos);
}

TEST(TaskScheduler, InitIsCounted) {
  TaskScheduler::init(2);
  TaskScheduler::init(5);
  EXPECT_EQ(TaskScheduler::num_threads(), 2);
  TaskScheduler::exit();
  EXPECT_EQ(TaskScheduler::num_threads(), 2);

  // Still served by workers: wait without wait_work so none runs on id 0.
  Latch done(1);
  std::atomic<int> id(-1);
  TaskPool pool;
  pool.push([&](int thread_id) {
    id = thread_id;
    done.count_down();
  });
  done.wait();
  EXPECT_GE(id, 1);
  EXPECT_LE(id, 2);
  pool.wait_work();

  TaskScheduler::exit();
  EXPECT_EQ(TaskScheduler::num_threads(), 0);
  // An unmatched exit is ignored.
  TaskScheduler::exit();
  TaskScheduler::init(3);
  EXPECT_EQ(TaskScheduler::num_threads(), 3);
  TaskScheduler::exit();
}

TEST(TaskPool, WaitWorkOnEmptyPool) {
  for (bool workers : {false, true}) {
    if (workers) {
      TaskScheduler::init(2);
    }
    TaskPool pool;
    TaskPoolStats stats;
    pool.wait_work(&stats);
    EXPECT_EQ(stats.num_tasks_handled, 0);
    if (workers) {
      TaskScheduler::exit();
    }
  }
}

TEST(TaskPool, FrontPushRunsFirstAndStatsCount) {
  // Without workers the waiting thread runs the queue in order.
  std::vector<int> order;
  TaskPool pool;
  pool.push([&order](int id) { order.push_back(1); });
  pool.push([&order](int id) { order.push_back(2); });
  pool.push([&order](int id) { order.push_back(3); }, true);
  pool.push(new Task([&order](int id) {
    EXPECT_EQ(id, 0);
    order.push_back(4);
  }), true);
  TaskPoolStats stats;
  pool.wait_work(&stats);
  EXPECT_EQ(order, std::vector<int>({4, 3, 1, 2}));
  EXPECT_EQ(stats.num_tasks_handled, 4);
  EXPECT_GE(stats.total_time, 0.0);

  // Handled counts every push since construction.
  pool.push([](int) {});
  pool.wait_work(&stats);
  EXPECT_EQ(stats.num_tasks_handled, 5);

  stats.total_time = 0.5;
  stats.num_tasks_handled = 3;
  EXPECT_EQ(stats.report(), "Total time:    0.500000\nTasks handled: 3\n");
}

TEST(TaskPool, PoolsSharingTheQueueKeepTheirOwnOrder) {
  // Without workers: each waiter runs only its own pool's entries, in queue
  // order, front pushes first, and stopping one pool leaves the others'
  // entries queued in order.
  std::vector<std::string> order;
  auto record = [&order](const char *name) { return [&order, name](int) { order.push_back(name); }; };
  TaskPool a, b, c;
  a.push(record("a1"));
  b.push(record("b1"));
  c.push(record("c1"));
  a.push(record("a2"), true);
  b.push(record("b2"));
  a.push(record("a3"));
  c.push(record("c2"), true);
  b.push(record("b3"), true);
  a.push(record("a4"));
  std::atomic<int> deleted(0);
  b.push(new CountedTask(&deleted, record("b4")));
  b.stop();
  EXPECT_EQ(deleted, 1);
  // A stopped pool keeps working for later pushes.
  b.push(record("b5"), true);
  b.push(record("b6"));

  c.wait_work();
  EXPECT_EQ(order, std::vector<std::string>({"c2", "c1"}));
  order.clear();
  a.wait_work();
  EXPECT_EQ(order, std::vector<std::string>({"a2", "a1", "a3", "a4"}));
  order.clear();
  b.wait_work();
  EXPECT_EQ(order, std::vector<std::string>({"b5", "b6"}));
}

TEST(TaskScheduler, EveryWorkerTakesPartInABacklog) {
  // Each task holds its worker until all have started, so the round only
  // completes when every worker was woken. Odd rounds start after a pause
  // long enough for idle workers to fall asleep; even ones right away.
  constexpr int kWorkers = 4;
  TaskScheduler::init(kWorkers);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    if (round % 2) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    TaskPool pool;
    Latch started(kWorkers);
    Latch release(1);
    std::mutex mutex;
    std::vector<int> ids;
    for (int i = 0; i < kWorkers; i++) {
      pool.push([&](int id) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ids.push_back(id);
        }
        started.count_down();
        release.wait();
      });
    }
    // Not wait_work: this thread would run a task itself and hide a worker
    // that was never woken. The timeout only keeps a failure from hanging.
    const bool all_started = started.wait_for(milliseconds(20000));
    release.count_down();
    pool.wait_work();
    EXPECT_TRUE(all_started);
    if (!all_started) {
      break;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, std::vector<int>({1, 2, 3, 4}));
  }
  TaskScheduler::exit();
}

TEST(TaskPool, WaiterSeesPushesFromAnotherThreadWithoutWorkers) {
  // No workers: only the waiter runs tasks, so a push it misses between its
  // search and its sleep would leave it asleep for good.
  constexpr int kPushes = 20000;
  TaskPool pool;
  std::atomic<int> runs(0);
  std::atomic<bool> pushing(true);
  std::thread pusher([&]() {
    for (int i = 0; i < kPushes; i++) {
      pool.push([&runs](int) { runs++; });
    }
    pushing = false;
  });
  while (pushing) {
    pool.wait_work();
  }
  pusher.join();
  pool.wait_work();
  EXPECT_EQ(runs, kPushes);
}

TEST(TaskPool, CancelDropsQueuedAndWaitsForRunning) {
  TaskScheduler::init(1);
  TaskPool pool;
  std::atomic<int> deleted(0), runs(0);
  std::atomic<bool> started(false), finished(false);

  // Occupies the only worker until the pool is cancelled.
  pool.push([&](int) {
    started = true;
    while (!pool.canceled()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(milliseconds(10));
    finished = true;
  });
  while (!started) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 100; i++) {
    pool.push(new CountedTask(&deleted, [&runs](int) { runs++; }));
  }
  pool.cancel();
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(deleted, 100);
  EXPECT_FALSE(pool.canceled());

  // Usable again afterwards.
  pool.push([&runs](int) { runs++; });
  pool.wait_work();
  EXPECT_EQ(runs, 1);
  TaskScheduler::exit();
}

TEST(TaskPool, DestroyWhileTasksRunWaitsForThem) {
  TaskScheduler::init(2);
  std::atomic<int> finished(0), deleted(0);
  Latch started(2);
  auto pool = std::make_unique<TaskPool>();
  TaskPool *raw = pool.get();
  for (int i = 0; i < 2; i++) {
    pool->push([&, raw](int) {
      started.count_down();
      while (!raw->canceled()) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(milliseconds(5));
      finished++;
    });
  }
  for (int i = 0; i < 20; i++) {
    pool->push(new CountedTask(&deleted, [](int) {}));
  }
  started.wait();
  pool.reset();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(deleted, 20);
  TaskScheduler::exit();
}

TEST(TaskPool, ExceptionReachesWaiter) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    if (threads > 0) {
      TaskScheduler::init(threads);
    }
    TaskPool pool;
    std::atomic<int> runs(0);
    for (int i = 0; i < 50; i++) {
      pool.push([&runs, i](int) {
        if (i == 7) {
          throw std::runtime_error("task 7 failed");
        }
        if (i == 30) {
          throw std::bad_alloc();
        }
        runs++;
      });
    }
    try {
      pool.wait_work();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "task 7 failed");
    } catch (const std::bad_alloc &) {
      // Workers may reach task 30 first.
      EXPECT_GT(threads, 0);
    }
    // The other tasks all ran, and the error is handed out once.
    EXPECT_EQ(runs, 48);
    pool.push([&runs](int) { runs++; });
    EXPECT_NO_THROW(pool.wait_work());
    EXPECT_EQ(runs, 49);
    if (threads > 0) {
      TaskScheduler::exit();
    }
  }
}

TEST(TaskPool, QueuedTasksRunAfterLastExit) {
  TaskScheduler::init(1);
  std::atomic<bool> release(false);
  std::atomic<int> runs(0);
  TaskPool pool;
  pool.push([&release](int) {
    while (!release) {
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50; i++) {
    pool.push([&runs](int id) {
      EXPECT_EQ(id, 1);
      runs++;
    });
  }
  // exit() sets do_exit and then joins the worker, which is still held.
  std::thread stopper([]() { TaskScheduler::exit(); });
  std::this_thread::sleep_for(milliseconds(20));
  release = true;
  stopper.join();
  EXPECT_EQ(runs, 50);
  EXPECT_EQ(TaskScheduler::num_threads(), 0);
  pool.wait_work();
}

TEST(TaskPool, CancelRacingPushesRunsOrDropsEveryTaskOnce) {
  // The pushes come from a task of the pool and from another thread, both
  // while the pool is cancelled over and over.
  constexpr int kPushes = 4000;
  TaskScheduler::init(2);
  TaskPool pool;
  std::atomic<int> deleted(0), runs(0), pushed(0);
  std::atomic<bool> pushing(true);
  auto push_one = [&]() {
    pool.push(new CountedTask(&deleted, [&runs](int) { runs++; }), pushed % 3 == 0);
    pushed++;
  };
  std::thread pusher([&]() {
    for (int i = 0; i < kPushes; i++) {
      push_one();
      if (i % 64 == 0) {
        pool.push([&](int) {
          for (int j = 0; j < 8; j++) {
            push_one();
          }
        });
      }
    }
    pushing = false;
  });
  int cancels = 0;
  while (pushing) {
    pool.cancel();
    cancels++;
  }
  pusher.join();
  pool.wait_work();
  EXPECT_GT(cancels, 0);
  EXPECT_EQ(deleted, pushed);
  EXPECT_LE(runs, pushed);
  EXPECT_FALSE(pool.canceled());
  TaskScheduler::exit();
}

TEST(TaskPool, PoolsDestroyedWhileStandbysLook) {
  // One worker holds a long task, so the others stand by and look at the
  // queue; short-lived pools come and go under them, some destroyed with
  // their task still queued or running.
  TaskScheduler::init(4);
  std::atomic<bool> release(false);
  std::atomic<int> runs(0);
  TaskPool holder;
  holder.push([&release](int) {
    while (!release) {
      std::this_thread::yield();
    }
  });
  int waited = 0;
  for (int i = 0; i < 3000; i++) {
    auto pool = std::make_unique<TaskPool>();
    pool->push([&runs](int) { runs++; });
    if (i % 2 == 0) {
      pool->push([&runs](int) { runs++; }, true);
      pool->wait_work();
      waited += 2;
    }
    pool.reset();
  }
  release = true;
  holder.wait_work();
  EXPECT_GE(runs, waited);
  EXPECT_LE(runs, 4500);
  TaskScheduler::exit();
}

TEST(TaskScheduler, Stress) {
  constexpr int kClients = 4;
  constexpr int kRounds = 30;
  constexpr int kMaxThreads = 4;
  std::atomic<int> bad_ids(0), errors(0);

  // Holds one user at first, so client init/exit calls nest inside it.
  TaskScheduler::init(kMaxThreads);

  auto client = [&](int seed, int rounds) {
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; round++) {
      TaskScheduler::init(1 + int(rng() % kMaxThreads));
      TaskPool pools[2];
      std::atomic<int> runs[2] = {{0}, {0}};
      int expected[2] = {0, 0};
      for (int p = 0; p < 2; p++) {
        const int n = 50 + int(rng() % 200);
        for (int i = 0; i < n; i++) {
          const bool nested = (i % 17) == 0;
          pools[p].push(
              [&, p, nested](int id) {
                if (id < 0 || id > kMaxThreads) {
                  bad_ids++;
                }
                runs[p]++;
                if (nested) {
                  // Tasks may push into their own pool while it is waited for.
                  pools[p].push([&, p](int id2) {
                    if (id2 < 0 || id2 > kMaxThreads) {
                      bad_ids++;
                    }
                    runs[p]++;
                  }, true);
                }
              },
              (i % 5) == 0);
          expected[p] += nested ? 2 : 1;
        }
      }
      if (round % 7 == 3) {
        pools[1].cancel();
        pools[0].wait_work();
        if (runs[0] != expected[0] || runs[1] > expected[1]) {
          errors++;
        }
      } else {
        pools[1].wait_work();
        pools[0].wait_work();
        if (runs[0] != expected[0] || runs[1] != expected[1]) {
          errors++;
        }
      }
      TaskScheduler::exit();
    }
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back(client, 1234 + c, kRounds);
  }
  std::this_thread::sleep_for(milliseconds(5));
  TaskScheduler::exit();
  for (std::thread &t : clients) {
    t.join();
  }
  // Alone, every round starts and stops a fresh set of workers.
  client(99, 8);
  EXPECT_EQ(bad_ids, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(TaskScheduler::num_threads(), 0);
}

TEST(Thread, StackAndJoin) {
  size_t stack_size = 0;
  std::atomic<bool> ran(false);
  Thread thread([&]() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    ran = true;
  });
  EXPECT_TRUE(thread.join());
  EXPECT_TRUE(ran);
  EXPECT_GE(stack_size, Thread::kMinStackSize);
  EXPECT_EQ(thread.group(), -1);
}

TEST(DedicatedTaskPool, RunsWaitsAndCarriesErrors) {
  DedicatedTaskPool pool;
  std::atomic<int> runs(0), bad_ids(0);
  for (int i = 0; i < 100; i++) {
    pool.push([&](int id) {
      bad_ids += id != 0;
      runs++;
    }, i % 10 == 0);
  }
  pool.wait();
  EXPECT_EQ(runs, 100);
  EXPECT_EQ(bad_ids, 0);

  pool.push([](int) { throw std::bad_alloc(); });
  pool.push([&runs](int) { runs++; });
  EXPECT_THROW(pool.wait(), std::bad_alloc);
  EXPECT_EQ(runs, 101);
  EXPECT_NO_THROW(pool.wait());
}

TEST(DedicatedTaskPool, CancelStopAndDestroy) {
  std::atomic<int> deleted(0), runs(0);
  {
    DedicatedTaskPool pool;
    std::atomic<bool> started(false);
    pool.push([&](int) {
      started = true;
      while (!pool.canceled()) {
        std::this_thread::yield();
      }
    });
    while (!started) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 10; i++) {
      pool.push(new CountedTask(&deleted, [&runs](int) { runs++; }));
    }
    pool.cancel();
    EXPECT_EQ(deleted, 10);
    EXPECT_EQ(runs, 0);

    pool.stop();
    // Nothing serves a stopped pool: the task is dropped, not left to hang.
    pool.push(new CountedTask(&deleted, [&runs](int) { runs++; }));
    pool.wait();
    EXPECT_EQ(deleted, 11);
    EXPECT_EQ(runs, 0);
  }

  // Shutdown right after start and with work queued must never hang.
  for (int i = 0; i < 200; i++) {
    DedicatedTaskPool pool;
    if (i % 2) {
      for (int k = 0; k < 5; k++) {
        pool.push([&runs](int) { runs++; });
      }
    }
    if (i % 3 == 0) {
      pool.stop();
    }
  }
}

// A thread's first push when the heap has nothing left: the push throws,
// as any allocation may, rather than the process aborting.
int FirstPushWithoutHeap() {
  TaskScheduler::init(1);
  TaskPool pool;
  return lumo_test::FirstUseWithoutHeap([&] { pool.push([](int) {}); });
}

TEST(TaskPoolDeathTest, FirstPushOfAThreadWithoutHeapThrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves the address space a limit would cut";
#else
  EXPECT_EXIT(std::_Exit(FirstPushWithoutHeap()), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vlt

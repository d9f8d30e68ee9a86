#include "util/atomic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace vlt {
namespace {

constexpr int kThreads = 8;

// Starts kThreads threads running body(thread index) and joins them.
template <typename Body> void RunThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back(body, t);
  }
  for (std::thread &t : threads) {
    t.join();
  }
}

TEST(Atomics, ResultsOfOneThread) {
  uint64_t v = 10;
  EXPECT_EQ(atomic_add_and_fetch(&v, 5), 15u);
  EXPECT_EQ(atomic_sub_and_fetch(&v, 15), 0u);
  EXPECT_EQ(atomic_sub_and_fetch(&v, 1), UINT64_MAX);  // wraps like any unsigned
  v = 7;
  EXPECT_EQ(atomic_cas(&v, 7, 9), 7u);  // matched: stored
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(atomic_cas(&v, 7, 11), 9u);  // not matched: the current value, unchanged
  EXPECT_EQ(v, 9u);

  const struct {
    uint64_t start, offer, result;
  } maxima[] = {{5, 9, 9}, {9, 5, 9}, {9, 9, 9}, {0, UINT64_MAX, UINT64_MAX}};
  for (const auto &m : maxima) {
    uint64_t value = m.start;
    atomic_update_max(&value, m.offer);
    EXPECT_EQ(value, m.result) << m.start << " raised by " << m.offer;
  }
}

TEST(Atomics, EightThreadsContend) {
  constexpr uint64_t kPerThread = 20000;
  constexpr uint64_t kTotal = kThreads * kPerThread;

  // Every new value is returned to exactly one thread.
  uint64_t counter = 0;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  RunThreads([&](int t) {
    for (uint64_t i = 0; i < kPerThread; i++) {
      seen[t].push_back(atomic_add_and_fetch(&counter, 1));
    }
  });
  EXPECT_EQ(counter, kTotal);
  std::vector<uint64_t> all;
  for (const auto &s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  for (uint64_t i = 0; i < kTotal; i++) {
    ASSERT_EQ(all[i], i + 1);
  }

  for (auto &s : seen) s.clear();
  RunThreads([&](int t) {
    for (uint64_t i = 0; i < kPerThread; i++) {
      seen[t].push_back(atomic_sub_and_fetch(&counter, 1));
    }
  });
  EXPECT_EQ(counter, 0u);
  all.clear();
  for (const auto &s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  for (uint64_t i = 0; i < kTotal; i++) {
    ASSERT_EQ(all[i], i);
  }

  // Increments built on the returned old value lose nothing.
  uint64_t cas_counter = 0;
  RunThreads([&](int) {
    for (uint64_t i = 0; i < kPerThread; i++) {
      uint64_t old = __atomic_load_n(&cas_counter, __ATOMIC_RELAXED);
      for (uint64_t prev; (prev = atomic_cas(&cas_counter, old, old + 1)) != old;) {
        old = prev;
      }
    }
  });
  EXPECT_EQ(cas_counter, kTotal);

  // A single compare-and-swap may drop an offer that lost a race, so the
  // maximum is not exact; it never goes down and holds an offered value.
  uint64_t maximum = 0;
  std::atomic<bool> decreased{false};
  RunThreads([&](int t) {
    uint64_t last = 0;
    for (uint64_t i = 1; i <= kPerThread; i++) {
      atomic_update_max(&maximum, i * kThreads + t);
      const uint64_t now = __atomic_load_n(&maximum, __ATOMIC_SEQ_CST);
      if (now < last) decreased = true;
      last = now;
    }
  });
  EXPECT_FALSE(decreased);
  EXPECT_GE(maximum, kThreads);
  EXPECT_LE(maximum, kPerThread * kThreads + kThreads - 1);
}

TEST(SpinLock, EightThreadsContend) {
  constexpr int kPerThread = 50000;
  SpinLock lock;
  long counter = 0;  // guarded by the lock only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  RunThreads([&](int) {
    for (int i = 0; i < kPerThread; i++) {
      std::lock_guard<SpinLock> guard(lock);
      if (inside.fetch_add(1) != 0) overlapped = true;
      counter++;
      inside.fetch_sub(1);
    }
  });
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long(kThreads) * kPerThread);

  // Plain lock and unlock calls, and a lock made and destroyed per use.
  for (int i = 0; i < 3; i++) {
    SpinLock local;
    local.lock();
    local.unlock();
  }
}

}  // namespace
}  // namespace vlt

/*
 * Exercises a progress record that is shared between threads: its status texts, cancel and error
 * state, sample counter and two callbacks. The update callback is tested for when it fires and for
 * never overlapping itself, the cancel callback for being polled by get_cancel. The threaded tests
 * join their workers before checking final totals.
 */
#include "util/progress.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vlt {
namespace {

TEST(Progress, FreshErrorAndCancel) {
  Progress progress;
  std::string status, substatus;
  progress.get_status(status, substatus);
  EXPECT_EQ(status, "Initializing");
  EXPECT_EQ(substatus, "");
  EXPECT_FALSE(progress.get_cancel());
  EXPECT_EQ(progress.get_sample(), 0);

  // An error also cancels and supplies the cancel message. A later set_cancel replaces that
  // message but leaves the error and its text alone.
  progress.set_error("x");
  EXPECT_TRUE(progress.get_cancel());
  EXPECT_EQ(progress.get_cancel_message(), "x");
  progress.set_cancel("y");
  EXPECT_EQ(progress.get_cancel_message(), "y");
  EXPECT_EQ(progress.get_error_message(), "x");
  EXPECT_TRUE(progress.get_error());
}

// The callback runs once per change, after the texts are stored and with
// the record's lock released, so it may read the record.
TEST(Progress, StatusCallbackRunsUnlocked) {
  Progress progress;
  std::vector<std::string> seen;
  progress.set_update_callback([&] {
    std::string status, substatus;
    progress.get_status(status, substatus);
    seen.push_back(status + "|" + substatus + "|" + progress.get_cancel_message());
  });
  progress.set_status("Updating Scene");
  progress.set_cancel("stop");
  progress.set_status("Cancel", "stop");
  progress.set_substatus("Building BVH");
  // Four calls give three entries, because set_cancel does not run the update callback; its
  // message first shows up with the next status change.
  EXPECT_EQ(seen, (std::vector<std::string>{"Updating Scene||", "Cancel|stop|stop",
                                            "Cancel|Building BVH|stop"}));
}

TEST(Progress, CancelCallbackIsPolledUntilCancelled) {
  Progress progress;
  int polls = 0;
  progress.set_cancel_callback([&] {
    if (++polls == 2) {
      progress.set_cancel("enough");
    }
  });
  EXPECT_FALSE(progress.get_cancel());
  // The second poll cancels from inside the callback, and the same get_cancel call already reports
  // it. Once cancelled, polling stops, so the count stays at 2.
  EXPECT_TRUE(progress.get_cancel());
  EXPECT_TRUE(progress.get_cancel());
  EXPECT_EQ(polls, 2);
}

TEST(Progress, UpdateCallbackOncePerChangeFromManyThreads) {
  Progress progress;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  bool overlapped = false;
  progress.set_update_callback([&] {
    // A nonzero count on entry means another thread is still inside the callback.
    if (inside.fetch_add(1) != 0) {
      overlapped = true;
    }
    calls++;
    inside--;
  });
  progress.set_status("Updating Shaders");
  EXPECT_EQ(calls.load(), 1);
  // Recording a tile does not notify, so the count stays at 1.
  progress.set_tile(3, 0.5);
  EXPECT_EQ(calls.load(), 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        progress.increment_sample_update();
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(progress.get_sample(), 4000);
  // 8 threads times 500 updates give 4000 calls, plus the one from set_status.
  EXPECT_EQ(calls.load(), 4001);
  EXPECT_FALSE(overlapped);
}

TEST(Progress, LockFreeReadersSeeCancelAndWholeSamples) {
  Progress progress;
  std::atomic<bool> stop_seen{false};
  std::thread reader([&] {
    int last = 0;
    while (!progress.get_cancel()) {
      const int sample = progress.get_sample();
      // The sample count may stand still between two reads but must not go backwards.
      EXPECT_GE(sample, last);
      last = sample;
    }
    stop_seen = true;
  });
  for (int i = 0; i < 10000; i++) {
    progress.increment_sample();
  }
  // The reader loops until it sees the cancel, so this must come before the join or the join would
  // never return.
  progress.set_cancel("done");
  reader.join();
  EXPECT_TRUE(stop_seen.load());
  EXPECT_EQ(progress.get_sample(), 10000);
  progress.reset_sample();
  EXPECT_EQ(progress.get_sample(), 0);
}

}  // namespace
}  // namespace vlt

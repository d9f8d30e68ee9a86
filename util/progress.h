#ifndef UTIL_PROGRESS_H
#define UTIL_PROGRESS_H

// Status, counters, error text and cancel flag of one render or bake,
// written by the session, devices and managers from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/time.h"

namespace vlt {

class Progress {
 public:
  Progress() : start_time(time_seconds()) {}
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void set_status(const std::string &status_, const std::string &substatus_ = "") {
    {
      std::lock_guard<std::mutex> lock(progress_mutex);
      status = status_;
      substatus = substatus_;
      total_time = time_seconds() - start_time;
      render_time = time_seconds() - render_start_time;
    }
    set_update();
  }

  void set_substatus(const std::string &substatus_) {
    {
      std::lock_guard<std::mutex> lock(progress_mutex);
      substatus = substatus_;
      total_time = time_seconds() - start_time;
      render_time = time_seconds() - render_start_time;
    }
    set_update();
  }

  void get_status(std::string &status_, std::string &substatus_) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    status_ = status;
    substatus_ = substatus;
  }

  // Runs the update callback, never on two threads at once. The callback
  // must not call anything that ends in set_update.
  void set_update() {
    if (update_cb) {
      std::lock_guard<std::mutex> lock(update_mutex);
      update_cb();
    }
  }

  // Set before any other thread uses the record.
  void set_update_callback(const std::function<void()> &cb) { update_cb = cb; }
  void set_cancel_callback(const std::function<void()> &cb) { cancel_cb = cb; }

  void set_cancel(const std::string &message) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    cancel_message = message;
    cancel.store(true, std::memory_order_relaxed);
  }

  // Lock-free: a reader may see the stop one poll late.
  bool get_cancel() {
    if (!cancel.load(std::memory_order_relaxed) && cancel_cb) {
      cancel_cb();
    }
    return cancel.load(std::memory_order_relaxed);
  }

  std::string get_cancel_message() {
    std::lock_guard<std::mutex> lock(progress_mutex);
    return cancel_message;
  }

  // An error is also a cancel.
  void set_error(const std::string &message) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    error_message = message;
    error = true;
    cancel_message = message;
    cancel.store(true, std::memory_order_relaxed);
  }

  bool get_error() {
    std::lock_guard<std::mutex> lock(progress_mutex);
    return error;
  }

  std::string get_error_message() {
    std::lock_guard<std::mutex> lock(progress_mutex);
    return error_message;
  }

  void reset_sample() {
    std::lock_guard<std::mutex> lock(progress_mutex);
    sample.store(0, std::memory_order_relaxed);
  }

  void increment_sample() {
    std::lock_guard<std::mutex> lock(progress_mutex);
    sample.fetch_add(1, std::memory_order_relaxed);
  }

  void increment_sample_update() {
    increment_sample();
    set_update();
  }

  // Read without the lock, for progress reports.
  // 64 bits: a bake counts texel groups times samples.
  int64_t get_sample() const { return sample.load(std::memory_order_relaxed); }

  void set_start_time(double t) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    start_time = t;
  }

  void set_render_start_time(double t) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    render_start_time = t;
  }

  // Does not run the update callback.
  void set_tile(int tile_, double tile_time_) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    tile = tile_;
    total_time = time_seconds() - start_time;
    render_time = time_seconds() - render_start_time;
    tile_time = tile_time_;
  }

 private:
  std::mutex progress_mutex;
  std::mutex update_mutex;
  std::function<void()> update_cb;
  std::function<void()> cancel_cb;

  int tile = 0;
  // Atomic so that lock-free readers see whole values.
  std::atomic<int64_t> sample{0};
  double start_time;
  // Set by the session before each render; until then render times count
  // from the record's creation.
  double render_start_time = start_time;
  double total_time = 0.0;
  double render_time = 0.0;
  double tile_time = 0.0;

  std::string status = "Initializing";
  std::string substatus;

  // Written under the mutex, read without it by get_cancel.
  std::atomic<bool> cancel{false};
  std::string cancel_message;
  bool error = false;
  std::string error_message;
};

}  // namespace vlt

#endif  // UTIL_PROGRESS_H

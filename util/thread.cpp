/*
 * Runs a callback on a pthread started by the constructor, pinning it first if a group was given,
 * and wraps the pthread spin lock. The new thread works through a pointer to its Thread object, so
 * that object must outlive it. The destructor sees to this by joining unless join() was already
 * called.
 */
#include "util/thread.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include <glog/logging.h>

#include "util/system.h"

namespace vlt {

Thread::Thread(std::function<void()> run_cb, int group)
    : run_cb_(std::move(run_cb)), joined_(false), group_(group) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "pthread_attr_init");
  }
  // The default follows the stack limit, which an unlimited "ulimit -s"
  // turns into 2 MB on x86-64.
  size_t stack_size = 0;
  if (pthread_attr_getstacksize(&attr, &stack_size) != 0 || stack_size < kMinStackSize) {
    stack_size = kMinStackSize;
  }
  err = pthread_attr_setstacksize(&attr, stack_size);
  if (err == 0) {
    err = pthread_create(&pthread_id_, &attr, run, this);
  }
  // Freed before the error check, so a throw does not skip it.
  pthread_attr_destroy(&attr);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "pthread_create");
  }
}

Thread::~Thread() {
  if (!joined_) {
    join();
  }
}

void *Thread::run(void *arg) {
  Thread *self = static_cast<Thread *>(arg);
  if (self->group_ != -1) {
    const ProcessorGroupApi &api = processor_group_api();
    int n = api.group_thread_count(self->group_);
    // One bit per processor: n = 4 gives 0xF. Shifting a 64-bit value by 64 is undefined, hence
    // the separate case.
    uint64_t mask = n >= 64 ? ~uint64_t(0) : n > 0 ? (uint64_t(1) << n) - 1 : 0;
    if (!api.set_thread_group_affinity(self->group_, mask)) {
      fprintf(stderr, "Error setting thread affinity.\n");
    }
  }
  self->run_cb_();
  return nullptr;
}

bool Thread::join() {
  // Set even if the join fails, so the destructor never tries a second one.
  joined_ = true;
  return pthread_join(pthread_id_, nullptr) == 0;
}

SpinLock::SpinLock() { CHECK_EQ(pthread_spin_init(&spin_, PTHREAD_PROCESS_PRIVATE), 0); }

SpinLock::~SpinLock() { pthread_spin_destroy(&spin_); }

void SpinLock::lock() { pthread_spin_lock(&spin_); }

void SpinLock::unlock() { pthread_spin_unlock(&spin_); }

}  // namespace vlt

#ifndef UTIL_THREAD_H
#define UTIL_THREAD_H

// A POSIX thread that starts at construction and is joined at destruction,
// optionally pinned to one processor group.

#include <pthread.h>

#include <functional>

namespace vlt {

class Thread {
 public:
  // Worker stacks hold a full copy of the kernel context, so they never get
  // less than this, whatever the process's default is.
  static constexpr size_t kMinStackSize = size_t(8) << 20;

  // Starts the thread at once; group -1 leaves its affinity alone.
  // Throws std::system_error when the thread cannot be created.
  explicit Thread(std::function<void()> run_cb, int group = -1);
  ~Thread();

  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  // True when the thread was joined by this call.
  bool join();

  int group() const { return group_; }

 private:
  static void *run(void *arg);

  std::function<void()> run_cb_;
  pthread_t pthread_id_;
  bool joined_;
  int group_;
};

// The POSIX spin lock, private to this process. For short critical
// sections only: a waiting thread burns its processor.
class SpinLock {
 public:
  SpinLock();
  ~SpinLock();

  SpinLock(const SpinLock &) = delete;
  SpinLock &operator=(const SpinLock &) = delete;

  void lock();
  void unlock();

 private:
  pthread_spinlock_t spin_;
};

}  // namespace vlt

#endif

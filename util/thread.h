#ifndef UTIL_THREAD_H
#define UTIL_THREAD_H

// A POSIX thread that starts at construction and is joined at destruction,
// optionally pinned to one processor group.

#include <pthread.h>

#include <functional>
#include <new>
#include <system_error>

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

// One object of T per thread, made on the thread's first get() and deleted
// when the thread ends. A C++ thread_local with a destructor would do the
// same, but the runtime registers that destructor with a heap allocation on
// each thread's first use and aborts the process when it fails, which a
// memory limit makes happen; a pthread key's destructor slot needs none.
// The main thread's object lives until the process ends.
template<typename T> class ThreadOwned {
 public:
  // Throws std::bad_alloc when the object cannot be made.
  static T &get() {
    T *object = slot();
    if (object == nullptr) {
      object = new T();
      if (pthread_setspecific(key(), object) != 0) {
        delete object;
        throw std::bad_alloc();
      }
      slot() = object;
    }
    return *object;
  }

 private:
  static T *&slot() {
    thread_local T *object = nullptr;
    return object;
  }

  static pthread_key_t key() {
    static const pthread_key_t made = [] {
      pthread_key_t k;
      const int err = pthread_key_create(&k, [](void *p) { delete static_cast<T *>(p); });
      if (err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_key_create");
      }
      return k;
    }();
    return made;
  }
};

}  // namespace vlt

#endif

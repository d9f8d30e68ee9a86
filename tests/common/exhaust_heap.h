#ifndef TESTS_COMMON_EXHAUST_HEAP_H
#define TESTS_COMMON_EXHAUST_HEAP_H

// For a forked child only: limits the address space to a little above what
// the process holds and takes the heap until not even a small block is
// left, so that the calling thread's next allocation fails. Nothing is
// given back. False when the limit cannot be set.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace lumo_test {

inline bool ExhaustHeap() {
  // Read without stdio, whose buffers would come from the heap and go back
  // to it, ready for the allocation that is meant to fail.
  char text[64] = {};
  const int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return false;
  const rlim_t held = rlim_t(std::strtol(text, nullptr, 10)) * rlim_t(sysconf(_SC_PAGESIZE));
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = held + (rlim_t(16) << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Chained through the blocks themselves, so that no allocation is dead.
  void *volatile chain = nullptr;
  for (size_t size = size_t(1) << 20; size >= sizeof(void *); size /= 2) {
    while (void *p = std::malloc(size)) {
      *static_cast<void **>(p) = chain;
      chain = p;
    }
  }
  return true;
}

// For a forked child only: runs `first_use` on a new thread after
// ExhaustHeap. 0 when it threw std::bad_alloc, as any allocation may, 4
// when it did not throw, 3 when the limit could not be set. A process that
// aborts instead shows the fault.
inline int FirstUseWithoutHeap(const std::function<void()> &first_use) {
  int result = 2;
  std::thread user([&] {
    if (!ExhaustHeap()) {
      result = 3;
      return;
    }
    try {
      first_use();
      result = 4;
    } catch (const std::bad_alloc &) {
      result = 0;
    }
  });
  user.join();
  return result;
}

}  // namespace lumo_test

#endif  // TESTS_COMMON_EXHAUST_HEAP_H

#ifndef UTIL_GUARDED_ALLOCATOR_H
#define UTIL_GUARDED_ALLOCATOR_H

// Counted, 16-byte aligned storage for the renderer's bulk data; blocks of a
// cache line or more start on a line, so that a 64-byte record at a 64-byte
// stride (a binary hierarchy node) is one line, not two. The render
// statistics read the usage and peak counters.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace vlt {

void guarded_mem_count_alloc(size_t n);
void guarded_mem_count_free(size_t n);
size_t guarded_mem_used();
size_t guarded_mem_peak();

// Null when the system refuses (or the size cannot be represented).
void *aligned_malloc(size_t size, size_t alignment);
// Null is ignored.
void aligned_free(void *ptr);

// The standard allocation failure, with the text the renderer reports.
class bad_allocation : public std::bad_alloc {
 public:
  const char *what() const noexcept override { return "bad allocation"; }
};

template<typename T> class GuardedAllocator {
 public:
  typedef T value_type;
  typedef T *pointer;
  typedef const T *const_pointer;
  typedef T &reference;
  typedef const T &const_reference;
  typedef size_t size_type;
  typedef ptrdiff_t difference_type;

  template<typename U> struct rebind {
    typedef GuardedAllocator<U> other;
  };

  GuardedAllocator() noexcept = default;
  template<typename U> GuardedAllocator(const GuardedAllocator<U> &) noexcept {}

  static constexpr size_t alignment = alignof(T) > 16 ? alignof(T) : 16;
  static constexpr size_t kLineSize = 64;

  T *allocate(size_t n, const void * /*hint*/ = nullptr)
  {
    if (n == 0) {
      return nullptr;
    }
    if (n > max_size()) {
      throw bad_allocation();
    }
    const size_t size = n * sizeof(T);
    const size_t align = size >= kLineSize && alignment < kLineSize ? kLineSize : alignment;
    T *mem = static_cast<T *>(vlt::aligned_malloc(size, align));
    if (mem == nullptr) {
      throw bad_allocation();
    }
    guarded_mem_count_alloc(size);
    return mem;
  }

  void deallocate(T *p, size_t n)
  {
    if (p == nullptr) {
      return;
    }
    guarded_mem_count_free(n * sizeof(T));
    vlt::aligned_free(p);  // qualified: ADL would also find OIIO::aligned_free for ustring
  }

  size_t max_size() const noexcept
  {
    // Leave room for the block header and alignment gap.
    return (std::numeric_limits<size_t>::max() / 2) / sizeof(T);
  }

  template<typename U, typename... Args> void construct(U *p, Args &&...args)
  {
    ::new (static_cast<void *>(p)) U(static_cast<Args &&>(args)...);
  }
  template<typename U> void destroy(U *p) { p->~U(); }

  bool operator==(const GuardedAllocator &) const noexcept { return true; }
  bool operator!=(const GuardedAllocator &) const noexcept { return false; }
};

}  // namespace vlt

#endif

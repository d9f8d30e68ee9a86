/*
 * Manages one heap block through a pointer, a count of elements in use and a count of elements
 * allocated. Growth in resize, reserve and push_back allocates a new block, copies the used bytes
 * across and releases the old block, so pointers and iterators into the array become stale. An
 * array without storage has a null pointer and both counts at zero. The copy constructor and copy
 * assignment duplicate the bytes, while moves hand over the block. Because of the bytewise
 * copying, T must be trivially copyable.
 */
#ifndef UTIL_ARRAY_H
#define UTIL_ARRAY_H

// The renderer's growable array of plain data: node array sockets and device
// arrays. Elements are copied bytewise and not constructed or destroyed.
// Layout is exactly data, size, capacity (24 bytes).

#include <cstddef>
#include <cstring>

#include "util/guarded_allocator.h"

namespace vlt {

template<typename T> class array {
 public:
  array() : data_(nullptr), datasize_(0), capacity_(0) {}

  explicit array(size_t newsize) : data_(nullptr), datasize_(0), capacity_(0)
  {
    if (newsize > 0) {
      data_ = allocate(newsize);
      datasize_ = newsize;
      capacity_ = newsize;
    }
  }

  array(const array &from) : data_(nullptr), datasize_(0), capacity_(0)
  {
    if (from.datasize_ > 0) {
      // Sized to the elements in use, so spare capacity in the source is not carried over.
      data_ = allocate(from.datasize_);
      std::memcpy(static_cast<void *>(data_), from.data_, from.datasize_ * sizeof(T));
      datasize_ = from.datasize_;
      capacity_ = datasize_;
    }
  }

  array(array &&from) noexcept
      : data_(from.data_), datasize_(from.datasize_), capacity_(from.capacity_)
  {
    // The source must forget the block, or both destructors would release it.
    from.data_ = nullptr;
    from.datasize_ = 0;
    from.capacity_ = 0;
  }

  ~array() { deallocate(data_, capacity_); }

  array &operator=(const array &from)
  {
    if (this != &from) {
      // Reuses the current block when it is large enough: assigning 3 elements to an array of
      // capacity 10 leaves the capacity at 10. An empty source releases the block.
      resize(from.datasize_);
      if (datasize_ > 0) {
        std::memcpy(static_cast<void *>(data_), from.data_, datasize_ * sizeof(T));
      }
    }
    return *this;
  }

  array &operator=(array &&from) noexcept
  {
    steal_data(from);
    return *this;
  }

  // Compares bytes, not values: for floats, 0.0 and -0.0 differ, while a NaN equals one with the
  // same bits. Capacity is ignored.
  bool operator==(const array &other) const
  {
    if (datasize_ != other.datasize_) {
      return false;
    }
    return datasize_ == 0 ||
           std::memcmp(static_cast<const void *>(data_), other.data_, datasize_ * sizeof(T)) == 0;
  }

  bool operator!=(const array &other) const { return !(*this == other); }

  // Takes other's storage; other is left empty. Stealing from itself does nothing.
  void steal_data(array &from)
  {
    if (this != &from) {
      clear();
      data_ = from.data_;
      datasize_ = from.datasize_;
      capacity_ = from.capacity_;
      from.data_ = nullptr;
      from.datasize_ = 0;
      from.capacity_ = 0;
    }
  }

  // Resizing to 0 releases the storage; shrinking keeps the capacity; growing
  // reallocates exactly. New elements are left uninitialised.
  T *resize(size_t newsize)
  {
    if (newsize == 0) {
      clear();
    }
    else if (newsize != datasize_) {
      if (newsize > capacity_) {
        T *newdata = allocate(newsize);
        if (data_ != nullptr) {
          const size_t n = datasize_ < newsize ? datasize_ : newsize;
          std::memcpy(static_cast<void *>(newdata), data_, n * sizeof(T));
          // Release takes the allocated count, not the used one, so this must run before capacity_
          // is overwritten.
          deallocate(data_, capacity_);
        }
        data_ = newdata;
        capacity_ = newsize;
      }
      datasize_ = newsize;
    }
    return data_;
  }

  T *resize(size_t newsize, const T &value)
  {
    // Saved first because resize overwrites datasize_. Going from 2 to 5 elements fills indices 2
    // to 4; when shrinking, the loop does not run.
    const size_t oldsize = datasize_;
    resize(newsize);
    for (size_t i = oldsize; i < newsize; i++) {
      data_[i] = value;
    }
    return data_;
  }

  void clear()
  {
    if (data_ != nullptr) {
      deallocate(data_, capacity_);
      data_ = nullptr;
    }
    datasize_ = 0;
    capacity_ = 0;
  }

  // Only ever enlarges the block; the element count stays as it was.
  void reserve(size_t newcapacity)
  {
    if (newcapacity > capacity_) {
      T *newdata = allocate(newcapacity);
      if (data_ != nullptr) {
        const size_t n = datasize_ < newcapacity ? datasize_ : newcapacity;
        std::memcpy(static_cast<void *>(newdata), data_, n * sizeof(T));
        deallocate(data_, capacity_);
      }
      data_ = newdata;
      capacity_ = newcapacity;
    }
  }

  void push_back(const T &t)
  {
    if (datasize_ == capacity_) {
      // Copy first: t may live inside the storage about to be released.
      const T value = t;
      // Grows by about a fifth to spread out the cost of copying: a full array of 10 gets (10 + 1)
      // * 1.2 = 13.2, truncated to 13. The + 1 guarantees room for the new element even at small
      // sizes.
      reserve(datasize_ == 0 ? 1 : static_cast<size_t>((datasize_ + 1) * 1.2));
      data_[datasize_++] = value;
    }
    else {
      data_[datasize_++] = t;
    }
  }

  bool empty() const { return datasize_ == 0; }
  size_t size() const { return datasize_; }
  size_t capacity() const { return capacity_; }

  T *data() { return data_; }
  const T *data() const { return data_; }

  // No bounds check: i must be below size().
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }

  T *begin() { return data_; }
  const T *begin() const { return data_; }
  T *end() { return data_ + datasize_; }
  const T *end() const { return data_ + datasize_; }

  T *allocate(size_t n) { return GuardedAllocator<T>().allocate(n); }

  void deallocate(T *p, size_t n)
  {
    if (p != nullptr) {
      GuardedAllocator<T>().deallocate(p, n);
    }
  }

 private:
  T *data_;
  size_t datasize_;
  size_t capacity_;
};

}  // namespace vlt

#endif

#ifndef VLT_DEVICE_DEVICE_MEMORY_H
#define VLT_DEVICE_DEVICE_MEMORY_H

// Host arrays with a device copy. The owner fills the host array; a device
// allocates, fills, reads back and frees the copy through the record.

#include <atomic>
#include <cstdint>

#include "util/array.h"
#include "util/types.h"

namespace vlt {

enum DataType {
  TYPE_UCHAR = 0,
  TYPE_UINT = 1,
  TYPE_INT = 2,
  TYPE_FLOAT = 3,
  TYPE_HALF = 4,
};

// Bytes of one component; 0 for a type outside the table.
inline size_t datatype_size(DataType type) {
  switch (type) {
    case TYPE_UCHAR:
      return 1;
    case TYPE_UINT:
    case TYPE_INT:
    case TYPE_FLOAT:
      return 4;
    case TYPE_HALF:
      return 2;
  }
  return 0;
}

// Kernel use of an array; only GPU devices act on it.
enum MemoryType {
  MEM_READ_ONLY = 0,
  MEM_WRITE_ONLY = 1,
  MEM_READ_WRITE = 2,
};

// Device memory in use by the owner of a device, updated from any thread.
struct Stats {
  std::atomic<uint64_t> mem_used{0};
  std::atomic<uint64_t> mem_peak{0};

  void mem_alloc(uint64_t size) {
    const uint64_t used = mem_used.fetch_add(size) + size;
    uint64_t peak = mem_peak.load();
    while (peak < used && !mem_peak.compare_exchange_weak(peak, used)) {
    }
  }
  void mem_free(uint64_t size) { mem_used.fetch_sub(size); }
};

class device_memory {
 public:
  virtual ~device_memory() {}

  // Bytes of the array: what devices allocate, zero, copy and count.
  uint64_t memory_size() const { return data_elements * data_size * datatype_size(data_type); }

  DataType data_type = TYPE_UCHAR;
  int data_elements = 1;
  // Host address of the first element; 0 while the host array is empty.
  uint64_t data_pointer = 0;
  // Elements.
  uint64_t data_size = 0;
  // Bytes held by the device; 0 when nothing is allocated.
  uint64_t device_size = 0;
  uint64_t data_width = 0;
  uint64_t data_height = 0;
  uint64_t data_depth = 0;
  // The device's handle for the copy; 0 = not allocated.
  uint64_t device_pointer = 0;

 protected:
  device_memory() = default;
  device_memory(const device_memory &) = delete;
  device_memory &operator=(const device_memory &) = delete;
};

template<typename T> struct device_type_traits;
template<> struct device_type_traits<uchar> {
  static const DataType data_type = TYPE_UCHAR;
  static const int num_elements = 1;
};
template<> struct device_type_traits<uchar4> {
  static const DataType data_type = TYPE_UCHAR;
  static const int num_elements = 4;
};
template<> struct device_type_traits<uint> {
  static const DataType data_type = TYPE_UINT;
  static const int num_elements = 1;
};
template<> struct device_type_traits<uint4> {
  static const DataType data_type = TYPE_UINT;
  static const int num_elements = 4;
};
// half is a ushort holding the 16 bits.
template<> struct device_type_traits<half> {
  static const DataType data_type = TYPE_HALF;
  static const int num_elements = 1;
};
template<> struct device_type_traits<half4> {
  static const DataType data_type = TYPE_HALF;
  static const int num_elements = 4;
};
template<> struct device_type_traits<float> {
  static const DataType data_type = TYPE_FLOAT;
  static const int num_elements = 1;
};
template<> struct device_type_traits<float2> {
  static const DataType data_type = TYPE_FLOAT;
  static const int num_elements = 2;
};
template<> struct device_type_traits<float4> {
  static const DataType data_type = TYPE_FLOAT;
  static const int num_elements = 4;
};

template<typename T> class device_vector : public device_memory {
 public:
  device_vector() {
    data_type = device_type_traits<T>::data_type;
    data_elements = device_type_traits<T>::num_elements;
  }

  // The host array of width x height x depth elements (a 0 extent counts
  // as 1); its first elements are kept. Null when that is 0 elements. A
  // refused allocation throws before any field changes.
  T *resize(size_t width, size_t height = 0, size_t depth = 0) {
    foreign_ = nullptr;
    const size_t size = width * (height > 0 ? height : 1) * (depth > 0 ? depth : 1);
    T *p = data.resize(size);
    if (p == nullptr) {
      clear();
      return nullptr;
    }
    data_size = size;
    data_width = width;
    data_height = height;
    data_depth = depth;
    data_pointer = reinterpret_cast<uint64_t>(p);
    return p;
  }

  // Releases the host array. The device copy is the device's to free.
  void clear() {
    foreign_ = nullptr;
    data.clear();
    data_pointer = 0;
    data_size = 0;
    data_width = 0;
    data_height = 0;
    data_depth = 0;
  }

  // Points at count elements owned elsewhere, which must outlive every use
  // of this vector and of its device copy; the host array is released.
  void reference(T *storage, size_t count) {
    data.clear();
    foreign_ = storage;
    data_pointer = reinterpret_cast<uint64_t>(storage);
    data_size = count;
    data_width = count;
    data_height = 0;
    data_depth = 0;
  }

  size_t size() const { return foreign_ ? size_t(data_size) : data.size(); }
  T *host() { return foreign_ ? foreign_ : data.data(); }
  T &operator[](size_t i) { return host()[i]; }
  const T &operator[](size_t i) const { return foreign_ ? foreign_[i] : data[i]; }

  array<T> data;

 private:
  T *foreign_ = nullptr;
};

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_MEMORY_H

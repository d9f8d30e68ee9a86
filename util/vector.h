#ifndef UTIL_VECTOR_H
#define UTIL_VECTOR_H

#include <vector>

#include "util/guarded_allocator.h"

namespace vlt {

// The standard vector over counted, aligned storage.
template<typename T> using vector = std::vector<T, GuardedAllocator<T>>;

}  // namespace vlt

#endif

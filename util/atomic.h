#ifndef UTIL_ATOMIC_H
#define UTIL_ATOMIC_H

// Atomic operations on plain 64-bit counters shared between worker threads.

#include <cstdint>

namespace vlt {

// Both return the value after the change.
inline uint64_t atomic_add_and_fetch(uint64_t *p, uint64_t x) {
  return __atomic_add_fetch(p, x, __ATOMIC_SEQ_CST);
}
inline uint64_t atomic_sub_and_fetch(uint64_t *p, uint64_t x) {
  return __atomic_sub_fetch(p, x, __ATOMIC_SEQ_CST);
}

// Stores new_value when *p holds old_value; returns what *p held before, so
// the swap happened exactly when the result equals old_value.
inline uint64_t atomic_cas(uint64_t *p, uint64_t old_value, uint64_t new_value) {
  __atomic_compare_exchange_n(p, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old_value;
}

// Raises *maximum to value when value is larger, with a single
// compare-and-swap: when another thread changes *maximum in between, its
// value is kept and this one is dropped.
inline void atomic_update_max(uint64_t *maximum, uint64_t value) {
  const uint64_t prev = __atomic_load_n(maximum, __ATOMIC_SEQ_CST);
  if (value > prev) {
    atomic_cas(maximum, prev, value);
  }
}

}  // namespace vlt

#endif  // UTIL_ATOMIC_H

#include "util/guarded_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vlt {

namespace {

std::atomic<uint64_t> g_mem_used{0};
std::atomic<uint64_t> g_mem_peak{0};

// Block bookkeeping of the aligned allocator itself; kept for parity with the
// header layout, never reported.
std::atomic<uint64_t> g_blocks_total{0};
std::atomic<uint64_t> g_blocks_bytes{0};

constexpr size_t kHeaderSize = 16;
constexpr uint64_t kAlignedFlag = 2;

size_t alignment_gap(size_t alignment)
{
  return (alignment - kHeaderSize % alignment) % alignment;
}

}  // namespace

void guarded_mem_count_alloc(size_t n)
{
  const uint64_t used = g_mem_used.fetch_add(n, std::memory_order_relaxed) + n;
  // Retry until the peak is at least this value, so that a racing update
  // never leaves the peak below a usage that was reached.
  uint64_t peak = g_mem_peak.load(std::memory_order_relaxed);
  while (peak < used &&
         !g_mem_peak.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }
}

void guarded_mem_count_free(size_t n)
{
  g_mem_used.fetch_sub(n, std::memory_order_relaxed);
}

size_t guarded_mem_used()
{
  return static_cast<size_t>(g_mem_used.load(std::memory_order_relaxed));
}

size_t guarded_mem_peak()
{
  return static_cast<size_t>(g_mem_peak.load(std::memory_order_relaxed));
}

void *aligned_malloc(size_t size, size_t alignment)
{
  // The header stores the alignment in 16 bits and the block must be able to
  // hold it; the system aligned allocation needs a power of two.
  if (alignment < kHeaderSize) {
    alignment = kHeaderSize;
  }
  if ((alignment & (alignment - 1)) != 0 || alignment > 0x8000) {
    return nullptr;
  }
  const size_t gap = alignment_gap(alignment);
  const size_t limit = std::numeric_limits<size_t>::max() - gap - kHeaderSize - 3;
  if (size > limit) {
    return nullptr;
  }
  const size_t len = (size + 3) & ~size_t(3);
  void *block = nullptr;
  if (posix_memalign(&block, alignment, len + gap + kHeaderSize) != 0 || block == nullptr) {
    return nullptr;
  }
  char *mem = static_cast<char *>(block) + gap + kHeaderSize;
  const uint16_t align16 = static_cast<uint16_t>(alignment);
  const uint64_t len_flagged = static_cast<uint64_t>(len) | kAlignedFlag;
  std::memcpy(mem - 16, &align16, sizeof(align16));
  std::memcpy(mem - 8, &len_flagged, sizeof(len_flagged));
  g_blocks_total.fetch_add(1, std::memory_order_relaxed);
  g_blocks_bytes.fetch_add(len, std::memory_order_relaxed);
  return mem;
}

void aligned_free(void *ptr)
{
  if (ptr == nullptr) {
    return;
  }
  char *mem = static_cast<char *>(ptr);
  uint16_t align16;
  uint64_t len_flagged;
  std::memcpy(&align16, mem - 16, sizeof(align16));
  std::memcpy(&len_flagged, mem - 8, sizeof(len_flagged));
  const uint64_t len = len_flagged & ~uint64_t(3);
  g_blocks_total.fetch_sub(1, std::memory_order_relaxed);
  g_blocks_bytes.fetch_sub(len, std::memory_order_relaxed);
  if (len_flagged & kAlignedFlag) {
    free(mem - kHeaderSize - alignment_gap(align16));
  }
  else {
    free(mem - 8);
  }
}

}  // namespace vlt

#ifndef UTIL_IMAGE_LIMITS_H
#define UTIL_IMAGE_LIMITS_H

// The largest image that any reader of the program accepts. A file's header
// may declare far more pixels than the file holds, so sizes are checked
// against this before anything is allocated for them.

#include <cstdint>

namespace vlt {

constexpr int kMaxImageSide = 16384;
constexpr uint64_t kMaxImagePixels = uint64_t(kMaxImageSide) * kMaxImageSide;

// True when every extent is positive and width x height x depth is at most
// kMaxImagePixels; 2D images pass a depth of 1. Never overflows.
inline bool image_size_allowed(int64_t width, int64_t height, int64_t depth = 1) {
  if (width <= 0 || height <= 0 || depth <= 0) {
    return false;
  }
  const uint64_t limit = kMaxImagePixels;
  if (uint64_t(width) > limit || uint64_t(height) > limit / uint64_t(width)) {
    return false;
  }
  const uint64_t area = uint64_t(width) * uint64_t(height);
  return uint64_t(depth) <= limit / area;
}

}  // namespace vlt

#endif  // UTIL_IMAGE_LIMITS_H

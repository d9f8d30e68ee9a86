#ifndef LUMO_IMAGE_H
#define LUMO_IMAGE_H

// The application's picture type and its image files. Pixel values are kept
// as stored: no colour-space conversion happens here (an 8-bit file value v
// arrives as v / 255).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "util/types.h"

namespace lumo {

class StagedFiles;

struct RgbPixel {
  float r, g, b;
};

// Row-major: pixel (x, y) is element y * width + x, row 0 first. A new image
// has every byte zero.
template <typename T>
class Image {
 public:
  Image() = default;
  Image(int width, int height)
      : width_(width), height_(height), pixels_(new T[Count(width, height)]()) {}
  Image(const Image &other) : Image(other.width_, other.height_) {
    std::copy(other.pixels_.get(), other.pixels_.get() + size(), pixels_.get());
  }
  Image &operator=(const Image &other) {
    if (this != &other) *this = Image(other);
    return *this;
  }
  Image(Image &&) noexcept = default;
  Image &operator=(Image &&) noexcept = default;
  ~Image() = default;

  int width() const { return width_; }
  int height() const { return height_; }
  // Number of pixels.
  size_t size() const { return Count(width_, height_); }

  T *pixels() { return pixels_.get(); }
  const T *pixels() const { return pixels_.get(); }
  T &operator[](size_t i) { return pixels_[i]; }
  const T &operator[](size_t i) const { return pixels_[i]; }
  T &at(int x, int y) { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  const T &at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  T *row(int y) { return pixels_.get() + static_cast<size_t>(y) * width_; }
  const T *row(int y) const { return pixels_.get() + static_cast<size_t>(y) * width_; }

  // Swaps row y with row height - 1 - y; the middle row of an odd height stays.
  void FlipVertically() {
    for (int y = 0; y < height_ / 2; ++y) {
      T *a = row(y);
      T *b = row(height_ - 1 - y);
      for (int x = 0; x < width_; ++x) std::swap(a[x], b[x]);
    }
  }

  // A new image of w x h filtered by the image library (blackman-harris when
  // growing in either direction, lanczos3 otherwise). Null when the library
  // fails. Defined for RgbPixel and vlt::float4.
  std::unique_ptr<Image<T>> Resize(int width, int height) const;

 private:
  static size_t Count(int width, int height) {
    return width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  }

  int32_t width_ = 0;
  int32_t height_ = 0;
  std::unique_ptr<T[]> pixels_;
};

// Images read from files hold at most this many pixels (16384 x 16384).
constexpr uint64_t kMaxImagePixels = uint64_t(1) << 28;

// Null when the file is missing, not a regular file, cannot be opened or
// read, declares more than kMaxImagePixels pixels, or its channel count
// differs from T's (1 for float, 3 for RgbPixel, 4 for vlt::float4). No
// message is printed. Relative names inside the file resolve next to it.
template <typename T>
std::unique_ptr<Image<T>> ReadImage(const std::string &path);

// The format follows the extension; pixels are stored as half floats and the
// library converts them to what the format holds (8 bits for PNG). With flip,
// the last row is written first. The sRGB tag is a tag only, never set for
// OpenEXR. True only when the file was opened, written and closed; the file
// replaces any previous one whole (StagedFiles), so a failure leaves that
// as it was.
template <typename T>
bool WriteImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path);
// The same file staged into a set of outputs, to replace path when the set
// is committed.
template <typename T>
bool StageImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path, StagedFiles *files);

// Joins a colour and an alpha image of equal size into rgba_image, which the
// caller has made with that size.
void CombineRgbAndAlphaImages(const Image<RgbPixel> &rgb_image, const Image<float> &a_image,
                              Image<vlt::float4> *rgba_image);

}  // namespace lumo

#endif  // LUMO_IMAGE_H

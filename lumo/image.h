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
#include <vector>

#include "util/image_limits.h"
#include "util/types.h"

namespace lumo {

class StagedFiles;

struct RgbPixel {
  float r, g, b;
};

// Marks an image whose pixels are left unset, for readers that fill every
// pixel: untouched pages cost no memory when a file ends early.
struct Unfilled {};

// Row-major: pixel (x, y) is element y * width + x, row 0 first. A new image
// has every byte zero.
template <typename T>
class Image {
 public:
  Image() = default;
  Image(int width, int height)
      : width_(width), height_(height), pixels_(new T[Count(width, height)]()) {}
  Image(int width, int height, Unfilled)
      : width_(width), height_(height), pixels_(new T[Count(width, height)]) {}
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

// Images read from files hold at most kMaxImagePixels pixels, the rule the
// renderer's texture loader shares.
using vlt::kMaxImagePixels;
using vlt::kMaxImageSide;

// What an image file's header declares.
struct ImageFileInfo {
  int width() const { return width_; }
  int height() const { return height_; }

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t channels_ = 0;
  int32_t bits_ = 0;  // per channel, as stored
};

// Reads only the header, so that callers can compare the declared size with
// the one they need before anything is allocated for it. False when the
// file is missing, not a regular file or not an image.
bool ReadImageInfo(const std::string &path, ImageFileInfo *info);

// Null when the file is missing, not a regular file, cannot be opened or
// read, declares more than kMaxImagePixels pixels or more than the file can
// hold, or its channel count differs from T's (1 for float, 3 for RgbPixel,
// 4 for vlt::float4). No message is printed. Relative names inside the file
// resolve next to it. The pixel array is filled as the file is read and the
// read stops at the first fault, so a file that declares far more than it
// holds costs only what it holds.
template <typename T>
std::unique_ptr<Image<T>> ReadImage(const std::string &path);

// Bytes that ReadImageResized holds for a file of this header resized to
// width x height pixels of pixel_bytes each: the file's pixels in 8 bits
// (half floats when it stores up to 16 bits per channel, floats beyond)
// and the result.
uint64_t ResizedReadBytes(const ImageFileInfo &info, int width, int height, size_t pixel_bytes);

// Reads the file and resizes it to width x height with the filters of
// Image::Resize, holding the file's pixels in 8 bits where it stores no
// more (so a large 8-bit texture costs a quarter of a float copy), and
// flipping the rows first when asked. Null as ReadImage; when the file was
// read but the resize failed, also sets *resize_failed.
template <typename T>
std::unique_ptr<Image<T>> ReadImageResized(const std::string &path, int width, int height,
                                           bool flip, bool *resize_failed);

// The format follows the extension: PNG files hold 8 bits per channel,
// OpenEXR files half floats, other formats what the image library makes of
// half floats. With flip, the last row is written first. The sRGB tag is a
// tag only, never set for OpenEXR. The image is encoded in memory
// (EncodeImage) and its bytes replace any previous file whole (StagedFiles):
// true only when every byte reached the disk and the file was renamed into
// place; a failure, a full disk included, leaves the previous file as it was.
template <typename T>
bool WriteImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path);
// The same bytes staged into a set of outputs, to replace path when the set
// is committed.
template <typename T>
bool StageImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path, StagedFiles *files);

// The bytes WriteImage stores at path: PNG through our parallel encoder
// (the strongest deflate with max_compression, else a fast one), other
// formats through the image library's in-memory output (or, for the few
// that cannot write to memory, a file of its own next to path, read back).
// False when no format matches the extension or encoding fails.
template <typename T>
bool EncodeImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                 const std::string &path, std::vector<unsigned char> *bytes);


// Joins a colour and an alpha image of equal size into rgba_image, which the
// caller has made with that size.
void CombineRgbAndAlphaImages(const Image<RgbPixel> &rgb_image, const Image<float> &a_image,
                              Image<vlt::float4> *rgba_image);

}  // namespace lumo

#endif  // LUMO_IMAGE_H

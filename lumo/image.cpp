#include "lumo/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>

#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/png_encoder.h"
#include "util/image_limits.h"
#include "util/image_read.h"

namespace lumo {

namespace {

template <typename T>
struct PixelChannels;
template <>
struct PixelChannels<float> {
  static constexpr int kCount = 1;
};
template <>
struct PixelChannels<RgbPixel> {
  static constexpr int kCount = 3;
};
template <>
struct PixelChannels<vlt::float4> {
  static constexpr int kCount = 4;
};

static_assert(sizeof(RgbPixel) == 3 * sizeof(float), "RgbPixel must be three packed floats");

// Makes the image's directory current while it is read, so that formats
// naming further files by relative name find them next to the image.
class ImageDirectory {
 public:
  explicit ImageDirectory(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      file_name_ = path;
      return;
    }
    file_name_ = path.substr(slash + 1);
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    char *previous = getcwd(nullptr, 0);
    if (previous == nullptr) {
      // Without a way back, read by the full path instead.
      file_name_ = path;
      return;
    }
    if (chdir(dir.c_str()) == 0) {
      previous_ = previous;
      changed_ = true;
    } else {
      file_name_ = path;
    }
    free(previous);
  }
  ~ImageDirectory() {
    if (changed_ && chdir(previous_.c_str()) != 0) {
      LogError("Failed to restore working directory %s", previous_.c_str());
    }
  }
  ImageDirectory(const ImageDirectory &) = delete;
  ImageDirectory &operator=(const ImageDirectory &) = delete;

  const std::string &file_name() const { return file_name_; }

 private:
  std::string file_name_;
  std::string previous_;
  bool changed_ = false;
};

}  // namespace

namespace {

// Opens the file's header; null (with the library's message cleared) when
// the path is no regular file or no image.
std::unique_ptr<OIIO::ImageInput> OpenImage(const ImageDirectory &directory) {
  // Only regular files that start like an image: opening a FIFO would wait
  // for a writer forever, and the format probe walks other files whole.
  // By the name it opens under: the image's directory is current now.
  std::string why;
  if (!vlt::image_file_probe_allowed(directory.file_name(), &why)) return nullptr;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(directory.file_name(), &config);
  if (!input) OIIO::geterror();
  // Every conversion runs on the calling thread: the library's own pool
  // starts a thread per core on first use, and when one cannot start (a
  // memory limit) it hangs or crashes. Our images are small.
  if (input) input->threads(1);
  return input;
}

// The size comes from the file's header, which may promise far more pixels
// than the file holds: such a file is refused before anything is allocated.
bool UsableSize(const ImageDirectory &directory, const OIIO::ImageInput &input) {
  const OIIO::ImageSpec &spec = input.spec();
  struct stat st;
  if (!vlt::image_size_allowed(spec.width, spec.height) ||
      stat(directory.file_name().c_str(), &st) != 0) {
    return false;
  }
  return vlt::image_file_size_refusal(spec, input.format_name(), uint64_t(st.st_size)).empty();
}

// Reads every channel, stopping at the first fault the library records, so
// that a file which ends early costs only the rows it holds.
bool ReadPixels(OIIO::ImageInput *input, int channels, OIIO::TypeDesc type, void *first,
                OIIO::stride_t y_stride) {
  std::string why;
  return vlt::image_read_checked(*input, channels, type, first, OIIO::AutoStride, y_stride,
                                 OIIO::AutoStride, &why);
}

int StoredBits(const OIIO::ImageSpec &spec) { return vlt::image_stored_bits(spec); }

}  // namespace

bool ReadImageInfo(const std::string &path, ImageFileInfo *info) {
  ImageDirectory directory(path);
  auto input = OpenImage(directory);
  if (!input) return false;
  const OIIO::ImageSpec &spec = input->spec();
  info->width_ = spec.width;
  info->height_ = spec.height;
  info->channels_ = spec.nchannels;
  info->bits_ = StoredBits(spec);
  input->close();
  OIIO::geterror();
  return true;
}

template <typename T>
std::unique_ptr<Image<T>> ReadImage(const std::string &path) {
  ImageDirectory directory(path);
  auto input = OpenImage(directory);
  if (!input) return nullptr;
  const OIIO::ImageSpec &spec = input->spec();
  if (spec.nchannels != PixelChannels<T>::kCount || !UsableSize(directory, *input)) {
    input->close();
    return nullptr;
  }
  std::unique_ptr<Image<T>> image;
  try {
    image = std::make_unique<Image<T>>(spec.width, spec.height, Unfilled());
  } catch (const std::bad_alloc &) {
    input->close();
    return nullptr;
  }
  bool read = ReadPixels(input.get(), PixelChannels<T>::kCount, OIIO::TypeDesc::FLOAT,
                         image->pixels(), OIIO::AutoStride);
  bool closed = input->close();
  OIIO::geterror();
  if (!read || !closed) return nullptr;
  return image;
}

uint64_t ResizedReadBytes(const ImageFileInfo &info, int width, int height, size_t pixel_bytes) {
  const uint64_t source_sample = info.bits_ <= 8 ? 1 : info.bits_ <= 16 ? 2 : sizeof(float);
  return static_cast<uint64_t>(std::max(info.width_, 0)) * std::max(info.height_, 0) *
             std::max(info.channels_, 0) * source_sample +
         static_cast<uint64_t>(std::max(width, 0)) * std::max(height, 0) * pixel_bytes;
}

namespace {

// A filter that is sharp without ringing when enlarging, chosen here rather
// than left to the library so that the choice does not depend on its version.
const char *ResizeFilter(int from_width, int from_height, int to_width, int to_height) {
  return to_width > from_width || to_height > from_height ? "blackman-harris" : "lanczos3";
}

}  // namespace

template <typename T>
std::unique_ptr<Image<T>> ReadImageResized(const std::string &path, int width, int height,
                                           bool flip, bool *resize_failed) {
  constexpr int kChannels = PixelChannels<T>::kCount;
  if (resize_failed) *resize_failed = false;
  if (width <= 0 || height <= 0) return nullptr;
  ImageDirectory directory(path);
  auto input = OpenImage(directory);
  if (!input) return nullptr;
  const OIIO::ImageSpec spec = input->spec();
  if (spec.nchannels != kChannels || !UsableSize(directory, *input)) {
    input->close();
    return nullptr;
  }
  // Samples of up to 16 bits keep more precision as half floats than the
  // 8-bit atlas shows, at half the memory of float.
  const int bits = StoredBits(spec);
  const OIIO::TypeDesc type = bits <= 8    ? OIIO::TypeDesc::UINT8
                              : bits <= 16 ? OIIO::TypeDesc::HALF
                                           : OIIO::TypeDesc::FLOAT;
  const size_t sample = type.size();
  const OIIO::stride_t row_bytes = static_cast<OIIO::stride_t>(sample) * kChannels * spec.width;
  std::unique_ptr<unsigned char[]> pixels;
  std::unique_ptr<Image<T>> result;
  try {
    pixels.reset(new unsigned char[static_cast<size_t>(row_bytes) * spec.height]);
    result = std::make_unique<Image<T>>(width, height, Unfilled());
  } catch (const std::bad_alloc &) {
    input->close();
    if (resize_failed) *resize_failed = true;
    return nullptr;
  }
  unsigned char *first = pixels.get();
  OIIO::stride_t y_stride = row_bytes;
  if (flip) {
    first += row_bytes * (spec.height - 1);
    y_stride = -row_bytes;
  }
  const bool read = ReadPixels(input.get(), kChannels, type, first, y_stride);
  const bool closed = input->close();
  OIIO::geterror();
  if (!read || !closed) return nullptr;

  // Both buffers wrap our arrays: no further copy of either image.
  OIIO::ImageBuf source(OIIO::ImageSpec(spec.width, spec.height, kChannels, type), pixels.get());
  OIIO::ImageBuf destination(OIIO::ImageSpec(width, height, kChannels, OIIO::TypeDesc::FLOAT),
                             result->pixels());
  source.threads(1);
  destination.threads(1);
  const char *filter = ResizeFilter(spec.width, spec.height, width, height);
  if (!OIIO::ImageBufAlgo::resize(destination, source, filter, 0.0f, {}, 1)) {
    OIIO::geterror();
    if (resize_failed) *resize_failed = true;
    return nullptr;
  }
  return result;
}

namespace {

bool PathExtensionIs(const std::string &path, const char *extension) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return OIIO::Strutil::iequals(path.substr(dot + 1), extension);
}

// Formats other than PNG, encoded by the image library. Formats that cannot
// write to memory are written by it next to the target and read back.
template <typename T>
bool EncodeWithLibrary(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                       const std::string &path, std::vector<unsigned char> *bytes) {
  auto output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();
    return false;
  }
  output->threads(1);
  OIIO::ImageSpec spec(image.width(), image.height(), PixelChannels<T>::kCount,
                       OIIO::TypeDesc::HALF);
  const std::string format = output->format_name();
  if (format != "openexr" && srgb) spec.attribute("oiio:ColorSpace", "sRGB");
  if (format == "png") {
    spec.attribute("compression", "filtered");
    spec.attribute("png:compressionLevel", max_compression ? 9 : 1);
  }
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const bool in_memory = output->supports("ioproxy");
  OIIO::Filesystem::IOVecOutput memory(*bytes);
  if (in_memory) {
    if (!output->set_ioproxy(&memory)) {
      OIIO::geterror();
      return false;
    }
  }
  const OIIO::stride_t row_bytes = static_cast<OIIO::stride_t>(sizeof(T)) * image.width();
  const T *first = image.pixels();
  OIIO::stride_t y_stride = row_bytes;
  if (flip && image.height() > 0) {
    first = image.row(image.height() - 1);
    y_stride = -row_bytes;
  }
  auto write = [&](const std::string &name) {
    if (!output->open(name, spec, OIIO::ImageOutput::Create)) {
      OIIO::geterror();
      return false;
    }
    // Converted here, on this thread, to the file's own format: the library's
    // conversion would start its thread pool, which cannot start under a
    // memory limit.
    const OIIO::ImageSpec &opened = output->spec();
    const OIIO::TypeDesc native = opened.format;
    std::vector<unsigned char> converted(opened.image_bytes(true));
    const bool fits = opened.channelformats.empty() && opened.nchannels == spec.nchannels;
    const bool written =
        fits ? OIIO::convert_image(spec.nchannels, image.width(), image.height(), 1, first,
                                   OIIO::TypeDesc::FLOAT, sizeof(T), y_stride, OIIO::AutoStride,
                                   converted.data(), native, OIIO::AutoStride, OIIO::AutoStride,
                                   OIIO::AutoStride) &&
                   output->write_image(native, converted.data())
             : output->write_image(OIIO::TypeDesc::FLOAT, first, sizeof(T), y_stride);
    const bool closed = output->close();
    OIIO::geterror();
    return written && closed;
  };
  if (in_memory) return write(path);
  // The library writes a scratch file of its own (exclusive, next to path),
  // which is read back and never renamed.
  StagedFiles scratch;
  const bool read = scratch.StageWith(path, [&](const std::string &temporary) {
    if (!write(temporary)) return false;
    std::vector<char> file;
    if (!ReadFileBytes(temporary, &file)) return false;
    bytes->assign(file.begin(), file.end());
    return true;
  });
  scratch.Discard();
  return read;
}

}  // namespace

template <typename T>
bool EncodeImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                 const std::string &path, std::vector<unsigned char> *bytes) {
  bytes->clear();
  if (!PathExtensionIs(path, "png")) {
    return EncodeWithLibrary(image, flip, srgb, max_compression, path, bytes);
  }
  static_assert(sizeof(T) == PixelChannels<T>::kCount * sizeof(float), "packed float pixels");
  PngRows rows;
  rows.width = image.width();
  rows.height = image.height();
  rows.channels = PixelChannels<T>::kCount;
  const std::ptrdiff_t row_floats = static_cast<std::ptrdiff_t>(rows.channels) * rows.width;
  if (rows.height > 0) {
    rows.first = reinterpret_cast<const float *>(flip ? image.row(image.height() - 1)
                                                      : image.pixels());
  }
  rows.stride = flip ? -row_floats : row_floats;
  return EncodePng(rows, srgb, max_compression ? 9 : 1, bytes);
}

template <typename T>
bool StageImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path, StagedFiles *files) {
  std::vector<unsigned char> bytes;
  if (!EncodeImage(image, flip, srgb, max_compression, path, &bytes)) return false;
  return files->Stage(path, bytes.data(), bytes.size());
}

template <typename T>
bool WriteImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path) {
  StagedFiles files;
  return StageImage(image, flip, srgb, max_compression, path, &files) && files.Commit();
}

template <typename T>
std::unique_ptr<Image<T>> Image<T>::Resize(int width, int height) const {
  constexpr int kChannels = PixelChannels<T>::kCount;
  if (width <= 0 || height <= 0 || width_ <= 0 || height_ <= 0) return nullptr;
  OIIO::ImageBuf source(OIIO::ImageSpec(width_, height_, kChannels, OIIO::TypeDesc::FLOAT));
  source.threads(1);
  if (!source.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, pixels())) return nullptr;
  OIIO::ImageBuf destination(OIIO::ImageSpec(width, height, kChannels, OIIO::TypeDesc::FLOAT));
  destination.threads(1);
  const char *filter = ResizeFilter(width_, height_, width, height);
  if (!OIIO::ImageBufAlgo::resize(destination, source, filter, 0.0f, {}, 1)) {
    OIIO::geterror();
    return nullptr;
  }
  auto result = std::make_unique<Image<T>>(width, height);
  if (!destination.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, result->pixels())) {
    return nullptr;
  }
  return result;
}

void CombineRgbAndAlphaImages(const Image<RgbPixel> &rgb_image, const Image<float> &a_image,
                              Image<vlt::float4> *rgba_image) {
  LUMO_ASSERT(rgb_image.width() == a_image.width() && rgb_image.width() == rgba_image->width() &&
              rgb_image.height() == a_image.height() &&
              rgb_image.height() == rgba_image->height());
  const size_t n = rgb_image.size();
  for (size_t i = 0; i < n; ++i) {
    const RgbPixel &c = rgb_image[i];
    (*rgba_image)[i] = vlt::float4{c.r, c.g, c.b, a_image[i]};
  }
}

template std::unique_ptr<Image<float>> ReadImage<float>(const std::string &);
template std::unique_ptr<Image<RgbPixel>> ReadImage<RgbPixel>(const std::string &);
template std::unique_ptr<Image<vlt::float4>> ReadImage<vlt::float4>(const std::string &);
template bool WriteImage<float>(const Image<float> &, bool, bool, bool, const std::string &);
template bool WriteImage<RgbPixel>(const Image<RgbPixel> &, bool, bool, bool, const std::string &);
template bool WriteImage<vlt::float4>(const Image<vlt::float4> &, bool, bool, bool,
                                      const std::string &);
template bool EncodeImage<float>(const Image<float> &, bool, bool, bool, const std::string &,
                                 std::vector<unsigned char> *);
template bool EncodeImage<RgbPixel>(const Image<RgbPixel> &, bool, bool, bool,
                                    const std::string &, std::vector<unsigned char> *);
template bool EncodeImage<vlt::float4>(const Image<vlt::float4> &, bool, bool, bool,
                                       const std::string &, std::vector<unsigned char> *);
template std::unique_ptr<Image<RgbPixel>> ReadImageResized<RgbPixel>(const std::string &, int,
                                                                     int, bool, bool *);
template std::unique_ptr<Image<vlt::float4>> ReadImageResized<vlt::float4>(const std::string &,
                                                                           int, int, bool, bool *);
template bool StageImage<float>(const Image<float> &, bool, bool, bool, const std::string &,
                                StagedFiles *);
template bool StageImage<RgbPixel>(const Image<RgbPixel> &, bool, bool, bool, const std::string &,
                                   StagedFiles *);
template bool StageImage<vlt::float4>(const Image<vlt::float4> &, bool, bool, bool,
                                      const std::string &, StagedFiles *);
template std::unique_ptr<Image<RgbPixel>> Image<RgbPixel>::Resize(int, int) const;
template std::unique_ptr<Image<vlt::float4>> Image<vlt::float4>::Resize(int, int) const;

}  // namespace lumo

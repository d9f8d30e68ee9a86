#include "lumo/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include "lumo/console.h"
#include "lumo/file_io.h"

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

template <typename T>
std::unique_ptr<Image<T>> ReadImage(const std::string &path) {
  // Only regular files: opening a FIFO would wait for a writer forever.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  ImageDirectory directory(path);
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(directory.file_name(), &config);
  if (!input) {
    OIIO::geterror();  // clear the library's pending message
    return nullptr;
  }
  const OIIO::ImageSpec &spec = input->spec();
  // The size comes from the file's header, which may promise far more
  // pixels than the file holds.
  if (spec.nchannels != PixelChannels<T>::kCount || spec.width <= 0 || spec.height <= 0 ||
      static_cast<uint64_t>(spec.width) * static_cast<uint64_t>(spec.height) > kMaxImagePixels) {
    input->close();
    return nullptr;
  }
  std::unique_ptr<Image<T>> image;
  try {
    image = std::make_unique<Image<T>>(spec.width, spec.height);
  } catch (const std::bad_alloc &) {
    input->close();
    return nullptr;
  }
  bool read = input->read_image(0, 0, 0, PixelChannels<T>::kCount, OIIO::TypeDesc::FLOAT,
                                image->pixels());
  bool closed = input->close();
  if (!read || !closed) return nullptr;
  return image;
}

template <typename T>
bool StageImage(const Image<T> &image, bool flip, bool srgb, bool max_compression,
                const std::string &path, StagedFiles *files) {
  // The format follows the target's extension; the temporary it is written
  // to has none.
  auto output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();
    return false;
  }
  OIIO::ImageSpec spec(image.width(), image.height(), PixelChannels<T>::kCount,
                       OIIO::TypeDesc::HALF);
  const std::string format = output->format_name();
  if (format != "openexr" && srgb) spec.attribute("oiio:ColorSpace", "sRGB");
  if (format == "png") {
    spec.attribute("compression", "filtered");
    spec.attribute("png:compressionLevel", max_compression ? 9 : 1);
  }
  spec.attribute("oiio:UnassociatedAlpha", 1);
  return files->StageWith(path, [&](const std::string &temporary) {
    if (!output->open(temporary, spec, OIIO::ImageOutput::Create)) {
      OIIO::geterror();
      return false;
    }
    const OIIO::stride_t row_bytes = static_cast<OIIO::stride_t>(sizeof(T)) * image.width();
    const T *first = image.pixels();
    OIIO::stride_t y_stride = row_bytes;
    if (flip && image.height() > 0) {
      first = image.row(image.height() - 1);
      y_stride = -row_bytes;
    }
    bool written = output->write_image(OIIO::TypeDesc::FLOAT, first, sizeof(T), y_stride);
    bool closed = output->close();
    if (!written || !closed) OIIO::geterror();
    return written && closed;
  });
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
  if (!source.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, pixels())) return nullptr;
  OIIO::ImageBuf destination(OIIO::ImageSpec(width, height, kChannels, OIIO::TypeDesc::FLOAT));
  // Chosen here rather than left to the library so that the choice does not
  // depend on its version: a sharp but ringing-free filter when enlarging.
  const bool grows = width > width_ || height > height_;
  const char *filter = grows ? "blackman-harris" : "lanczos3";
  if (!OIIO::ImageBufAlgo::resize(destination, source, filter, 0.0f)) {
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
template bool StageImage<float>(const Image<float> &, bool, bool, bool, const std::string &,
                                StagedFiles *);
template bool StageImage<RgbPixel>(const Image<RgbPixel> &, bool, bool, bool, const std::string &,
                                   StagedFiles *);
template bool StageImage<vlt::float4>(const Image<vlt::float4> &, bool, bool, bool,
                                      const std::string &, StagedFiles *);
template std::unique_ptr<Image<RgbPixel>> Image<RgbPixel>::Resize(int, int) const;
template std::unique_ptr<Image<vlt::float4>> Image<vlt::float4>::Resize(int, int) const;

}  // namespace lumo

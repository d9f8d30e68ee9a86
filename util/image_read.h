#ifndef UTIL_IMAGE_READ_H
#define UTIL_IMAGE_READ_H

// Reading the pixels of an opened image file so that a header which lies
// about the file costs only what the file holds: the size is checked
// against the file before anything is allocated for it, and the read stops
// at the first fault the library records.

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/image_limits.h"

namespace vlt {

// Bits per channel as the file stores them (a PNG of 4-bit samples still
// arrives as 8-bit data).
inline int image_stored_bits(const OIIO::ImageSpec &spec) {
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  return bits > 0 ? bits : int(spec.format.size() * 8);
}

// The fewest bytes a file of this header holds when it stores its samples
// uncompressed (a TIFF or OpenEXR file that says so, a binary PNM file), 0
// when it compresses them or the bound is unknown. A palette TIFF stores
// one index per pixel; a YCbCr TIFF may subsample its chroma.
inline uint64_t image_uncompressed_bytes(const OIIO::ImageSpec &spec, const char *format_name) {
  const std::string format = format_name != nullptr ? format_name : "";
  const bool uncompressed = (format == "pnm" && spec.get_int_attribute("pnm:binary", 0) != 0) ||
                            ((format == "tiff" || format == "openexr") &&
                             spec.get_string_attribute("compression") == "none");
  const int depth = spec.depth > 0 ? spec.depth : 1;
  if (!uncompressed || spec.nchannels <= 0 || !image_size_allowed(spec.width, spec.height, depth)) {
    return 0;
  }
  const int photometric =
      format == "tiff" ? spec.get_int_attribute("tiff:PhotometricInterpretation", -1) : -1;
  if (photometric == 6) {
    return 0;
  }
  // The library reports a palette's colours, not the file's indices.
  const int tiff_bits = format == "tiff" ? spec.get_int_attribute("tiff:BitsPerSample", 0) : 0;
  const uint64_t bits = uint64_t(tiff_bits > 0 ? tiff_bits : image_stored_bits(spec));
  uint64_t pixel_bits;
  if (photometric == 3) {
    pixel_bits = bits;
  }
  else if (!spec.channelformats.empty()) {
    pixel_bits = uint64_t(spec.pixel_bytes(true)) * 8;
  }
  else {
    pixel_bits = uint64_t(spec.nchannels) * bits;
  }
  // No file holds pixels this wide; the products below stay in range.
  if (pixel_bits > (uint64_t(1) << 32)) {
    return UINT64_MAX;
  }
  const uint64_t row_bytes = (uint64_t(spec.width) * pixel_bits + 7) / 8;
  return row_bytes * uint64_t(spec.height) * uint64_t(depth);
}

// Empty when a file of file_bytes may hold the pixels the header declares;
// otherwise why not: more 8-bit samples than any format packs into the
// file, or fewer bytes than its uncompressed samples take.
inline std::string image_file_size_refusal(const OIIO::ImageSpec &spec, const char *format_name,
                                           uint64_t file_bytes) {
  const int depth = spec.depth > 0 ? spec.depth : 1;
  if (image_size_plausible(spec.width, spec.height, depth, spec.nchannels, file_bytes) &&
      image_uncompressed_bytes(spec, format_name) <= file_bytes) {
    return "";
  }
  return "the header declares " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
         " pixels, more than a file of " + std::to_string(file_bytes) + " bytes holds";
}

// The first line of the library's message, or what_failed when it has none.
inline std::string image_library_error(OIIO::ImageInput &input, const char *what_failed) {
  std::string text = input.geterror();
  text = text.substr(0, text.find('\n'));
  return text.empty() ? std::string(what_failed) : text;
}

// Reads every channel of subimage 0 into data as read_image does, in bands
// of a few MiB of rows (tiles: the library's own chunks), and stops at the
// first fault the library records: a JPEG or TIFF that ends early is
// otherwise filled with invented pixels to its declared size with only a
// warning. False, with the library's first line in why, on any fault.
inline bool image_read_checked(OIIO::ImageInput &input, int channels, OIIO::TypeDesc format,
                               void *data, OIIO::stride_t xstride, OIIO::stride_t ystride,
                               OIIO::stride_t zstride, std::string *why) {
  // What the open noted is no fault of the pixels.
  input.geterror();
  const OIIO::ImageSpec &spec = input.spec();
  bool read = true;
  if (spec.tile_width == 0 && spec.depth <= 1 && spec.height > 0 && spec.width > 0) {
    const OIIO::stride_t pixel =
        xstride == OIIO::AutoStride ? OIIO::stride_t(format.size()) * channels : xstride;
    const OIIO::stride_t row = ystride == OIIO::AutoStride ? pixel * spec.width : ystride;
    const uint64_t row_bytes = uint64_t(spec.scanline_bytes(true)) + uint64_t(pixel) * spec.width;
    const int band =
        int(std::max<uint64_t>(1, (uint64_t(4) << 20) / std::max<uint64_t>(row_bytes, 1)));
    for (int y = 0; read && y < spec.height; y += band) {
      const int end = std::min(spec.height, y + band);
      char *first = static_cast<char *>(data) + OIIO::stride_t(y) * row;
      read = input.read_scanlines(0, 0, spec.y + y, spec.y + end, 0, 0, channels, format, first,
                                  xstride, row) &&
             !input.has_error();
    }
  }
  else {
    struct Watch {
      static bool stop(void *opaque, float) {
        return static_cast<OIIO::ImageInput *>(opaque)->has_error();
      }
    };
    read = input.read_image(0, 0, 0, channels, format, data, xstride, ystride, zstride,
                            &Watch::stop, &input);
  }
  if (read && !input.has_error()) {
    return true;
  }
  *why = image_library_error(input, "read failed");
  return false;
}

}  // namespace vlt

#endif  // UTIL_IMAGE_READ_H

#ifndef TESTS_COMMON_LYING_IMAGES_H
#define TESTS_COMMON_LYING_IMAGES_H

// Small image files whose headers declare far more pixels than they hold,
// as a truncated or hostile file does. Header-only: only the tests that
// link the image library include it.

#include <sys/resource.h>
#include <zlib.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumo_test {

// The largest resident size that any program this test ran and waited for
// reached, in KiB.
inline long PeakChildResidentKib() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

inline std::string ReadAllBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteAllBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A 4 x 4 image of the format that path's extension names.
inline bool WriteSmallImage(const std::string &path, int channels, OIIO::TypeDesc format) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(4, 4, channels, format);
  if (!out->open(path, spec)) return false;
  std::vector<float> pixels(16 * channels, 0.5f);
  const bool written = out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
  return out->close() && written;
}

inline void PutBigEndian(std::string *bytes, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*bytes)[at + k] = static_cast<char>(v >> (24 - 8 * k));
}

// A PNG of about 100 bytes (8 or 16 bits per channel) whose header, with a
// valid checksum, declares width x height pixels.
inline bool WriteLyingPng(const std::string &path, int channels, uint32_t width, uint32_t height,
                          OIIO::TypeDesc format = OIIO::TypeDesc::UINT8) {
  if (!WriteSmallImage(path, channels, format)) return false;
  std::string png = ReadAllBytes(path);
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return false;
  PutBigEndian(&png, 16, width);
  PutBigEndian(&png, 20, height);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(&png[12]), 17);
  PutBigEndian(&png, 29, static_cast<uint32_t>(crc));
  return WriteAllBytes(path, png);
}

// A half-float OpenEXR file of a few kilobytes whose data and display
// windows declare width x height pixels, with a chunk table of that height
// whose entries all point at the one small chunk the file holds.
inline bool WriteLyingExr(const std::string &path, int channels, int32_t width, int32_t height,
                          bool uncompressed = false) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(4, 4, channels, OIIO::TypeDesc::HALF);
  // Chunks of 16 rows, or of one row uncompressed.
  const size_t chunk_rows = uncompressed ? 1 : 16;
  spec.attribute("compression", uncompressed ? "none" : "zip");
  if (!out->open(path, spec)) return false;
  std::vector<float> pixels(16 * channels, 0.5f);
  if (!out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) || !out->close()) return false;
  std::string exr = ReadAllBytes(path);
  // Attributes: name, type, 4-byte size, value; an empty name ends them.
  size_t at = 8;
  while (at < exr.size() && exr[at] != '\0') {
    const size_t name_end = exr.find('\0', at);
    const size_t type_end = exr.find('\0', name_end + 1);
    if (type_end == std::string::npos || type_end + 5 > exr.size()) return false;
    int32_t size = 0;
    std::memcpy(&size, &exr[type_end + 1], 4);  // little-endian, as the host
    const std::string name = exr.substr(at, name_end - at);
    if (name == "dataWindow" || name == "displayWindow") {
      const int32_t max[2] = {width - 1, height - 1};
      std::memcpy(&exr[type_end + 5 + 8], max, sizeof(max));
    }
    at = type_end + 5 + static_cast<size_t>(size);
  }
  const size_t table = at + 1;
  if (table + 8 > exr.size()) return false;
  const size_t chunks = (static_cast<size_t>(height) + chunk_rows - 1) / chunk_rows;
  const uint64_t chunk_at = table + 8 * chunks;
  std::string entries;
  for (size_t k = 0; k < chunks; ++k) entries.append(reinterpret_cast<const char *>(&chunk_at), 8);
  exr = exr.substr(0, table) + entries + exr.substr(table + 8);
  return WriteAllBytes(path, exr);
}

// A little-endian TIFF with its directory first and one uncompressed
// strip of held_bytes zeros, whatever width x height x samples x bits the
// header declares. A palette (photometric 3) gets a grey colour map.
inline bool WriteRawTiff(const std::string &path, uint32_t width, uint32_t height, int samples,
                         int bits, int photometric, size_t held_bytes) {
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto put16 = [&](uint32_t v) { tiff += char(v & 0xff), tiff += char(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  const uint32_t colours = photometric == 3 ? 3u << bits : 0;
  const uint32_t entries = colours > 0 ? 10 : 9;
  const uint32_t bits_at = 8 + 2 + 12 * entries + 4;
  const uint32_t map_at = bits_at + (samples > 2 ? 2 * samples : 0);
  const uint32_t strip_at = map_at + 2 * colours;
  const uint64_t row_bytes = (uint64_t(width) * samples * bits + 7) / 8;
  const uint32_t strip_bytes = uint32_t(std::min<uint64_t>(row_bytes * height, UINT32_MAX));
  // Tag, type (3 short, 4 long), count, value or offset; in tag order.
  struct Entry {
    uint32_t tag, type, count, value;
  };
  std::vector<Entry> table = {{256, 4, 1, width},
                              {257, 4, 1, height},
                              {258, 3, uint32_t(samples), samples > 2 ? bits_at : uint32_t(bits)},
                              {259, 3, 1, 1},
                              {262, 3, 1, uint32_t(photometric)},
                              {273, 4, 1, strip_at},
                              {277, 3, 1, uint32_t(samples)},
                              {278, 4, 1, height},
                              {279, 4, 1, strip_bytes}};
  if (colours > 0) table.push_back({320, 3, colours, map_at});
  put16(entries);
  for (const Entry &e : table) {
    put16(e.tag), put16(e.type), put32(e.count);
    if (e.type == 3 && e.count == 1) {
      put16(e.value), put16(0);
    }
    else if (e.type == 3 && e.count == 2) {
      put16(e.value), put16(e.value);
    }
    else {
      put32(e.value);
    }
  }
  put32(0);
  for (int k = 0; samples > 2 && k < samples; ++k) put16(uint32_t(bits));
  for (uint32_t k = 0; k < colours; ++k) put16(((k % (colours / 3)) * 65535u) / (colours / 3 - 1));
  tiff.resize(tiff.size() + held_bytes, '\0');
  return WriteAllBytes(path, tiff);
}

}  // namespace lumo_test

#endif  // TESTS_COMMON_LYING_IMAGES_H

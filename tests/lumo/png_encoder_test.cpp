#include "lumo/png_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lumo/image.h"
#include "util/task.h"

namespace lumo {
namespace {

// Values over the whole 8-bit range and beyond it, NaN and infinities
// included, with smooth stretches and noise so that every row filter wins
// somewhere.
std::vector<float> Samples(int width, int height, int channels) {
  std::vector<float> v(static_cast<size_t>(width) * height * channels);
  uint32_t state = 7u + width * 31u + height;
  for (size_t i = 0; i < v.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const size_t x = i / channels % width, y = i / channels / width;
    switch (state >> 29) {
      case 0: v[i] = static_cast<float>(state >> 8) / 16777216.0f * 1.4f - 0.2f; break;
      case 1: v[i] = (state & 1) ? std::numeric_limits<float>::quiet_NaN()
                                 : ((state & 2) ? 1.0f : -1.0f) * INFINITY; break;
      case 2: v[i] = static_cast<float>((state >> 8) % 256) / 255.0f; break;
      default: v[i] = 0.5f + 0.4f * std::sin(0.05f * x + 0.03f * y + i % channels); break;
    }
  }
  return v;
}

// The file's pixels as bytes, decoded by the image library; empty when it
// cannot read them.
std::vector<unsigned char> Decode(const std::vector<unsigned char> &png, int *channels) {
  OIIO::Filesystem::IOMemReader memory(png.data(), png.size());
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  void *proxy = &memory;
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  auto input = OIIO::ImageInput::open("memory.png", &config);
  std::vector<unsigned char> pixels;
  if (!input) return pixels;
  const OIIO::ImageSpec &spec = input->spec();
  *channels = spec.nchannels;
  pixels.resize(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, pixels.data())) {
    pixels.clear();
  }
  input->close();
  return pixels;
}

// The same samples as the image library's own PNG writer stores them.
std::vector<unsigned char> LibraryPng(const std::vector<float> &samples, int width, int height,
                                      int channels, bool flip, bool srgb = false) {
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput memory(bytes);
  auto output = OIIO::ImageOutput::create("memory.png");
  OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::HALF);
  if (srgb) spec.attribute("oiio:ColorSpace", "sRGB");
  spec.attribute("oiio:UnassociatedAlpha", 1);
  output->set_ioproxy(&memory);
  EXPECT_TRUE(output->open("memory.png", spec));
  const OIIO::stride_t row = static_cast<OIIO::stride_t>(sizeof(float)) * channels * width;
  const float *first = samples.data() + (flip ? static_cast<size_t>(height - 1) * channels * width : 0);
  EXPECT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, first, OIIO::AutoStride,
                                  flip ? -row : row));
  EXPECT_TRUE(output->close());
  return bytes;
}

std::vector<unsigned char> Encode(const std::vector<float> &samples, int width, int height,
                                  int channels, bool flip, int level, bool srgb = true) {
  PngRows rows;
  rows.width = width;
  rows.height = height;
  rows.channels = channels;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(channels) * width;
  rows.first = samples.data() + (flip ? (height - 1) * stride : 0);
  rows.stride = flip ? -stride : stride;
  std::vector<unsigned char> png;
  EXPECT_TRUE(EncodePng(rows, srgb, level, &png));
  return png;
}

TEST(PngEncoderTest, ReadsBackAsTheLibraryWritesAndIgnoresThreadCount) {
  const int wide_band = PngBandRows(4096 * 4 + 1);
  struct Case {
    int width, height, channels;
  };
  const Case cases[] = {
      {1, 1, 4},    {1, 1, 1},    {3, 5, 3},    {7, 2, 1},    {17, 3, 4},   {255, 9, 3},
      {4096, wide_band - 1, 4}, {4096, wide_band, 4}, {4096, wide_band + 1, 4},
      {4096, 2 * wide_band + 1, 4}, {1023, 700, 4},
  };
  for (const Case &c : cases) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels
                                      << (flip ? " flipped" : ""));
      const std::vector<float> samples = Samples(c.width, c.height, c.channels);
      vlt::TaskScheduler::init(1);
      const std::vector<unsigned char> one = Encode(samples, c.width, c.height, c.channels, flip, 9);
      vlt::TaskScheduler::exit();
      vlt::TaskScheduler::init(8);
      const std::vector<unsigned char> eight =
          Encode(samples, c.width, c.height, c.channels, flip, 9);
      vlt::TaskScheduler::exit();
      EXPECT_TRUE(one == eight) << "bytes depend on the number of workers";

      int channels = 0, expect_channels = 0;
      const std::vector<unsigned char> got = Decode(one, &channels);
      const std::vector<unsigned char> expect =
          Decode(LibraryPng(samples, c.width, c.height, c.channels, flip), &expect_channels);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(channels, c.channels);
      EXPECT_TRUE(got == expect) << "pixels differ from the library's own file";
      const std::vector<unsigned char> fast =
          Decode(Encode(samples, c.width, c.height, c.channels, flip, 1), &channels);
      EXPECT_TRUE(fast == expect) << "level 1";
    }
  }
}

// Chunk types in order, each with its data; the image data itself only as
// "IDAT", once however it is split.
std::vector<std::string> Chunks(const std::vector<unsigned char> &png) {
  std::vector<std::string> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t n = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) |
                     (size_t(png[at + 2]) << 8) | png[at + 3];
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    if (type != "IDAT") {
      chunks.push_back(type + std::string(png.begin() + at + 8, png.begin() + at + 8 + n));
    } else if (chunks.empty() || chunks.back() != "IDAT") {
      chunks.push_back(type);
    }
    at += 12 + n;
  }
  return chunks;
}

// Every chunk the image library's own files carry, with the same content:
// header, colour-space chunks and text when tagged, offset.
TEST(PngEncoderTest, CarriesTheLibrarysChunks) {
  for (int channels : {1, 3, 4}) {
    for (bool srgb : {false, true}) {
      SCOPED_TRACE(testing::Message() << channels << (srgb ? " sRGB" : ""));
      const std::vector<float> samples = Samples(5, 3, channels);
      const std::vector<std::string> ours =
          Chunks(Encode(samples, 5, 3, channels, false, 9, srgb));
      const std::vector<std::string> theirs =
          Chunks(LibraryPng(samples, 5, 3, channels, false, srgb));
      EXPECT_EQ(ours, theirs);
      EXPECT_EQ(ours.size(), srgb ? 8u : 4u);
    }
  }
}

// The image data inflated from the file's IDAT chunks; empty when it does
// not inflate to exactly `size` bytes.
std::vector<unsigned char> Inflated(const std::vector<unsigned char> &png, size_t size) {
  std::vector<unsigned char> idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t n = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) |
                     (size_t(png[at + 2]) << 8) | png[at + 3];
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT") {
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
    }
    at += 12 + n;
  }
  std::vector<unsigned char> out(size + 1);
  uLongf length = out.size();
  const bool ok = uncompress(out.data(), &length, idat.data(), idat.size()) == Z_OK;
  out.resize(ok && length == size ? size : 0);
  return out;
}

// Row filters are chosen as the image library's writer chooses them at the
// strongest compression (rows of one pixel aside, which it treats apart), so
// every filtered byte matches: a wrong prediction or cost on any lane of a
// row shows here even where the pixels still read back right.
TEST(PngEncoderTest, FiltersRowsAsTheLibraryDoes) {
  for (int channels : {1, 3, 4}) {
    for (int width : {5, 17, 300, 1023}) {
      SCOPED_TRACE(testing::Message() << width << "x" << channels);
      constexpr int kHeight = 40;
      const std::vector<float> samples = Samples(width, kHeight, channels);
      std::vector<unsigned char> theirs;
      OIIO::Filesystem::IOVecOutput memory(theirs);
      auto output = OIIO::ImageOutput::create("memory.png");
      OIIO::ImageSpec spec(width, kHeight, channels, OIIO::TypeDesc::HALF);
      spec.attribute("oiio:UnassociatedAlpha", 1);
      spec.attribute("compression", "filtered");
      spec.attribute("png:compressionLevel", 9);
      output->set_ioproxy(&memory);
      ASSERT_TRUE(output->open("memory.png", spec));
      ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, samples.data()));
      ASSERT_TRUE(output->close());
      const size_t size = (static_cast<size_t>(width) * channels + 1) * kHeight;
      const std::vector<unsigned char> filtered = Inflated(theirs, size);
      ASSERT_FALSE(filtered.empty());
      EXPECT_TRUE(Inflated(Encode(samples, width, kHeight, channels, false, 9), size) == filtered);
    }
  }
}

}  // namespace
}  // namespace lumo

#include "lumo/image.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/lying_images.h"
#include "common/program.h"
#include "lumo/file_io.h"

namespace lumo {
namespace {

class ImageTest : public testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  lumo_test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

// Pixel (x, y) gets a value that names it, exact in half floats and bytes.
Image<vlt::float4> Pattern(int w, int h) {
  Image<vlt::float4> image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.at(x, y) = vlt::float4{x / 255.0f * 10, y / 255.0f * 10, 51 / 255.0f, (x + y) / 255.0f};
    }
  }
  return image;
}

struct FileInfo {
  int width = 0, height = 0, channels = 0;
  OIIO::TypeDesc format;
  std::string colour_space;  // as the library reports it
  std::vector<float> pixels;  // as stored, row 0 of the file first
};

FileInfo ReadBack(const std::string &path) {
  FileInfo info;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto input = OIIO::ImageInput::open(path, &config);
  if (!input) return info;
  const OIIO::ImageSpec &spec = input->spec();
  info.width = spec.width;
  info.height = spec.height;
  info.channels = spec.nchannels;
  info.format = spec.format;
  info.colour_space = spec.get_string_attribute("oiio:ColorSpace");
  info.pixels.resize(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, info.pixels.data());
  input->close();
  return info;
}

// True when the PNG file carries an sRGB chunk.
bool HasSrgbChunk(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<unsigned char> d(1 << 16);
  d.resize(std::fread(d.data(), 1, d.size(), f));
  std::fclose(f);
  for (size_t i = 8; i + 8 <= d.size();) {
    const size_t n = (size_t(d[i]) << 24) | (size_t(d[i + 1]) << 16) | (d[i + 2] << 8) | d[i + 3];
    if (std::string(d.begin() + i + 4, d.begin() + i + 8) == "sRGB") return true;
    i += 12 + n;
  }
  return false;
}

TEST(ImageBasicsTest, ZeroFilledAndFlip) {
  Image<bool> mask(3, 2);
  for (size_t i = 0; i < mask.size(); ++i) EXPECT_FALSE(mask[i]);
  Image<vlt::float4> empty(0, 5);
  EXPECT_EQ(empty.size(), 0u);
  empty.FlipVertically();

  for (int h : {1, 2, 3, 4}) {
    SCOPED_TRACE(h);
    Image<vlt::float4> image = Pattern(3, h);
    Image<vlt::float4> flipped = image;
    flipped.FlipVertically();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < 3; ++x) EXPECT_EQ(flipped.at(x, y).y, image.at(x, h - 1 - y).y);
    }
    flipped.FlipVertically();
    for (size_t i = 0; i < image.size(); ++i) EXPECT_EQ(flipped[i].y, image[i].y);
  }
}

TEST_F(ImageTest, WritesPngAndExr) {
  const Image<vlt::float4> image = Pattern(3, 2);
  struct Case {
    const char *name;
    bool flip, srgb;
    OIIO::TypeDesc format;
  };
  const Case cases[] = {
      {"a.png", true, true, OIIO::TypeDesc::UINT8},
      {"b.png", false, false, OIIO::TypeDesc::UINT8},
      {"c.exr", true, true, OIIO::TypeDesc::HALF},  // never tagged
      {"d.exr", false, false, OIIO::TypeDesc::HALF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteImage(image, c.flip, c.srgb, true, Path(c.name)));
    FileInfo info = ReadBack(Path(c.name));
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.format, c.format);
    if (c.format == OIIO::TypeDesc::UINT8) {
      EXPECT_EQ(HasSrgbChunk(Path(c.name)), c.srgb);
    } else {
      EXPECT_NE(info.colour_space, "sRGB");
    }
    // Values are stored unconverted; with flip the file holds rows bottom-up.
    for (int y = 0; y < 2; ++y) {
      const int source_y = c.flip ? 1 - y : y;
      for (int x = 0; x < 3; ++x) {
        const float *p = &info.pixels[(y * 3 + x) * 4];
        const vlt::float4 &e = image.at(x, source_y);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], e[k], 1e-4f) << x << "," << y << " " << k;
      }
    }
    // And ReadImage gives back the stored rows.
    auto read = ReadImage<vlt::float4>(Path(c.name));
    ASSERT_TRUE(read);
    EXPECT_NEAR(read->at(2, 0).x, info.pixels[2 * 4], 1e-6f);
    EXPECT_NEAR(read->at(0, 1).y, info.pixels[3 * 4 + 1], 1e-6f);
  }
}

TEST_F(ImageTest, ReadsByChannelCount) {
  // An RGBA PNG with partial alpha, written straight through the library.
  {
    const unsigned char bytes[] = {200, 100, 50, 128, 10, 20, 30, 0};
    auto out = OIIO::ImageOutput::create(Path("rgba.png"));
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(2, 1, 4, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(Path("rgba.png"), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes));
    ASSERT_TRUE(out->close());
  }
  auto rgba = ReadImage<vlt::float4>(Path("rgba.png"));
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->width(), 2);
  ASSERT_EQ(rgba->height(), 1);
  // Alpha is not multiplied in, even where it is 0.
  const float expect[8] = {200, 100, 50, 128, 10, 20, 30, 0};
  for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ((*rgba)[k / 4][k % 4], expect[k] / 255.0f) << k;

  EXPECT_FALSE(ReadImage<RgbPixel>(Path("rgba.png")));
  EXPECT_FALSE(ReadImage<float>(Path("rgba.png")));

  Image<RgbPixel> rgb(2, 2);
  rgb.at(1, 0) = RgbPixel{0.25f, 0.5f, 1.0f};
  ASSERT_TRUE(WriteImage(rgb, false, false, false, Path("rgb.exr")));
  auto rgb_read = ReadImage<RgbPixel>(Path("rgb.exr"));
  ASSERT_TRUE(rgb_read);
  EXPECT_EQ(rgb_read->at(1, 0).g, 0.5f);
  EXPECT_FALSE(ReadImage<vlt::float4>(Path("rgb.exr")));

  Image<float> grey(1, 3);
  grey[2] = 0.75f;
  ASSERT_TRUE(WriteImage(grey, true, false, false, Path("grey.png")));
  auto grey_read = ReadImage<float>(Path("grey.png"));
  ASSERT_TRUE(grey_read);
  EXPECT_FLOAT_EQ((*grey_read)[0], 191.0f / 255.0f);  // flipped, 8 bits

  char before[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  EXPECT_FALSE(ReadImage<vlt::float4>(Path("missing.png")));
  EXPECT_FALSE(ReadImage<vlt::float4>(Path("no-such-dir/rgba.png")));
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
  EXPECT_STREQ(before, after);
}

// The standard CRC-32 of PNG chunks.
uint32_t Crc32(const unsigned char *data, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST_F(ImageTest, RefusesFilesThatAreNoImageToRead) {
  // A small RGB PNG whose header then claims 10^6 x 10^6 pixels (the
  // largest size the PNG library accepts): refused before any allocation.
  ASSERT_TRUE(WriteImage(Image<RgbPixel>(4, 4), false, false, false, Path("small.png")));
  std::string png;
  {
    FILE *f = std::fopen(Path("small.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    png.assign(buffer, std::fread(buffer, 1, sizeof(buffer), f));
    std::fclose(f);
  }
  ASSERT_EQ(png.compare(12, 4, "IHDR"), 0);
  unsigned char *ihdr = reinterpret_cast<unsigned char *>(&png[12]);
  const unsigned char million[4] = {0x00, 0x0f, 0x42, 0x40};
  std::copy(million, million + 4, ihdr + 4);
  std::copy(million, million + 4, ihdr + 8);
  const uint32_t crc = Crc32(ihdr, 17);
  for (int k = 0; k < 4; ++k) ihdr[17 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
  {
    FILE *f = std::fopen(Path("huge.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  }
  EXPECT_FALSE(ReadImage<RgbPixel>(Path("huge.png")));

  // A PNG cut short anywhere: null, after the header or inside the pixels.
  ASSERT_TRUE(WriteImage(Pattern(64, 64), false, false, true, Path("whole.png")));
  const std::string whole = lumo_test::ReadAllBytes(Path("whole.png"));
  for (size_t size : {size_t(8), size_t(33), size_t(60), whole.size() / 2, whole.size() - 13}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(lumo_test::WriteAllBytes(Path("cut.png"), whole.substr(0, size)));
    EXPECT_FALSE(ReadImage<vlt::float4>(Path("cut.png")));
  }

  // A FIFO is refused without waiting for a writer; should the reads
  // block, the watchdog keeps opening the other end so that the test ends
  // and fails.
  ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0644), 0);
  std::atomic<bool> done(false), unblocked(false);
  std::thread watchdog([&] {
    for (int i = 0; !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i < 300 || done) continue;
      unblocked = true;
      const int fd = open(Path("fifo.png").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  });
  EXPECT_FALSE(ReadImage<vlt::float4>(Path("fifo.png")));
  done = true;
  watchdog.join();
  EXPECT_FALSE(unblocked);
}

TEST_F(ImageTest, WriteFailures) {
  const Image<vlt::float4> image = Pattern(2, 2);
  EXPECT_FALSE(WriteImage(image, false, false, false, Path("a.unknownext")));
  EXPECT_NE(access(Path("a.unknownext").c_str(), F_OK), 0);
  EXPECT_FALSE(WriteImage(image, false, false, false, Path("no-such-dir/a.png")));
  // The target cannot be replaced: false, and no temporary file stays.
  ASSERT_EQ(mkdir(Path("taken.png").c_str(), 0755), 0);
  EXPECT_FALSE(WriteImage(image, false, false, false, Path("taken.png")));
  ASSERT_TRUE(WriteImage(image, false, false, false, Path("done.png")));
  // Hidden names count too: no temporary of any kind stays.
  EXPECT_EQ(lumo_test::ListDir(dir_), (std::vector<std::string>{"done.png", "taken.png"}));

  // A full disk: every write fails, for PNG and for the library's formats,
  // and the previous file stays as it was, with no temporary left.
  ASSERT_TRUE(WriteImage(image, false, false, false, Path("kept.exr")));
  const std::string png_before = lumo_test::ReadAllBytes(Path("done.png"));
  const std::string exr_before = lumo_test::ReadAllBytes(Path("kept.exr"));
  SetStagedWriteFailureForTesting([](const std::string &) { return true; });
  EXPECT_FALSE(WriteImage(Pattern(3, 3), false, false, true, Path("done.png")));
  EXPECT_FALSE(WriteImage(Pattern(3, 3), false, false, true, Path("kept.exr")));
  SetStagedWriteFailureForTesting(nullptr);
  EXPECT_EQ(lumo_test::ReadAllBytes(Path("done.png")), png_before);
  EXPECT_EQ(lumo_test::ReadAllBytes(Path("kept.exr")), exr_before);
  EXPECT_EQ(lumo_test::ListDir(dir_),
            (std::vector<std::string>{"done.png", "kept.exr", "taken.png"}));

  // The encoded bytes are what lands in the file.
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(EncodeImage(Pattern(3, 3), true, true, true, Path("done.png"), &bytes));
  ASSERT_TRUE(WriteImage(Pattern(3, 3), true, true, true, Path("done.png")));
  EXPECT_EQ(lumo_test::ReadAllBytes(Path("done.png")), std::string(bytes.begin(), bytes.end()));
}

long PeakResidentKib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Files of at most a few hundred kilobytes whose headers declare 16384 x
// 16384 pixels (4 GiB as floats): the header is reported as it is, and
// reading gives null while holding no more than the file holds.
TEST_F(ImageTest, LyingHeadersCostOnlyWhatTheFileHolds) {
  constexpr int kClaim = 16384;
  struct Case {
    const char *name;
    int channels;
    int bits;
    std::function<bool(const std::string &)> write;
  };
  auto png = [&](int channels) {
    return
        [=](const std::string &p) { return lumo_test::WriteLyingPng(p, channels, kClaim, kClaim); };
  };
  auto exr = [&](int channels, bool uncompressed) {
    return [=](const std::string &p) {
      return lumo_test::WriteLyingExr(p, channels, kClaim, kClaim, uncompressed);
    };
  };
  // Files that say they store their samples uncompressed, padded to look
  // like compressed ones of that size.
  const Case cases[] = {
      {"rgba.png", 4, 8, png(4)},
      {"rgb.png", 3, 8, png(3)},
      {"rgba.exr", 4, 16, exr(4, false)},
      {"rgb.exr", 3, 16, exr(3, false)},
      {"raw.exr", 4, 16, exr(4, true)},
      {"raw.tif", 3, 8,
       [&](const std::string &p) {
         return lumo_test::WriteRawTiff(p, kClaim, kClaim, 3, 8, 2, 120000);
       }},
      {"raw.ppm", 3, 8,
       [&](const std::string &p) {
         return lumo_test::WriteAllBytes(p, "P6\n16384 16384\n255\n" + std::string(120000, 'a'));
       }},
  };
  const long before = PeakResidentKib();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(c.write(path));
    ImageFileInfo info;
    ASSERT_TRUE(ReadImageInfo(path, &info));
    EXPECT_EQ(info.width(), kClaim);
    EXPECT_EQ(info.height(), kClaim);
    EXPECT_EQ(info.channels_, c.channels);
    EXPECT_EQ(info.bits_, c.bits);
    bool resize_failed = true;
    if (c.channels == 4) {
      EXPECT_FALSE(ReadImage<vlt::float4>(path));
      EXPECT_FALSE(ReadImageResized<vlt::float4>(path, 64, 64, true, &resize_failed));
    } else {
      EXPECT_FALSE(ReadImage<RgbPixel>(path));
      EXPECT_FALSE(ReadImageResized<RgbPixel>(path, 64, 64, true, &resize_failed));
    }
    EXPECT_FALSE(resize_failed);
  }
  const long grown_kib = PeakResidentKib() - before;
  std::printf("peak resident memory grew by %ld KiB over the reads\n", grown_kib);
  EXPECT_LT(grown_kib, 1 << 20);  // a float copy would be 4 GiB
  ImageFileInfo info;
  EXPECT_FALSE(ReadImageInfo(Path("missing.png"), &info));
}

// Read at 8 bits and resized, or read as floats, flipped and resized: the
// same floats for an 8-bit file; a float file keeps its values beyond 1.
TEST_F(ImageTest, ResizedReadMatchesFloatRead) {
  Image<vlt::float4> source = Pattern(13, 9);
  source.at(2, 3).x = 3.5f;
  ASSERT_TRUE(WriteImage(source, false, false, false, Path("s.png")));
  ASSERT_TRUE(WriteImage(source, false, false, false, Path("s.exr")));
  for (const char *name : {"s.png", "s.exr"}) {
    for (auto target : {std::make_pair(5, 4), std::make_pair(26, 9), std::make_pair(13, 4)}) {
      SCOPED_TRACE(testing::Message() << name << " to " << target.first << "x" << target.second);
      auto expect = ReadImage<vlt::float4>(Path(name));
      ASSERT_TRUE(expect);
      expect->FlipVertically();
      expect = expect->Resize(target.first, target.second);
      ASSERT_TRUE(expect);
      bool resize_failed = true;
      auto got = ReadImageResized<vlt::float4>(Path(name), target.first, target.second, true,
                                               &resize_failed);
      ASSERT_TRUE(got);
      EXPECT_FALSE(resize_failed);
      ASSERT_EQ(got->width(), target.first);
      ASSERT_EQ(got->height(), target.second);
      EXPECT_EQ(std::memcmp(got->pixels(), expect->pixels(), got->size() * sizeof(vlt::float4)), 0);
    }
  }
  // No memory for the result: reported as a failed resize, not as a file
  // that cannot be read.
  bool resize_failed = false;
  EXPECT_FALSE(ReadImageResized<vlt::float4>(Path("s.png"), 1 << 30, 1 << 30, true, &resize_failed));
  EXPECT_TRUE(resize_failed);
  // 16-bit samples are resized as half floats: within their precision of
  // the float read.
  {
    auto out = OIIO::ImageOutput::create(Path("s16.tif"));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(Path("s16.tif"), OIIO::ImageSpec(13, 9, 4, OIIO::TypeDesc::UINT16)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, source.pixels()));
    ASSERT_TRUE(out->close());
    auto expect = ReadImage<vlt::float4>(Path("s16.tif"));
    ASSERT_TRUE(expect);
    expect = expect->Resize(5, 4);
    ASSERT_TRUE(expect);
    auto got = ReadImageResized<vlt::float4>(Path("s16.tif"), 5, 4, false, nullptr);
    ASSERT_TRUE(got);
    for (size_t i = 0; i < got->size(); ++i) {
      const vlt::float4 a = (*got)[i], b = (*expect)[i];
      EXPECT_NEAR(a.x, b.x, 2e-3f) << i;
      EXPECT_NEAR(a.y, b.y, 2e-3f) << i;
      EXPECT_NEAR(a.z, b.z, 2e-3f) << i;
      EXPECT_NEAR(a.w, b.w, 2e-3f) << i;
    }
  }
  auto exr = ReadImageResized<vlt::float4>(Path("s.exr"), 13, 8, false, nullptr);
  ASSERT_TRUE(exr);
  float brightest = 0;
  for (size_t i = 0; i < exr->size(); ++i) brightest = std::max(brightest, (*exr)[i].x);
  EXPECT_GT(brightest, 1.5f);
}

// The explicit library call with the filter the image type must choose.
std::vector<float> LibraryResize(const Image<vlt::float4> &image, int w, int h,
                                 const char *filter) {
  OIIO::ImageBuf source(OIIO::ImageSpec(image.width(), image.height(), 4, OIIO::TypeDesc::FLOAT));
  source.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, image.pixels());
  OIIO::ImageBuf destination(OIIO::ImageSpec(w, h, 4, OIIO::TypeDesc::FLOAT));
  EXPECT_TRUE(OIIO::ImageBufAlgo::resize(destination, source, filter, 0.0f));
  std::vector<float> out(static_cast<size_t>(w) * h * 4);
  destination.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, out.data());
  return out;
}

// A resized read holds the file's samples in 8 bits, as half floats up to
// 16 bits and as floats beyond, beside the result.
TEST(ImageResizeTest, ReadBytesFollowTheStoredBits) {
  const struct {
    int bits;
    uint64_t bytes;
  } cases[] = {{4, 64 * 32 * 3}, {8, 64 * 32 * 3}, {16, 64 * 32 * 3 * 2}, {32, 64 * 32 * 3 * 4}};
  for (const auto &c : cases) {
    ImageFileInfo info;
    info.width_ = 64;
    info.height_ = 32;
    info.channels_ = 3;
    info.bits_ = c.bits;
    EXPECT_EQ(ResizedReadBytes(info, 8, 4, 12), c.bytes + 8 * 4 * 12) << c.bits;
  }
}

TEST(ImageResizeTest, FilterFollowsDirection) {
  // A checkerboard with a bright spot, so the filters disagree.
  Image<vlt::float4> eight(8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const float v = ((x + y) % 2) ? 1.0f : 0.0f;
      eight.at(x, y) = vlt::float4{v, 1.0f - v, x == 3 && y == 5 ? 9.0f : 0.0f, 1.0f};
    }
  }
  Image<vlt::float4> four(4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) four.at(x, y) = eight.at(x * 2 + y % 2, y * 2);
  }
  struct Case {
    const Image<vlt::float4> *source;
    int w, h;
    const char *filter, *other;
  };
  const Case cases[] = {
      {&four, 8, 8, "blackman-harris", "lanczos3"},
      {&four, 8, 2, "blackman-harris", "lanczos3"},  // grows in one direction
      {&eight, 4, 4, "lanczos3", "blackman-harris"},
      {&eight, 8, 4, "lanczos3", "blackman-harris"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source->width() << " to " << c.w << "x" << c.h);
    auto resized = c.source->Resize(c.w, c.h);
    ASSERT_TRUE(resized);
    ASSERT_EQ(resized->width(), c.w);
    ASSERT_EQ(resized->height(), c.h);
    const std::vector<float> expect = LibraryResize(*c.source, c.w, c.h, c.filter);
    const std::vector<float> other = LibraryResize(*c.source, c.w, c.h, c.other);
    ASSERT_NE(expect, other) << "the pattern does not tell the filters apart";
    const float *got = &resized->pixels()->x;
    EXPECT_EQ(std::vector<float>(got, got + expect.size()), expect);
  }

  // Values known without the library: both filters are normalised, so a
  // flat image stays flat either way; and a mirror-symmetric image shrunk
  // to one pixel gives the mean of each mirrored pair.
  Image<vlt::float4> flat(4, 4);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = vlt::float4{0.25f, 0.5f, 1.0f, 1.0f};
  for (const int side : {8, 2}) {
    SCOPED_TRACE(testing::Message() << "flat to " << side);
    auto resized = flat.Resize(side, side);
    ASSERT_TRUE(resized);
    for (size_t i = 0; i < resized->size(); ++i) {
      EXPECT_NEAR((*resized)[i].x, 0.25f, 1e-5f);
      EXPECT_NEAR((*resized)[i].y, 0.5f, 1e-5f);
      EXPECT_NEAR((*resized)[i].z, 1.0f, 1e-5f);
    }
  }
  Image<vlt::float4> pair(2, 1);
  pair[0] = vlt::float4{0.0f, 1.0f, 0.2f, 1.0f};
  pair[1] = vlt::float4{1.0f, 0.0f, 0.2f, 1.0f};
  auto mean = pair.Resize(1, 1);
  ASSERT_TRUE(mean);
  EXPECT_NEAR((*mean)[0].x, 0.5f, 1e-5f);
  EXPECT_NEAR((*mean)[0].y, 0.5f, 1e-5f);
  EXPECT_NEAR((*mean)[0].z, 0.2f, 1e-5f);

  Image<RgbPixel> rgb(4, 2);
  rgb.at(1, 1) = RgbPixel{1.0f, 1.0f, 1.0f};
  auto rgb_resized = rgb.Resize(2, 1);
  ASSERT_TRUE(rgb_resized);
  EXPECT_GT(rgb_resized->at(0, 0).r, 0.0f);
  EXPECT_FALSE(rgb.Resize(0, 4));
  EXPECT_FALSE(Image<RgbPixel>().Resize(4, 4));
}

TEST(CombineImagesDeathTest, JoinsColourAndAlpha) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Image<RgbPixel> rgb(2, 1);
  Image<float> a(2, 1);
  rgb[1] = RgbPixel{1.0f, 2.0f, 3.0f};
  a[1] = 0.5f;
  Image<vlt::float4> rgba(2, 1);
  CombineRgbAndAlphaImages(rgb, a, &rgba);
  EXPECT_EQ(rgba[1].x, 1.0f);
  EXPECT_EQ(rgba[1].y, 2.0f);
  EXPECT_EQ(rgba[1].z, 3.0f);
  EXPECT_EQ(rgba[1].w, 0.5f);
  EXPECT_EQ(rgba[0].w, 0.0f);

  Image<float> tall(2, 2);
  EXPECT_DEATH(CombineRgbAndAlphaImages(rgb, tall, &rgba), "rgb_image.height\\(\\) == a_image.height\\(\\)");
}

}  // namespace
}  // namespace lumo

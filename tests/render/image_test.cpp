/*
 * Tests ImageManager from file to device texture, with images written into temporary directories
 * and a fake device that records its texture calls. Most tests go through the Images helper: add
 * assigns a slot id, update loads the pixels and allocates textures, and stored reads a slot's
 * texels back as doubles. The slot id carries the storage kind, because each kind owns a range of
 * ids that depends on the device. Budget and packing are set on the manager before the update that
 * has to obey them. Failed loads are followed through the one-texel replacement, the log and the
 * list of load failures.
 */
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "common/lying_images.h"
#include "common/program.h"
#include "render/image.h"
#include "render/scene.h"
#include "util/guarded_allocator.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

typedef ImageManager IM;

// The bits of 1.0 as a half float. Expected half texels are written as bit patterns, 0x3800 being
// 0.5 and 0x4000 being 2.0.
const uint kHalfOne = 0x3c00;

// Writes width x height pixels given in data_format (bytes, 16-bit words
// or floats) to a file of file_format, by the path's extension.
bool WriteImage(const std::string &path, int width, int height, int channels,
                OIIO::TypeDesc file_format, OIIO::TypeDesc data_format, const void *data) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(width, height, channels, file_format);
  // Alpha as given, not divided out on the way to the file.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (!out->open(path, spec)) return false;
  // The result is kept so that close runs even after a failed write; success needs both.
  const bool written = out->write_image(data_format, data);
  return out->close() && written;
}

bool WriteBytes(const std::string &path, int width, int height, int channels,
                const std::vector<uint8_t> &pixels) {
  return WriteImage(path, width, height, channels, OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT8,
                    pixels.data());
}

bool WriteFloats(const std::string &path, int width, int height, int channels,
                 const std::vector<float> &pixels, OIIO::TypeDesc file_format) {
  return WriteImage(path, width, height, channels, file_format, OIIO::TypeDesc::FLOAT,
                    pixels.data());
}

// Pixels that do not compress, so that half the file lacks image data.
std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The fixed seed gives the same bytes on every run, so file sizes and results repeat.
  uint32_t state = 12345;
  for (uint8_t &b : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat with short periods.
    b = uint8_t(state >> 24);
  }
  return bytes;
}

void Truncate(const std::string &path) {
  const std::string bytes = lumo_test::ReadAllBytes(path);
  // The first half is kept, so the header normally survives and the load fails later, while pixels
  // are being read.
  lumo_test::WriteAllBytes(path, bytes.substr(0, bytes.size() / 2));
}

// A slot's texels as stored: bytes as 0-255, floats, half floats as bits.
struct Stored {
  uint64_t width = 0, height = 0;
  std::vector<double> values;
};

// The general form serves the one-channel kinds and adds one value per texel; the specialisations
// below add four, in x, y, z, w order.
template<typename T> void Append(std::vector<double> &out, const T &v) { out.push_back(v); }
template<> void Append(std::vector<double> &out, const uchar4 &v) {
  out.insert(out.end(), {double(v.x), double(v.y), double(v.z), double(v.w)});
}
template<> void Append(std::vector<double> &out, const float4 &v) {
  out.insert(out.end(), {v.x, v.y, v.z, v.w});
}
template<> void Append(std::vector<double> &out, const half4 &v) {
  out.insert(out.end(), {double(v.x), double(v.y), double(v.z), double(v.w)});
}

// Width and height come from the vector's own record, so a replaced image shows up as 1 x 1
// whatever the file said.
template<typename T> Stored Read(const device_vector<T> &tex) {
  Stored s;
  s.width = tex.data_width;
  s.height = tex.data_height;
  for (size_t i = 0; i < tex.size(); i++) Append(s.values, tex[i]);
  return s;
}

// A manager with its device scene and a recording device.
struct Images {
  explicit Images(const DeviceInfo &info = DeviceInfo())
      : device(4, info), dscene(new DeviceScene()), images(info) {}
  // Textures are released while the device and the device scene still exist; the members are
  // destroyed only after this body has run.
  ~Images() { images.device_free(&device, dscene.get()); }

  int add(const std::string &file, int interpolation = 0, int extension = 0,
          bool use_alpha = true) {
    // is_float and is_linear are filled in by add_image, so after a call they describe the image
    // added last. The null pointer marks a file on disk as opposed to an image supplied by the
    // host.
    return images.add_image(file, nullptr, false, 0.0f, is_float, is_linear, interpolation,
                            extension, use_alpha);
  }
  void update() { images.device_update(&device, dscene.get(), progress); }

  Stored stored(int slot) {
    int kind, index;
    // The slot id is split into a kind and an index within that kind. Each kind has its own array
    // of device vectors, so the id itself cannot be used as the index.
    images.kind_of_slot_id(slot, kind, index);
    switch (kind) {
      case IM::IMAGE_DATA_TYPE_FLOAT4: return Read(dscene->tex_float4_image[index]);
      case IM::IMAGE_DATA_TYPE_BYTE4: return Read(dscene->tex_byte4_image[index]);
      case IM::IMAGE_DATA_TYPE_HALF4: return Read(dscene->tex_half4_image[index]);
      case IM::IMAGE_DATA_TYPE_FLOAT: return Read(dscene->tex_float_image[index]);
      case IM::IMAGE_DATA_TYPE_BYTE: return Read(dscene->tex_byte_image[index]);
      default: return Read(dscene->tex_half_image[index]);
    }
  }

  test::FakeDevice device;
  std::unique_ptr<DeviceScene> dscene;
  Progress progress;
  ImageManager images;
  bool is_float = false, is_linear = false;
};

// Describes a device by the two properties that the slot limits are tested against: its type and
// whether it has bindless textures.
DeviceInfo Info(DeviceType type, bool bindless = false) {
  DeviceInfo info;
  info.type = type;
  info.has_bindless_textures = bindless;
  return info;
}

void ExpectValues(const std::vector<double> &actual, const std::vector<double> &expected,
                  const std::string &what) {
  // A fatal assertion leaves only this function, which is enough to keep the loop from reading
  // past the end of actual. The caller goes on with its next check.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); i++) {
    // The tolerance covers values such as 32768 / 65535, which are stored as float but expected as
    // double. Byte values and half bit patterns are whole numbers, so for them it amounts to
    // equality.
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " value " << i;
  }
}

// Each case gives the slot expected from a fresh manager on the default device, which also names
// the kind: 0 float4, 1024 byte4, 2048 half4, 3072 float, 4096 byte and 5120 half. Texels are
// listed as stored, last row of the file first.
TEST(ImageLoading, FilesArriveAsTheirKindWithRowsBottomUp) {
  const std::string dir = lumo_test::MakeTempDir();
  const struct Case {
    const char *what;
    std::function<std::string()> write;
    bool use_alpha;
    int slot;
    bool is_float, is_linear;
    uint64_t width, height;
    std::vector<double> texels;
  } cases[] = {
      {"8-bit RGB",
       [&] {
         const std::string p = dir + "/rgb.png";
         // The file's top row is 10 to 60 and its bottom row 70 to 120. The stored image therefore
         // starts with 70, 80, 90, and each pixel gains an alpha of 255.
         WriteBytes(p, 2, 2, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
         return p;
       },
       true, 1024, false, false, 2, 2,
       {70, 80, 90, 255, 100, 110, 120, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      {"grey-alpha",
       [&] {
         const std::string p = dir + "/ga.png";
         WriteBytes(p, 2, 1, 2, {200, 255, 0, 128});
         return p;
       },
       true, 1024, false, false, 2, 1, {200, 200, 200, 255, 0, 0, 0, 128}},
      {"grey-alpha without its alpha",
       [&] {
         const std::string p = dir + "/ga_off.png";
         // The second pixel's alpha of 128 has to come back as 255 when use_alpha is off, while
         // its grey of 90 stays as it is and is spread over three channels.
         WriteBytes(p, 2, 1, 2, {200, 255, 90, 128});
         return p;
       },
       false, 1024, false, false, 2, 1, {200, 200, 200, 255, 90, 90, 90, 255}},
      {"RGBA keeps four channels",
       [&] {
         const std::string p = dir + "/rgba.png";
         WriteBytes(p, 1, 1, 4, {200, 100, 50, 255});
         return p;
       },
       true, 1024, false, false, 1, 1, {200, 100, 50, 255}},
      {"one channel",
       [&] {
         const std::string p = dir + "/grey.png";
         // One channel stays one channel here: two texels with two values, swapped by the row
         // order, and no alpha added.
         WriteBytes(p, 1, 2, 1, {7, 9});
         return p;
       },
       true, 4096, false, false, 1, 2, {9, 7}},
      // Half floats hold 16-bit samples to their 11 bits: 13107 / 65535 is
      // 0.2, 0x3266 the nearest half.
      {"16-bit RGB is half but not linear",
       [&] {
         const std::string p = dir + "/deep.png";
         // The top pixel is 0, 65535, 32768 and the bottom one 65535, 0, 13107. After the flip the
         // first texel is 1, 0, 0.2 and the second 0, 1, 0.5, since 32768 / 65535 rounds to 0.5 in
         // a half. Both get an alpha of 1.
         const std::vector<uint16_t> words = {0, 65535, 32768, 65535, 0, 13107};
         WriteImage(p, 1, 2, 3, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16, words.data());
         return p;
       },
       true, 2048, false, false, 1, 2,
       {kHalfOne, 0, 0x3266, kHalfOne, 0, kHalfOne, 0x3800, kHalfOne}},
      {"16-bit grey is half",
       [&] {
         const std::string p = dir + "/deep_grey.tif";
         const std::vector<uint16_t> words = {65535, 0};
         WriteImage(p, 1, 2, 1, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16, words.data());
         return p;
       },
       true, 5120, false, false, 1, 2, {0, kHalfOne}},
      {"float RGB",
       [&] {
         const std::string p = dir + "/float.exr";
         // Values below 0 and above 1 have to pass through unclamped, so the expected texels still
         // hold -1, 2 and 8.
         WriteFloats(p, 2, 1, 3, {0.25f, 0.5f, 2.0f, -1.0f, 0.0f, 8.0f}, OIIO::TypeDesc::FLOAT);
         return p;
       },
       true, 0, true, true, 2, 1, {0.25, 0.5, 2, 1, -1, 0, 8, 1}},
      {"float grey",
       [&] {
         const std::string p = dir + "/float_grey.exr";
         WriteFloats(p, 1, 2, 1, {0.5f, 0.25f}, OIIO::TypeDesc::FLOAT);
         return p;
       },
       true, 3072, true, true, 1, 2, {0.25, 0.5}},
      {"half RGB",
       [&] {
         const std::string p = dir + "/half.exr";
         // The three values are exact in half precision: 0.5 is 0x3800, 0.25 is 0x3400 and 2.0 is
         // 0x4000.
         WriteFloats(p, 1, 1, 3, {0.5f, 0.25f, 2.0f}, OIIO::TypeDesc::HALF);
         return p;
       },
       true, 2048, false, true, 1, 1, {0x3800, 0x3400, 0x4000, kHalfOne}},
      // The library turns CMYK JPEGs into RGB itself.
      {"CMYK JPEG", [] { return std::string(LUMO_SOURCE_DIR "/tests/render/data/cmyk_4x2.jpg"); },
       true, 1024, false, false, 4, 2,
       [] {
         std::vector<double> v;
         for (int i = 0; i < 8; i++) v.insert(v.end(), {100, 50, 25, 255});
         return v;
       }()},
  };
  for (const Case &c : cases) {
    // A new manager for each case makes the image take the first slot of its kind, which is what
    // the expected ids rely on.
    Images t;
    const std::string path = c.write();
    // The kind, and with it the id, is settled when the image is added; the pixels are read only
    // by the update below.
    EXPECT_EQ(t.add(path, 0, 0, c.use_alpha), c.slot) << c.what;
    EXPECT_EQ(t.is_float, c.is_float) << c.what;
    EXPECT_EQ(t.is_linear, c.is_linear) << c.what;
    t.update();
    const Stored s = t.stored(c.slot);
    EXPECT_EQ(s.width, c.width) << c.what;
    EXPECT_EQ(s.height, c.height) << c.what;
    ExpectValues(s.values, c.texels, c.what);
    EXPECT_FALSE(t.images.image(c.slot)->need_load) << c.what;
  }
}

// The buffer has room for four channels per pixel while the input fills only its front. With one
// channel, pixel 1 is read from byte 1 but pixel 0 is written to bytes 0 to 3, so a conversion
// running forwards would overwrite input it has yet to read.
TEST(ImageLoading, ChannelsWidenInPlace) {
  const struct {
    int components;
    bool cmyk;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {1, false, {7, 9, 11}, {7, 7, 7, 255, 9, 9, 9, 255, 11, 11, 11, 255}},
      {2, false, {7, 1, 9, 2, 11, 3}, {7, 7, 7, 1, 9, 9, 9, 2, 11, 11, 11, 3}},
      {3, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}},
      {4, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // Colour times K / 255, rounded down; K = 0 gives black.
      {4, true, {200, 100, 50, 128, 255, 255, 255, 255, 9, 9, 9, 0},
       {100, 50, 25, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> pixels = c.in;
    // Three pixels of four channels need 12 bytes. The 0xee filler makes any output byte that was
    // never written stand out in the comparison.
    pixels.resize(12, 0xee);
    // The last argument is the value for opaque alpha, 255 for bytes and 1.0 for floats. In the
    // CMYK case 200 * 128 / 255 = 100.4 becomes 100 and 50 * 128 / 255 = 25.1 becomes 25.
    expand_image_channels<uchar>(pixels.data(), 3, c.components, c.cmyk, 255);
    EXPECT_EQ(pixels, c.out) << c.components << (c.cmyk ? " CMYK" : "");
  }
  std::vector<float> grey = {0.5f, 0.25f, 0, 0, 0, 0, 0, 0};
  expand_image_channels<float>(grey.data(), 2, 1, false, 1.0f);
  EXPECT_EQ(grey, (std::vector<float>{0.5f, 0.5f, 0.5f, 1, 0.25f, 0.25f, 0.25f, 1}));
}

// A file that cannot be loaded still ends as a valid 1 x 1 texture in magenta, written in the kind
// its slot was given. A header that was readable decides that kind; otherwise the image goes to
// byte4.
TEST(ImageLoading, BadFilesGiveTheMissingTexel) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::vector<double> magenta_byte = {255, 0, 255, 255};
  const std::vector<double> magenta_float = {1, 0, 1, 1};
  const std::vector<double> magenta_half = {kHalfOne, 0, kHalfOne, kHalfOne};
  const struct Case {
    const char *what;
    std::function<std::string()> write;
    int slot;
    std::vector<double> texel;
    // Part of the logged reason, where the library does not give it.
    const char *reason = "";
  } cases[] = {
      {"missing", [&] { return dir + "/missing.png"; }, 1024, magenta_byte},
      {"empty",
       [&] {
         lumo_test::WriteAllBytes(dir + "/empty.png", "");
         return dir + "/empty.png";
       },
       1024, magenta_byte},
      {"not an image",
       [&] {
         lumo_test::WriteAllBytes(dir + "/text.png", "not an image\n");
         return dir + "/text.png";
       },
       1024, magenta_byte},
      {"truncated PNG",
       [&] {
         const std::string p = dir + "/cut.png";
         WriteBytes(p, 64, 64, 3, Noise(64 * 64 * 3));
         Truncate(p);
         return p;
       },
       1024, magenta_byte},
      {"truncated float EXR",
       [&] {
         const std::string p = dir + "/cut.exr";
         const std::vector<uint8_t> noise = Noise(64 * 64 * 3);
         // The noise bytes become floats from 0 to 255, which keeps the EXR data hard to compress,
         // so that cutting the file really removes samples.
         WriteFloats(p, 64, 64, 3, std::vector<float>(noise.begin(), noise.end()),
                     OIIO::TypeDesc::FLOAT);
         Truncate(p);
         return p;
       },
       0, magenta_float},
      {"truncated half EXR",
       [&] {
         const std::string p = dir + "/cut_half.exr";
         const std::vector<uint8_t> noise = Noise(64 * 64 * 3);
         WriteFloats(p, 64, 64, 3, std::vector<float>(noise.begin(), noise.end()),
                     OIIO::TypeDesc::HALF);
         Truncate(p);
         return p;
       },
       2048, magenta_half},
      {"truncated JPEG",
       [&] {
         const std::string p = dir + "/cut.jpg";
         WriteBytes(p, 64, 64, 3, Noise(64 * 64 * 3));
         Truncate(p);
         return p;
       },
       1024, magenta_byte},
      // Uncompressed samples that the file cannot hold, in files small
      // enough to pass as compressed ones.
      {"uncompressed TIFF short of its samples",
       [&] {
         // 2048 x 2048 pixels of three bytes need 12582912 bytes, while the file carries 40000.
         // The refusal has to name the size in its reason.
         lumo_test::WriteRawTiff(dir + "/raw.tif", 2048, 2048, 3, 8, 2, 40000);
         return dir + "/raw.tif";
       },
       1024, magenta_byte, "2048 x 2048 pixels, more than a file of 40"},
      {"binary PPM short of its samples",
       [&] {
         lumo_test::WriteAllBytes(dir + "/raw.ppm",
                                  "P6\n2048 2048\n255\n" + std::string(40000, '\0'));
         return dir + "/raw.ppm";
       },
       1024, magenta_byte, "2048 x 2048 pixels, more than a file of 40"},
      {"uncompressed EXR short of its samples",
       [&] {
         lumo_test::WriteLyingExr(dir + "/raw.exr", 3, 2048, 2048, true);
         return dir + "/raw.exr";
       },
       2048, magenta_half, "2048 x 2048 pixels, more than a file of"},
      {"header of 100000 x 100000",
       [&] {
         lumo_test::WriteLyingPng(dir + "/huge.png", 3, 100000, 100000);
         return dir + "/huge.png";
       },
       1024, magenta_byte, "100000 x 100000 x 1 outside the image limit"},
      {"five channels",
       [&] {
         const std::string p = dir + "/five.tif";
         // The file itself is intact; it is refused because a texel holds at most four channels.
         WriteBytes(p, 2, 2, 5, Noise(2 * 2 * 5));
         return p;
       },
       1024, magenta_byte, "5 channels"},
  };
  // Log output has to be running before the loop, as each case reads the reason for its failure
  // from what the update writes to standard error.
  logging_init("image_test");
  logging_start();
  logging_verbosity_set(1);
  for (const Case &c : cases) {
    Images t;
    const std::string path = c.write();
    // Adding succeeds even for a missing file. The failure appears only at the update, so the
    // caller holds a usable slot id in either case.
    ASSERT_EQ(t.add(path), c.slot) << c.what;
    const size_t used_before = guarded_mem_used(), peak_before = guarded_mem_peak();
    testing::internal::CaptureStderr();
    t.update();
    const std::string log = testing::internal::GetCapturedStderr();
    // The update may raise the peak by at most 1 MiB above what was in use, unless an earlier peak
    // was higher already. Allocating the 12 MiB that a 2048 x 2048 RGB header announces before
    // checking the file would break this.
    EXPECT_LE(guarded_mem_peak(), std::max(peak_before, used_before + (size_t(1) << 20)))
        << c.what;
    const Stored s = t.stored(c.slot);
    EXPECT_EQ(s.width, 1u) << c.what;
    EXPECT_EQ(s.height, 1u) << c.what;
    ExpectValues(s.values, c.texel, c.what);
    int kind, index;
    t.images.kind_of_slot_id(c.slot, kind, index);
    // The replacement texel reaches the device under the slot's usual texture name, so lookups by
    // that name still work.
    EXPECT_TRUE(t.device.has_texture(IM::texture_name(kind, c.slot))) << c.what;
    // A failed load counts as done and does not leave the image marked for loading.
    EXPECT_FALSE(t.images.image(c.slot)->need_load) << c.what;
    // One renderer line names the file and the reason (the image library
    // may add lines of its own).
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      // Renderer lines are recognised by the source file name they contain, which keeps the image
      // library's own messages out of the count.
      if (line.find("image_loader.cpp") != std::string::npos) {
        lines++;
        EXPECT_NE(line.find("'" + path + "' not loaded ("), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        // Empty brackets would mean that the line was logged without a reason.
        EXPECT_EQ(line.find("()"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(lines, 1u) << c.what << "\n" << log;
  }
  logging_init("image_test");
}

// A file that stores its samples uncompressed loads when it holds every
// byte of them, down to sub-byte rows and palette indices, and fails once
// when it lacks one (a header that lies by more than the file's own header
// is refused before the read: see the bad files above).
TEST(ImageLoading, UncompressedFilesMustHoldTheirSamples) {
  const std::string dir = lumo_test::MakeTempDir();
  const struct Case {
    const char *what;
    uint32_t width, height;
    // Writes the file with the samples' bytes plus extra (0 or -1).
    std::function<void(const std::string &, int extra)> write;
  } cases[] = {
      // Large enough beside their headers that a bound of more bits per
      // pixel than they store would refuse them.
      {"RGB TIFF", 64, 32,
       [](const std::string &p, int extra) {
         // 64 * 32 pixels of three bytes are 6144 bytes of samples; with extra at -1 the file
         // holds 6143.
         lumo_test::WriteRawTiff(p, 64, 32, 3, 8, 2, 64 * 32 * 3 + extra);
       }},
      {"16-bit grey TIFF", 64, 32,
       [](const std::string &p, int extra) {
         lumo_test::WriteRawTiff(p, 64, 32, 1, 16, 1, 64 * 32 * 2 + extra);
       }},
      {"bilevel TIFF, rows of 7.5 bytes", 60, 32,
       [](const std::string &p, int extra) {
         // 60 one-bit pixels take 7.5 bytes, and a row is padded to whole bytes, so 32 rows need 8
         // * 32 = 256 bytes.
         lumo_test::WriteRawTiff(p, 60, 32, 1, 1, 0, 8 * 32 + extra);
       }},
      {"4-bit palette TIFF", 64, 32,
       [](const std::string &p, int extra) {
         // 64 pixels of 4 bits fill 32 bytes a row. What must be present is the indices as stored,
         // not the wider colours they expand to.
         lumo_test::WriteRawTiff(p, 64, 32, 1, 4, 3, 32 * 32 + extra);
       }},
      {"binary PPM", 64, 32,
       [](const std::string &p, int extra) {
         lumo_test::WriteAllBytes(p, "P6\n64 32\n255\n" + std::string(64 * 32 * 3 + extra, 'a'));
       }},
      {"16-bit binary PGM", 64, 32,
       [](const std::string &p, int extra) {
         lumo_test::WriteAllBytes(p, "P5\n64 32\n65535\n" + std::string(64 * 32 * 2 + extra, 'a'));
       }},
  };
  int serial = 0;
  for (const Case &c : cases) {
    for (const int extra : {0, -1}) {
      SCOPED_TRACE(testing::Message() << c.what << (extra < 0 ? ", one byte short" : ""));
      // The extension follows from the case's label, so a new TIFF case needs the word TIFF in its
      // name.
      const bool tiff = std::strstr(c.what, "TIFF") != nullptr;
      const std::string path = dir + "/f" + std::to_string(serial++) + (tiff ? ".tif" : ".pnm");
      c.write(path, extra);
      Images t;
      const int slot = t.add(path);
      t.update();
      // Each failure is a pair of the file's path and the reason.
      const auto failures = t.images.take_load_failures();
      if (extra == 0) {
        EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0].second);
        EXPECT_EQ(t.stored(slot).width, c.width);
        EXPECT_EQ(t.stored(slot).height, c.height);
      }
      else {
        EXPECT_EQ(failures.size(), 1u);
        // Being a single byte short is enough to get the one-texel replacement; no partly filled
        // image is kept.
        EXPECT_EQ(t.stored(slot).width, 1u);
      }
    }
  }
}

// The slots' pixels together stay within the manager's budget; an image
// that would pass it gets the missing texel and one failure naming it.
TEST(ImageLoading, MemoryBudgetRefusesByFile) {
  const std::string dir = lumo_test::MakeTempDir();
  // The files are all 8 x 8, so channels and sample width alone decide what a slot costs.
  struct File {
    int channels;
    bool wide;  // 16-bit samples
  };
  const File rgba = {4, false}, rgba16 = {4, true};
  const struct Case {
    const char *what;
    uint64_t budget;
    std::vector<File> files;
    size_t refused;
    bool packed = false;
  } cases[] = {
      // An 8 x 8 byte4 slot holds 256 bytes.
      {"fits exactly", 256, {rgba}, 0},
      {"one byte short", 255, {rgba}, 1},
      {"second image passes it", 511, {rgba, rgba}, 1},
      {"both fit", 512, {rgba, rgba}, 0},
      // 16-bit samples are held as half floats: 512 bytes.
      {"16-bit file fits as half", 512, {rgba16}, 0},
      {"16-bit file one byte short", 511, {rgba16}, 1},
      // A device that packs its images holds each one twice.
      {"packed copy fits", 512, {rgba}, 0, true},
      {"packed copy one byte short", 511, {rgba}, 1, true},
  };
  int serial = 0;
  for (const Case &c : cases) {
    Images t;
    // Budget and packing are set before the images are added and loaded, as the update has to
    // count against them.
    t.images.memory_budget = c.budget;
    t.images.set_pack_images(c.packed);
    std::vector<std::pair<std::string, int>> slots;
    for (const File &f : c.files) {
      const std::string path = dir + "/t" + std::to_string(serial++) + ".png";
      const std::vector<uint8_t> noise = Noise(8 * 8 * size_t(f.channels));
      if (f.wide) {
        // The same noise values from 0 to 255 are stored as 16-bit words. Their size is what
        // matters here, so the small range does no harm.
        const std::vector<uint16_t> words(noise.begin(), noise.end());
        ASSERT_TRUE(WriteImage(path, 8, 8, f.channels, OIIO::TypeDesc::UINT16,
                               OIIO::TypeDesc::UINT16, words.data()));
      }
      else {
        ASSERT_TRUE(WriteBytes(path, 8, 8, f.channels, noise));
      }
      slots.emplace_back(path, t.add(path));
    }
    t.update();
    const auto failures = t.images.take_load_failures();
    // With a budget of 511 and two images of 256 bytes, the first fits and the second would bring
    // the total to 512, so one is refused.
    ASSERT_EQ(failures.size(), c.refused) << c.what;
    for (const auto &slot : slots) {
      // The refused image is found by its path in the failures. The test does not assume which of
      // two equal images is loaded first.
      const bool refused = std::any_of(failures.begin(), failures.end(), [&](const auto &f) {
        return f.first == slot.first;
      });
      // Refused images are one texel wide and the others keep their full width of 8, so an image
      // that fits is not disturbed by a neighbour that does not.
      EXPECT_EQ(t.stored(slot.second).width, refused ? 1u : 8u) << c.what << " " << slot.first;
    }
    for (const auto &failure : failures) {
      EXPECT_NE(failure.second.find("bytes allowed"), std::string::npos) << failure.second;
    }
  }
}

// What a released slot held is free again for the next image.
TEST(ImageLoading, MemoryBudgetFollowsReleasedSlots) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string first = dir + "/first.png", second = dir + "/second.png";
  ASSERT_TRUE(WriteBytes(first, 8, 8, 4, Noise(256)));
  ASSERT_TRUE(WriteBytes(second, 8, 8, 4, Noise(256)));
  Images t;
  t.images.memory_budget = 256;
  const int held = t.add(first);
  t.update();
  EXPECT_EQ(t.stored(held).width, 8u);
  // The removal and the new image are handled by the same update. Each needs the whole budget of
  // 256 bytes, so the first image's share must be given back before the second is loaded.
  t.images.remove_image(held);
  const int slot = t.add(second);
  t.update();
  EXPECT_TRUE(t.images.take_load_failures().empty());
  EXPECT_EQ(t.stored(slot).width, 8u);
}

// The kind was chosen from the file as it was when first added; a reload
// must not read more channels than that kind's texels hold.
TEST(ImageLoading, RewrittenFileKeepsWithinItsKind) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string path = dir + "/mask.png";
  WriteBytes(path, 2, 2, 1, {1, 2, 3, 4});
  Images t;
  const int slot = t.add(path);
  ASSERT_EQ(slot, 4096);
  t.update();
  // The rows 1, 2 and 3, 4 come back with the last one first, in the one-channel byte kind.
  ExpectValues(t.stored(slot).values, {3, 4, 1, 2}, "first load");

  // The file now has three channels, but its slot id and kind were handed out for one.
  WriteBytes(path, 2, 2, 3, Noise(12));
  // Clearing the record leaves only the calls made by the reload in the comparison below.
  t.device.calls.clear();
  t.images.mark_image_for_reload(path, nullptr, 0, 0);
  EXPECT_TRUE(t.images.need_update);
  t.update();
  // The old texture is freed before the new one is allocated under the same name.
  EXPECT_EQ(t.device.ops(), (std::vector<std::string>{"tex_free __tex_image_byte_4096",
                                                       "tex_alloc __tex_image_byte_4096"}));
  const Stored s = t.stored(slot);
  EXPECT_EQ(s.width, 1u);
  // In a one-channel kind the missing texel is the single value 255.
  ExpectValues(s.values, {255}, "reload");
}

TEST(ImageManagerSlots, LimitsAndStartIdsByDevice) {
  // A multi-device is expected to get the limits of the CUDA device inside it, with the same
  // starts.
  DeviceInfo multi = Info(DEVICE_MULTI);
  multi.multi_devices.push_back(Info(DEVICE_CUDA));
  const struct {
    const char *what;
    DeviceInfo info;
    std::vector<int> limits, starts;
  } cases[] = {
      {"CPU", Info(DEVICE_CPU), {1024, 1024, 1024, 1024, 1024, 1024},
       {0, 1024, 2048, 3072, 4096, 5120}},
      {"bindless CUDA", Info(DEVICE_CUDA, true), {1024, 1024, 1024, 1024, 1024, 1024},
       {0, 1024, 2048, 3072, 4096, 5120}},
      {"CUDA", Info(DEVICE_CUDA), {5, 85, 0, 0, 0, 0}, {0, 5, 90, 90, 90, 90}},
      {"multi over CUDA", multi, {5, 85, 0, 0, 0, 0}, {0, 5, 90, 90, 90, 90}},
      {"OpenCL", Info(DEVICE_OPENCL), {1024, 1024, 0, 1024, 1024, 0},
       {0, 1024, 2048, 2048, 3072, 4096}},
      {"none", Info(DEVICE_NONE), {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    ImageManager images(c.info);
    // Each start is the sum of the limits before it. For CUDA these are 0, 5 and 5 + 85 = 90, and
    // the kinds without slots all share 90.
    EXPECT_EQ(std::vector<int>(images.slot_limits, images.slot_limits + 6), c.limits) << c.what;
    EXPECT_EQ(std::vector<int>(images.slot_starts, images.slot_starts + 6), c.starts) << c.what;
  }

  // An id belongs to the highest kind that starts at or below it.
  const struct {
    DeviceType type;
    int slot, kind, index;
  } ids[] = {
      {DEVICE_OPENCL, 2048, IM::IMAGE_DATA_TYPE_FLOAT, 0},
      {DEVICE_OPENCL, 4095, IM::IMAGE_DATA_TYPE_BYTE, 1023},
      {DEVICE_CUDA, 5, IM::IMAGE_DATA_TYPE_BYTE4, 0},
      {DEVICE_CUDA, 89, IM::IMAGE_DATA_TYPE_BYTE4, 84},
      {DEVICE_CPU, 5121, IM::IMAGE_DATA_TYPE_HALF, 1},
  };
  for (const auto &c : ids) {
    ImageManager images(Info(c.type));
    int kind = -1, index = -1;
    // On OpenCL half4 has no slots, so it and float both start at 2048 and the id has to go to
    // float, the later one. For CUDA, id 89 is still below 90, so it is byte4 with index 89 - 5 =
    // 84.
    images.kind_of_slot_id(c.slot, kind, index);
    EXPECT_EQ(kind, c.kind) << c.slot;
    EXPECT_EQ(index, c.index) << c.slot;
  }

  // The slot id is padded to three digits, and longer ids are written in full.
  EXPECT_EQ(IM::texture_name(IM::IMAGE_DATA_TYPE_FLOAT4, 5), "__tex_image_float4_005");
  EXPECT_EQ(IM::texture_name(IM::IMAGE_DATA_TYPE_FLOAT4, 99), "__tex_image_float4_099");
  EXPECT_EQ(IM::texture_name(IM::IMAGE_DATA_TYPE_HALF, 100), "__tex_image_half_100");
  EXPECT_EQ(IM::texture_name(IM::IMAGE_DATA_TYPE_BYTE4, 1024), "__tex_image_byte4_1024");
  // 6 lies past the six kinds, and the name falls back to byte4.
  EXPECT_STREQ(IM::kind_name(6), "byte4");
}

TEST(ImageManagerSlots, SharedRecordsUsersAndReuse) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string a = dir + "/a.png", c = dir + "/c.png";
  WriteBytes(a, 1, 1, 3, {1, 2, 3});
  WriteBytes(c, 1, 1, 3, {4, 5, 6});
  Images t;
  EXPECT_EQ(t.add(a), 1024);
  // Adding the same file with the same settings gives back the same id and raises the user count
  // instead of taking a second slot.
  EXPECT_EQ(t.add(a), 1024);
  EXPECT_EQ(t.images.users(1024), 2);
  // Another interpolation is another image, loaded on its own.
  EXPECT_EQ(t.add(a, 1), 1025);
  EXPECT_EQ(t.add(c), 1026);
  t.update();
  EXPECT_EQ(t.device.allocated, (std::vector<std::string>{"__tex_image_byte4_1024",
                                                          "__tex_image_byte4_1025",
                                                          "__tex_image_byte4_1026"}));
  EXPECT_FALSE(t.images.need_update);

  // One of two users leaves: nothing to do.
  t.images.remove_image(a, nullptr, 0, 0);
  EXPECT_EQ(t.images.users(1024), 1);
  EXPECT_FALSE(t.images.need_update);
  // Removing a file that was never added has to be accepted without disturbing the existing slots.
  t.images.remove_image(dir + "/none.png", nullptr, 0, 0);

  // The last user leaves; the slot stays until the update, so a new user
  // in between finds it again.
  t.images.remove_image(1025);
  EXPECT_TRUE(t.images.need_update);
  EXPECT_EQ(t.add(a, 1), 1025);
  EXPECT_EQ(t.images.users(1025), 1);
  t.images.remove_image(1025);
  t.device.calls.clear();
  t.update();
  // Slot 1025 lost its last user again, so the update frees its texture and touches no other slot.
  EXPECT_EQ(t.device.ops(), (std::vector<std::string>{"tex_free __tex_image_byte4_1025"}));
  EXPECT_EQ(t.images.image(1025), nullptr);
  EXPECT_EQ(t.stored(1025).values.size(), 0u);
  // The lowest free index is taken first.
  EXPECT_EQ(t.add(dir + "/d.png"), 1025);

  // Asked again without its alpha, the shared image is loaded again.
  t.update();
  t.device.calls.clear();
  // use_alpha does not take part in telling images apart: the id stays 1026, and the record is
  // marked for loading because its pixels change.
  EXPECT_EQ(t.add(c, 0, 0, false), 1026);
  EXPECT_TRUE(t.images.need_update);
  t.update();
  EXPECT_EQ(t.device.ops(), (std::vector<std::string>{"tex_free __tex_image_byte4_1026",
                                                       "tex_alloc __tex_image_byte4_1026"}));

  // Freeing also drops the image records. The destructor of Images calls device_free once more, so
  // it must cope with a manager that is already empty.
  t.images.device_free(&t.device, t.dscene.get());
  EXPECT_EQ(t.device.live_textures(), 0u);
  EXPECT_EQ(t.images.image(1024), nullptr);
}

TEST(ImageManagerSlots, CancelLeavesTheLoadsForTheNextUpdate) {
  const std::string dir = lumo_test::MakeTempDir();
  WriteBytes(dir + "/a.png", 1, 1, 3, {1, 2, 3});
  Images t;
  const int slot = t.add(dir + "/a.png");
  // The cancel is set before the update starts, so not even the first image may reach the device.
  // The load mark and need_update stay set, which lets a later update pick the work up.
  t.progress.set_cancel("stop");
  t.update();
  EXPECT_TRUE(t.device.calls.empty());
  EXPECT_TRUE(t.images.image(slot)->need_load);
  EXPECT_TRUE(t.images.need_update);
  EXPECT_EQ(t.stored(slot).values.size(), 0u);
}

TEST(ImageManagerSlots, FullKindsRefuseWithOneLine) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string grey = dir + "/grey.exr";
  WriteFloats(grey, 1, 1, 1, {0.5f}, OIIO::TypeDesc::FLOAT);
  // Without bindless textures CUDA has five float4 slots and none for
  // float, which therefore goes to float4.
  Images t(Info(DEVICE_CUDA));
  // Different interpolations make five separate images out of one file, which fills the float4
  // slots 0 to 4.
  for (int interpolation = 0; interpolation < 5; interpolation++) {
    // The flag is reset so that each pass shows add_image setting it, not a value left over from
    // the pass before.
    t.is_float = false;
    EXPECT_EQ(t.add(grey, interpolation), interpolation);
    EXPECT_TRUE(t.is_float);
  }
  testing::internal::CaptureStdout();
  // The sixth image finds no free slot and gets -1, which callers must not use as a slot id.
  EXPECT_EQ(t.add(grey, 5), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ImageManager::add_image: Reached float4 image limit (5), skipping '" + grey + "'\n");
  t.update();
  // One channel in a four-channel kind is spread over the colours with an alpha of 1, so grey 0.5
  // reads as 0.5, 0.5, 0.5, 1.
  ExpectValues(t.stored(4).values, {0.5, 0.5, 0.5, 1}, "float in float4");

  // The line shares standard output with the status records.
  Images none(Info(DEVICE_NONE));
  testing::internal::CaptureStdout();
  // The name contains a newline and a carriage return. Both have to be printed as question marks,
  // or part of the name would stand on a line of its own and read like a status record.
  EXPECT_EQ(none.add("a\nprogress: 100;\r.png"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ImageManager::add_image: Reached byte4 image limit (0), skipping "
            "'a?progress: 100;?.png'\n");
}

TEST(ImageManagerSlots, OpenclStoresHalfAsFloat4) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string half_rgb = dir + "/half.exr", mask = dir + "/mask.png";
  const std::string grey = dir + "/grey.exr", deep = dir + "/deep.png";
  WriteFloats(half_rgb, 1, 1, 3, {0.5f, 0.25f, 2.0f}, OIIO::TypeDesc::HALF);
  const uint16_t words[3] = {65535, 0, 32768};
  WriteImage(deep, 1, 1, 3, OIIO::TypeDesc::UINT16, OIIO::TypeDesc::UINT16, words);
  WriteBytes(mask, 1, 1, 1, {9});
  WriteFloats(grey, 1, 1, 1, {0.75f}, OIIO::TypeDesc::FLOAT);
  Images t(Info(DEVICE_OPENCL));
  // OpenCL has no half slots, so the half and 16-bit files take float4 slots 0 and 1, while float
  // starts at 2048 and byte at 3072.
  EXPECT_EQ(t.add(half_rgb), 0);
  EXPECT_EQ(t.add(grey), 2048);
  EXPECT_EQ(t.add(mask), 3072);
  EXPECT_EQ(t.add(deep), 1);
  t.update();
  ExpectValues(t.stored(0).values, {0.5, 0.25, 2, 1}, "half in float4");
  // In float4 the sample 32768 / 65535 keeps its value of about 0.500008, which a half float would
  // round to 0.5.
  ExpectValues(t.stored(1).values, {1, 0, 32768.0 / 65535.0, 1}, "16-bit in float4");
  ExpectValues(t.stored(2048).values, {0.75}, "float");
  ExpectValues(t.stored(3072).values, {9}, "byte");
  EXPECT_TRUE(t.device.has_texture("__tex_image_float4_000"));
}

TEST(ImageManagerSlots, BuiltinImagesComeFromTheHost) {
  // The address of this variable is the handle that stands for the host's image; the callbacks
  // below never read through it.
  int data = 0;
  Images t;
  bool linear = true;
  // No callbacks are installed yet, so the host image counts as byte4, and linear, which starts as
  // true, has to be set to false.
  EXPECT_EQ(t.images.detect_data_type("host", &data, linear), IM::IMAGE_DATA_TYPE_BYTE4);
  EXPECT_FALSE(linear);

  t.images.builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width,
                                      int &height, int &depth, int &components) {
    is_float = false;
    width = 2;
    height = 2;
    depth = 0;
    components = 1;
  };
  t.images.builtin_byte_pixels_callback = [](const std::string &, void *, uchar *pixels) {
    const uchar values[4] = {1, 2, 3, 4};
    // The callback fills exactly width * height * components = 2 * 2 * 1 = 4 bytes, matching what
    // the info callback reported.
    std::memcpy(pixels, values, 4);
    return true;
  };
  const int slot = t.images.add_image("host", &data, false, 0.0f, t.is_float, t.is_linear, 0, 0,
                                      true);
  EXPECT_EQ(slot, 4096);
  t.update();
  // Stored as delivered, not turned upside down.
  ExpectValues(t.stored(slot).values, {1, 2, 3, 4}, "host pixels");

  // Releasing the host images removes the record as well as the device texture.
  t.images.device_free_builtin(&t.device, t.dscene.get());
  EXPECT_EQ(t.images.image(slot), nullptr);
  EXPECT_FALSE(t.device.has_texture("__tex_image_byte_4096"));
}

TEST(ImagePacking, SlotsConcatenateWithInfoBySlotId) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string wide = dir + "/wide.png", square = dir + "/square.png";
  WriteBytes(wide, 4, 2, 3, Noise(4 * 2 * 3));
  WriteBytes(square, 2, 2, 3, Noise(2 * 2 * 3));
  DeviceInfo info = Info(DEVICE_OPENCL);
  info.pack_images = true;
  Images t(info);
  // Packing is asked for in the device info and also switched on in the manager.
  t.images.set_pack_images(true);
  EXPECT_EQ(t.add(wide, 1, 1), 1024);
  EXPECT_EQ(t.add(square, 0, 2), 1025);
  t.update();

  const DeviceScene &d = *t.dscene;
  // The info table is indexed by slot id, so the highest id, 1025, needs 1026 entries.
  ASSERT_EQ(d.tex_image_packed_info.size(), 1026u);
  // An entry holds width, height, offset in texels and flags. The first image covers 4 * 2 = 8
  // texels, so the second starts at 8, and together they fill 8 + 4 = 12.
  const uint4 first = d.tex_image_packed_info[1024], second = d.tex_image_packed_info[1025];
  EXPECT_EQ(std::vector<uint>({first.x, first.y, first.z, first.w}),
            std::vector<uint>({4, 2, 0, 1 + 4}));
  EXPECT_EQ(std::vector<uint>({second.x, second.y, second.z, second.w}),
            std::vector<uint>({2, 2, 8, 8}));
  ASSERT_EQ(d.tex_image_byte4_packed.size(), 12u);
  std::vector<double> packed = Read(d.tex_image_byte4_packed).values, slots = t.stored(1024).values;
  const std::vector<double> second_slot = t.stored(1025).values;
  slots.insert(slots.end(), second_slot.begin(), second_slot.end());
  // The packed array is the slots' texels joined in slot order, with nothing between them.
  EXPECT_EQ(packed, slots);
  // Only the packed arrays that hold something reach the device.
  EXPECT_EQ(t.device.allocated, (std::vector<std::string>{"__tex_image_byte4_packed",
                                                          "__tex_image_packed_info"}));

  const struct {
    int interpolation, extension;
    uint flags;
  } flags[] = {{0, 0, 2}, {1, 0, 3}, {0, 1, 4}, {1, 1, 5}, {2, 2, 8}, {1, 7, 9}, {3, 0, 2}};
  for (const auto &f : flags) {
    IM::ImageRecord record{"", nullptr, true, false, false, 0.0f, f.interpolation, f.extension, 1};
    // Interpolation 1 sets bit 1, and other values leave it clear. Extension 0 adds 2, 1 adds 4
    // and 2 adds 8; the out-of-range 7 is treated like 2, so {1, 7} gives 1 + 8 = 9.
    EXPECT_EQ(IM::packed_image_flags(record), f.flags) << f.interpolation << " " << f.extension;
  }
}

// On the CPU the byte kind starts at 4096, past the sum of the packed
// kinds' limits.
TEST(ImagePacking, InfoCoversTheHighestSlotId) {
  const std::string dir = lumo_test::MakeTempDir();
  WriteBytes(dir + "/mask.png", 3, 1, 1, {1, 2, 3});
  Images t;
  t.images.set_pack_images(true);
  ASSERT_EQ(t.add(dir + "/mask.png", 0, 1), 4096);
  t.update();
  // Id 4096 needs 4097 entries although only one image exists. A table sized by counting images or
  // adding up limits could end before that entry.
  ASSERT_EQ(t.dscene->tex_image_packed_info.size(), 4097u);
  const uint4 e = t.dscene->tex_image_packed_info[4096];
  EXPECT_EQ(std::vector<uint>({e.x, e.y, e.z, e.w}), std::vector<uint>({3, 1, 0, 4}));
  EXPECT_EQ(t.dscene->tex_image_byte_packed.size(), 3u);
}

TEST(ImageLoadingThreads, WorkersLoadTheSamePixels) {
  const std::string dir = lumo_test::MakeTempDir();
  std::vector<std::string> files;
  for (int i = 0; i < 64; i++) {
    files.push_back(dir + "/tile" + std::to_string(i) + ".png");
    std::vector<uint8_t> pixels(8 * 8 * 3);
    // Each tile starts 3 higher than the one before, so pixels that land in the wrong slot show
    // up. Sums above 255 wrap, which is harmless as both runs read the same files.
    for (size_t k = 0; k < pixels.size(); k++) pixels[k] = uint8_t(i * 3 + k);
    WriteBytes(files.back(), 8, 8, 3, pixels);
  }
  // Loads all tiles into a fresh manager and returns the texels slot by slot, so the results do
  // not depend on the order in which loads finish.
  auto load = [&](bool *overlapped) {
    Images t;
    std::vector<std::vector<double>> out;
    for (const std::string &f : files) t.add(f);
    t.update();
    for (int slot = 1024; slot < 1024 + 64; slot++) out.push_back(t.stored(slot).values);
    *overlapped = t.device.tex_calls_overlapped;
    EXPECT_EQ(t.device.live_textures(), 64u);
    return out;
  };
  bool overlapped = false;
  const std::vector<std::vector<double>> serial = load(&overlapped);
  // Tile 5 starts at 5 * 3 = 15, and its last row begins at byte 7 * 8 * 3 = 168, so the first
  // stored value is 183.
  EXPECT_EQ(serial[5][0], 5 * 3 + 7 * 8 * 3) << "the last row first";
  // The first run took place before the scheduler was started; this one has eight threads to share
  // the loads.
  TaskScheduler::init(8);
  const std::vector<std::vector<double>> parallel = load(&overlapped);
  TaskScheduler::exit();
  EXPECT_EQ(parallel, serial);
  // Files may be decoded side by side, but texture calls to the device have to come one at a time.
  // The flag checked here is the one from the threaded run.
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace vlt

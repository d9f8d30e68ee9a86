/*
 * Checks the naming, writing and recoding of RGBM lightmap PNGs on images of a few texels. The
 * fixture points the global lightmap directory at a temporary one; tests put old-coding files
 * there, run the recode in process or through the program, and read the results back as raw bytes.
 * Expected texels come both from the library's own decode and encode steps and from numbers worked
 * out by hand. The failure tests take a snapshot of names and contents before the run and require
 * the same directory afterwards, so a failed recode must replace nothing and leave no temporary
 * file.
 */
#include "lumo/lightmap_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/lying_images.h"
#include "common/program.h"
#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/options.h"
#include "lumo/rgbm.h"

namespace lumo {
namespace {

// An image as stored in a PNG, without any flip of rows or scaling by alpha. A default one has
// width 0 and no bytes, which is how a failed read shows, so callers assert the size or channel
// count before they use at(), which checks no bounds.
struct ByteImage {
  int width = 0, height = 0, channels = 0;
  // The sample type in the file itself. The bytes are converted to 8 bits on reading, so only this
  // field can tell that the file held 8-bit samples.
  OIIO::TypeDesc format;
  std::vector<unsigned char> bytes;  // file row 0 first
  const unsigned char *at(int x, int y) const {
    return &bytes[(static_cast<size_t>(y) * width + x) * channels];
  }
};

// The bytes must hold w * h * channels values, top row first. A failed ASSERT returns from this
// helper only: the test is marked as failed, but its caller runs on.
void WritePng(const std::string &path, int w, int h, int channels,
              const std::vector<unsigned char> &bytes) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(w, h, channels, OIIO::TypeDesc::UINT8);
  // States that the colours are not multiplied by alpha. Without it OpenImageIO would divide them
  // by alpha on the way out, and the file would not hold the given bytes.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path, spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes.data()));
  ASSERT_TRUE(out->close());
}

ByteImage ReadPng(const std::string &path) {
  ByteImage image;
  OIIO::ImageSpec config;
  // The counterpart on reading: by default OpenImageIO multiplies colour by alpha, which would
  // ruin RGBM texels, as their fourth channel carries a multiplier and not coverage.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) return image;
  image.width = in->spec().width;
  image.height = in->spec().height;
  image.channels = in->spec().nchannels;
  image.format = in->spec().format;
  image.bytes.resize(static_cast<size_t>(image.width) * image.height * image.channels);
  in->read_image(0, 0, 0, image.channels, OIIO::TypeDesc::UINT8, image.bytes.data());
  in->close();
  return image;
}

// A file that cannot be opened gives an empty string, not a failure, so comparisons of contents go
// together with a check of the directory's names.
std::string FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Walks the PNG's chunks from behind the 8-byte signature. Searching the whole file for the four
// letters could hit compressed pixel data instead. An empty or missing file gives false.
bool HasSrgbChunk(const std::string &path) {
  const std::string d = FileBytes(path);
  for (size_t i = 8; i + 8 <= d.size();) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&d[i]);
    // The chunk length is big-endian and counts the data alone. The step therefore adds 12 for
    // length, type and checksum: a header chunk with 13 data bytes at offset 8 leads to the next
    // chunk at 8 + 12 + 13 = 33.
    const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (d.compare(i + 4, 4, "sRGB") == 0) return true;
    i += 12 + n;
  }
  return false;
}

// What the recode must produce for one old texel, as bytes.
std::vector<int> RecodedBytes(float r, float g, float b, float m, float scale) {
  // Uses the library's own decode and encode steps on a single texel, so a comparison with this
  // result tests file handling, row order and scale. An error in the coding itself would show only
  // against the hand-worked bytes given to ExpectTexel.
  Image<vlt::float4> image(1, 1);
  image[0] = vlt::float4{r, g, b, m};
  DecodeOldRgbm(scale, &image);
  EncodeRgbm(&image);
  std::vector<int> out;
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<int>(std::lround(std::min(std::max(image[0][k], 0.0f), 1.0f) * 255)));
  }
  return out;
}

// Options are global, so SetUp saves the directory and TearDown puts it back, even for tests that
// point it elsewhere in between.
class LightmapFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = options.lightmap_dir;
    options.lightmap_dir = dir_;
  }
  void TearDown() override {
    options.lightmap_dir = saved_dir_;
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // The set sorts the names, which makes results comparable although readdir gives no fixed order.
  // A directory that cannot be opened looks empty.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR *d = opendir(dir_.c_str());
    if (!d) return names;
    // Hidden names too: temporaries must not stay.
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
  }

  // Old single-file lightmap i: 2 x 2, texel (x, y) has bytes base + ...,
  // so rows and lightmaps are told apart.
  std::vector<unsigned char> OldLightmapBytes(int i) const {
    std::vector<unsigned char> b;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        // With i up to 1 the largest red is 40 + 100 + 30 = 170, so no byte wraps. Row y = 1 of
        // lightmap 0 starts with (100, 205, 0, 120), against (0, 255, 0, 20) in row 0, so a
        // flipped image cannot pass.
        b.push_back(static_cast<unsigned char>(40 * i + 100 * y + 30 * x));
        b.push_back(static_cast<unsigned char>(255 - 50 * y));
        b.push_back(0);
        b.push_back(static_cast<unsigned char>(20 + 100 * y + 10 * x + i));
      }
    }
    return b;
  }
  // Bytes worked out by hand for one texel of recoded lightmap i.
  void ExpectTexel(int i, int x, int y, const std::vector<int> &want) {
    SCOPED_TRACE(testing::Message() << "lightmap " << i << " texel " << x << "," << y);
    ByteImage got = ReadPng(Path(LightmapFileName("rgbm", ".png", i)));
    ASSERT_EQ(got.channels, 4);
    const unsigned char *p = got.at(x, y);
    EXPECT_EQ(std::vector<int>(p, p + 4), want);
  }
  // Takes the old bytes of a 2 x 2 image, four per texel from the top row on: t = 2 is bytes 8 to
  // 11 and texel (0, 1). The size checks must stop the function before at() could index a file of
  // another shape.
  void ExpectRecoded(int i, const std::vector<unsigned char> &old, float scale) {
    SCOPED_TRACE(i);
    ByteImage got = ReadPng(Path(LightmapFileName("rgbm", ".png", i)));
    ASSERT_EQ(got.width, 2);
    ASSERT_EQ(got.height, 2);
    ASSERT_EQ(got.channels, 4);
    EXPECT_EQ(got.format, OIIO::TypeDesc::UINT8);
    EXPECT_TRUE(HasSrgbChunk(Path(LightmapFileName("rgbm", ".png", i))));
    for (int t = 0; t < 4; ++t) {
      const unsigned char *o = &old[t * 4];
      const std::vector<int> expect =
          RecodedBytes(o[0] / 255.0f, o[1] / 255.0f, o[2] / 255.0f, o[3] / 255.0f, scale);
      // Same row order as the input.
      const unsigned char *p = got.at(t % 2, t / 2);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(p[k], expect[k]) << "texel " << t << " channel " << k;
    }
  }

  // Runs the recode mode of the program on the directory; the exit status,
  // or -1 when it did not exit normally.
  int RunProgram(const std::string &flags, std::string *log) const {
    std::vector<std::string> args = {"--recode-lightmaps", "--lightmap-dir", dir_};
    // Flags are split at white space, so a single flag value cannot contain a space.
    std::istringstream words(flags);
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back("x");
    const lumo_test::ProgramRun run = lumo_test::RunLumobake(args);
    *log = run.out + run.err;
    return run.exit_code;
  }

  lumo_test::TempDir temp_;
  // Initialised from temp_, and so must stay declared after it.
  const std::string dir_ = temp_.path();
  std::string saved_dir_;
};

// A slash is added only between a non-empty directory and the name, and only if the directory does
// not end in one already. Indices are not padded with zeros.
TEST(LightmapFileNamesTest, Names) {
  EXPECT_EQ(RawLightmapFileName("lightmap", 0), "lightmap0.exr");
  EXPECT_EQ(RawLightmapPath("out", 12), "out/lightmap12.exr");
  EXPECT_EQ(RawLightmapPath("out/", 3), "out/lightmap3.exr");
  EXPECT_EQ(RawLightmapPath("", 3), "lightmap3.exr");
  EXPECT_EQ(RawLightmapVariancePath("out", 7), "out/lightmap-var7.exr");
  EXPECT_EQ(LightmapFileName("rgbm", ".png", 105), "lightmap-rgbm105.png");
  EXPECT_EQ(RgbmLightmapPath("a/b", 0), "a/b/lightmap-rgbm0.png");
  EXPECT_EQ(RgbLightmapPath("a/b", 1), "a/b/lightmap-rgb1.png");
  EXPECT_EQ(MLightmapPath("a/b", 2), "a/b/lightmap-m2.png");
}

TEST_F(LightmapFilesTest, WriteRgbmLightmapRoundTrip) {
  // Two rows of colours from black to beyond the coding's range.
  const float levels[] = {0.0f, 0.001f, 0.02f, 0.3f, 1.0f, 2.5f, 7.5f, 12.0f};
  Image<vlt::float4> image(4, 2);
  for (int i = 0; i < 8; ++i) {
    const float c = levels[i];
    // Texel 3 gets a blue of exactly 0 beside non-zero channels, so a zero is also tested where
    // the multiplier is not that of a black texel.
    image[i] = vlt::float4{c, c * 0.5f, i == 3 ? 0.0f : c * 0.25f, 1.0f};
  }
  // The write codes the image in place, so the colours to compare with have to be copied first.
  const Image<vlt::float4> original = image;
  StagedFiles files;
  WriteRgbmLightmap(3, &image, &files);
  ASSERT_TRUE(files.Commit());
  EXPECT_EQ(Files(), std::set<std::string>{"lightmap-rgbm3.png"});
  // The image was coded in place.
  EXPECT_NEAR(image[4].w, 164.0f / 255.0f, 1e-6f);

  const std::string path = Path("lightmap-rgbm3.png");
  ByteImage file = ReadPng(path);
  ASSERT_EQ(file.width, 4);
  ASSERT_EQ(file.height, 2);
  ASSERT_EQ(file.channels, 4);
  EXPECT_EQ(file.format, OIIO::TypeDesc::UINT8);
  EXPECT_TRUE(HasSrgbChunk(path));
  // The largest value the coding can hold. Level 12.0 goes beyond it, with sqrt(12 / 8) = 1.22,
  // and must come back clamped to this.
  const float max_v = 254.0f / 255.0f;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Rows are stored bottom-up.
      const unsigned char *p = file.at(x, 1 - y);
      const vlt::float4 decoded =
          DecodeRgbmTexel(vlt::float4{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f});
      const vlt::float4 &c = original.at(x, y);
      for (int k = 0; k < 3; ++k) {
        // Compared as square roots, because that is where the bytes are rounded: half a step of
        // colour, times a multiplier of at most 1, is at most 0.5 / 255. In linear light the error
        // would grow with brightness.
        const float v = std::min(std::sqrt(c[k] / 8.0f), max_v);
        EXPECT_NEAR(std::sqrt(decoded[k] / 8.0f), v, 0.5f / 255.0f + 1e-6f)
            << x << "," << y << " channel " << k;
      }
    }
  }
}

TEST_F(LightmapFilesTest, FailedWriteIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing creates this directory, so the file cannot be written. The pattern below leaves the
  // leading path open and does not rely on the child process using the same temporary directory.
  options.lightmap_dir = Path("missing");
  Image<vlt::float4> image(2, 2);
  // The status record (standard output, joined to standard error here)
  // comes before the error line.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        EnableStatusMessages();
        StagedFiles files;
        WriteRgbmLightmap(0, &image, &files);
      },
      testing::ExitedWithCode(1),
      "error: Failed to write [^\n]*/missing/lightmap-rgbm0.png\n"
      "\\[Error\\] Failed to write [^\n]*/missing/lightmap-rgbm0.png");
}

TEST_F(LightmapFilesTest, RecodeSingleInputInPlace) {
  for (int i = 0; i < 2; ++i) WritePng(Path(LightmapFileName("rgbm", ".png", i)), 2, 2, 4,
                                       OldLightmapBytes(i));
  RecodeLightmaps(2, 8.0f, false);
  ExpectRecoded(0, OldLightmapBytes(0), 8.0f);
  ExpectRecoded(1, OldLightmapBytes(1), 8.0f);
  // Old (0, 255, 0, 20): green 8 * 20/255 = 0.6275, v = sqrt(0.6275 / 8) =
  // 0.28006, m = ceil(71.41) / 255 = 72/255; green 0.28006 / m * 255 = 252.9.
  ExpectTexel(0, 0, 0, {0, 253, 0, 255 - 72});
  // Old (130, 205, 0, 130): v = sqrt(a * c) = (0.5098, 0.6402), m = 164/255;
  // 202.1 and 253.8.
  ExpectTexel(0, 1, 1, {202, 254, 0, 255 - 164});
  // Old (40, 255, 0, 21): v = (0.1137, 0.2870), m = 74/255; 99.9 and 252.2.
  ExpectTexel(1, 0, 0, {100, 252, 0, 255 - 74});
  EXPECT_EQ(Files(), (std::set<std::string>{"lightmap-rgbm0.png", "lightmap-rgbm1.png"}));

  // The input scale reaches the decoding; a count of 0 touches nothing.
  WritePng(Path("lightmap-rgbm0.png"), 2, 2, 4, OldLightmapBytes(0));
  // The old file had to be written again before this call: the first recode left it in the new
  // coding, and decoding that as old would give other colours.
  RecodeLightmaps(1, 2.0f, false);
  ExpectRecoded(0, OldLightmapBytes(0), 2.0f);
  // Green 2 * 20/255: v = 0.14003, m = 36/255; 252.9.
  ExpectTexel(0, 0, 0, {0, 253, 0, 255 - 36});
  // The file is in the new coding by now, so a recode that ran in spite of the count would change
  // its bytes.
  const std::string before = FileBytes(Path("lightmap-rgbm0.png"));
  RecodeLightmaps(0, 8.0f, false);
  RecodeLightmaps(-1, 8.0f, false);
  EXPECT_EQ(FileBytes(Path("lightmap-rgbm0.png")), before);
}

TEST_F(LightmapFilesTest, RecodeDualInput) {
  const std::vector<unsigned char> old = OldLightmapBytes(1);
  std::vector<unsigned char> rgb, m;
  for (int t = 0; t < 4; ++t) {
    // Splits each texel: for t = 1, bytes 4 to 6 go to the colour file and byte 7 to the
    // multiplier file. The outcome must equal that of the same texels in a single file, and both
    // inputs must remain.
    rgb.insert(rgb.end(), old.begin() + t * 4, old.begin() + t * 4 + 3);
    m.push_back(old[t * 4 + 3]);
  }
  WritePng(Path("lightmap-rgb0.png"), 2, 2, 3, rgb);
  WritePng(Path("lightmap-m0.png"), 2, 2, 1, m);
  RecodeLightmaps(1, 8.0f, true);
  ExpectRecoded(0, old, 8.0f);
  EXPECT_EQ(Files(), (std::set<std::string>{"lightmap-m0.png", "lightmap-rgb0.png",
                                            "lightmap-rgbm0.png"}));
}

// An input that cannot be used ends the program with the file's name, and no
// lightmap is replaced: a partial run could not be repeated, as a recoded
// lightmap would be decoded as an old one again.
TEST_F(LightmapFilesTest, UnreadableInputChangesNothing) {
  const std::vector<unsigned char> grey_rgb(12, 9), grey_m(4, 9);
  struct Case {
    const char *name;
    const char *flags;
    // Names in rgbm3 replace a combined lightmap by one with three channels; rgb and m list the
    // separate colour and multiplier files of the dual input.
    std::vector<std::string> rgbm3, rgb, m;  // files written before the run
    std::string message;
    // Written last: a small file whose header claims 16384 x 16384 pixels.
    std::string lying = "";
    int lying_channels = 0;
  };
  // The unusable file belongs to the last lightmap of its run in every case. Those before it are
  // good, so a recode that wrote each result before reading the next input would be caught.
  const Case cases[] = {
      {"missing third", "--recode-lightmaps-count 3", {}, {}, {},
       "Missing lightmap " + Path("lightmap-rgbm2.png")},
      {"three channels", "--recode-lightmaps-count 2", {"lightmap-rgbm1.png"}, {}, {},
       "Failed to read lightmap " + Path("lightmap-rgbm1.png") + " as an RGBA image"},
      {"missing m", "--recode-lightmaps-count 2 --recode-lightmaps-dual-input", {},
       {"lightmap-rgb0.png", "lightmap-rgb1.png"}, {"lightmap-m0.png"},
       "Missing lightmap " + Path("lightmap-m1.png")},
      {"m size", "--recode-lightmaps-count 2 --recode-lightmaps-dual-input", {},
       {"lightmap-rgb0.png", "lightmap-rgb1.png"}, {"lightmap-m0.png", "lightmap-m1.png"},
       "Lightmap " + Path("lightmap-m1.png") + " differs in size from " +
           Path("lightmap-rgb1.png")},
      {"m header lies", "--recode-lightmaps-count 2 --recode-lightmaps-dual-input", {},
       {"lightmap-rgb0.png", "lightmap-rgb1.png"}, {"lightmap-m0.png"},
       "Lightmap " + Path("lightmap-m1.png") + " differs in size from " +
           Path("lightmap-rgb1.png"),
       "lightmap-m1.png", 1},
      {"rgbm header lies", "--recode-lightmaps-count 2", {}, {}, {},
       "Failed to read lightmap " + Path("lightmap-rgbm1.png") + " as an RGBA image",
       "lightmap-rgbm1.png", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, or a file left by an earlier one could take the
    // place of a missing input.
    for (const std::string &f : Files()) std::filesystem::remove(Path(f));
    for (int i = 0; i < 2; ++i) {
      WritePng(Path(LightmapFileName("rgbm", ".png", i)), 2, 2, 4, OldLightmapBytes(i));
    }
    // These overwrite some of the four-channel files written just above, so the order of the two
    // steps matters.
    for (const std::string &f : c.rgbm3) WritePng(Path(f), 2, 2, 3, grey_rgb);
    for (const std::string &f : c.rgb) WritePng(Path(f), 2, 2, 3, grey_rgb);
    // The second multiplier file is one row short.
    for (size_t k = 0; k < c.m.size(); ++k) WritePng(Path(c.m[k]), 2, k == 1 ? 1 : 2, 1, grey_m);
    if (!c.lying.empty()) {
      ASSERT_TRUE(lumo_test::WriteLyingPng(Path(c.lying), c.lying_channels, 16384, 16384));
    }
    // Taken after all inputs are in place and before the run. Contents are stored in the sorted
    // order of the names, which the comparison after the run follows with its counter k.
    const std::set<std::string> files = Files();
    std::vector<std::string> contents;
    for (const std::string &f : files) contents.push_back(FileBytes(Path(f)));

    std::string log;
    EXPECT_EQ(RunProgram(c.flags, &log), 1);
    EXPECT_NE(log.find("[Error] " + c.message), std::string::npos) << log;
    EXPECT_EQ(Files(), files);  // no temporary file left
    size_t k = 0;
    for (const std::string &f : files) EXPECT_EQ(FileBytes(Path(f)), contents[k++]) << f;
  }
  // A lying header costs what its file holds, not its 4 GiB of floats.
  std::printf("peak resident memory of the runs: %ld KiB\n", lumo_test::PeakChildResidentKib());
  // The bound is in KiB: 2 << 20 is 2 GiB, half of the 16384 * 16384 * 4 floats that the
  // four-channel header claims.
  EXPECT_LT(lumo_test::PeakChildResidentKib(), 2 << 20);
}

// A write that fails leaves every lightmap as it was, whichever one fails.
TEST_F(LightmapFilesTest, FailedWriteChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test again from its start in a child process. The directory must
  // be the same in both, since the parent's pattern contains its path and the parent inspects the
  // files the child worked on.
  const lumo_test::SharedTempDir shared("LUMO_RECODE_FAILURE_TEST_DIR");
  options.lightmap_dir = shared.path();
  // With failing = 1 the first lightmap's write is let through, so this round shows that it does
  // not replace its target until the second has succeeded too.
  for (int failing = 0; failing < 2; ++failing) {
    SCOPED_TRACE(failing);
    for (int i = 0; i < 2; ++i) {
      WritePng(shared.Path(LightmapFileName("rgbm", ".png", i)), 2, 2, 4, OldLightmapBytes(i));
    }
    const std::vector<std::string> files = lumo_test::ListDir(shared.path());
    std::vector<std::string> contents;
    for (const std::string &f : files) contents.push_back(FileBytes(shared.Path(f)));
    const std::string target = RgbmLightmapPath(shared.path(), failing);
    // The failure hook is set inside the statement, so it exists in the child alone and does not
    // carry over to the parent.
    EXPECT_EXIT(
        {
          SetStagedWriteFailureForTesting([&](const std::string &p) { return p == target; });
          RecodeLightmaps(2, 8.0f, false);
        },
        testing::ExitedWithCode(1), "\\[Error\\] Failed to write " + target);
    EXPECT_EQ(lumo_test::ListDir(shared.path()), files);
    size_t k = 0;
    for (const std::string &f : files) EXPECT_EQ(FileBytes(shared.Path(f)), contents[k++]) << f;
  }
}

// The mode as the program runs it.
TEST_F(LightmapFilesTest, RecodeThroughProgram) {
  for (int i = 0; i < 2; ++i) {
    WritePng(Path(LightmapFileName("rgbm", ".png", i)), 2, 2, 4, OldLightmapBytes(i));
  }
  std::string log;
  // No input scale is given, so the comparison with 8 below also fixes the program's default.
  EXPECT_EQ(RunProgram("--recode-lightmaps-count 2", &log), 0) << log;
  ExpectRecoded(0, OldLightmapBytes(0), 8.0f);
  ExpectRecoded(1, OldLightmapBytes(1), 8.0f);

  // Texels of lightmap 1 go into index 0, where the first run left a result from other texels. A
  // second run that wrote nothing would therefore fail the check.
  const std::vector<unsigned char> old = OldLightmapBytes(1);
  std::vector<unsigned char> rgb, m;
  for (int t = 0; t < 4; ++t) {
    rgb.insert(rgb.end(), old.begin() + t * 4, old.begin() + t * 4 + 3);
    m.push_back(old[t * 4 + 3]);
  }
  WritePng(Path("lightmap-rgb0.png"), 2, 2, 3, rgb);
  WritePng(Path("lightmap-m0.png"), 2, 2, 1, m);
  EXPECT_EQ(RunProgram("--recode-lightmaps-count 1 --recode-lightmaps-dual-input "
                       "--recode-lightmaps-input-scale 4",
                       &log),
            0)
      << log;
  // A scale of 4 differs from the default, which shows that the flag's value reaches the decoding.
  ExpectRecoded(0, old, 4.0f);
}

}  // namespace
}  // namespace lumo

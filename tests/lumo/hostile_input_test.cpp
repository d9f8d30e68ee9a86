// The program under broken scenes, textures, options and targets: every
// failure is one "[Error]" line, the same text as the "error:" record for a
// parent, and exit status 1; nothing that failed is reported as success.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/buffer_files.h"

namespace {

namespace fs = std::filesystem;
using lumo_test::ProgramRun;

using lumo_test::Contains;
using lumo_test::CountOf;

// Replaces the first occurrence of from in the file.
void Edit(const std::string &path, const std::string &from, const std::string &to) {
  std::string text = lumo_test::ReadFile(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  buffer_files::WriteBytes(path, text);
}

std::vector<int32_t> ReadWords(const std::string &path) {
  return buffer_files::Elements<int32_t>(lumo_test::ReadFile(path));
}

void WriteWords(const std::string &path, const std::vector<int32_t> &words) {
  buffer_files::WriteBytes(path, buffer_files::Bytes(words));
}

// A copy of the example room and an empty lightmap directory per case.
class HostileInputTest : public testing::Test {
 public:
  void SetUp() override {
    lumo_test::FreshRoomWithLightmapDir(dir_.path());
    room_ = dir_.Path("room");
    lightmaps_ = dir_.Path("lightmaps");
  }
  std::string Room(const std::string &name) const { return room_ + "/" + name; }
  std::string Json() const { return Room("scene.json"); }

  // {"--bake", ...} or the render mode's flags; the room comes last.
  ProgramRun Run(std::vector<std::string> args, bool with_room = true,
                 const lumo_test::ProgramOptions &options = {}) {
    args.insert(args.end(), {"--samples", "1", "--lightmap-dir", lightmaps_});
    if (with_room) args.push_back(room_);
    return lumo_test::RunLumobake(args, options);
  }

  lumo_test::TempDir dir_;
  std::string room_, lightmaps_;
};

// The run failed with message in its one error line and, as the last
// record, the same text for the parent.
void ExpectFailure(const ProgramRun &run, const std::string &message) {
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(CountOf(run.err, "[Error] "), 1) << run.err;
  EXPECT_TRUE(Contains(run.err, message)) << run.err;
  const size_t line = run.err.find("[Error] ");
  ASSERT_NE(line, std::string::npos);
  const std::string text = run.err.substr(line + 8, run.err.find('\n', line) - line - 8);
  const std::string record = "error: " + text + "\n";
  EXPECT_TRUE(run.out.size() >= record.size() &&
              run.out.compare(run.out.size() - record.size(), record.size(), record) == 0)
      << run.out;
  EXPECT_FALSE(Contains(run.out, "Usage:")) << run.out;
}

struct FailureCase {
  const char *name;
  std::function<void(HostileInputTest *)> break_scene;
  std::string message;
};

TEST_F(HostileInputTest, SceneFaultsNameTheFileAndTheValue) {
  const std::vector<FailureCase> cases = {
      {"light strength of the wrong kind",
       [](HostileInputTest *t) { Edit(t->Json(), "\"strength\": 150.0", "\"strength\": \"high\""); },
       "/room/scene.json: JSON value 'lights[1].strength' is not a number"},
      {"material colour element of the wrong kind",
       [](HostileInputTest *t) { Edit(t->Json(), "0.32,", "null,"); },
       "/room/scene.json: JSON value 'materials[1].baseColor' is not a number"},
      {"instance without a position",
       [](HostileInputTest *t) { Edit(t->Json(), "\"position\"", "\"place\""); },
       "JSON value 'lights[0].instances[0].position' is missing."},
      {"texture without an id",
       [](HostileInputTest *t) { Edit(t->Json(), "\"id\": \"plaster\"", "\"name\": \"plaster\""); },
       "JSON value 'materials[0].baseColorTexture.id' is missing."},
      {"truncated file",
       [](HostileInputTest *t) { buffer_files::WriteBytes(t->Json(), "{\"materials\": ["); },
       "/room/scene.json: Invalid value. at byte 15"},
      {"missing file", [](HostileInputTest *t) { fs::remove(t->Json()); },
       "/room/scene.json: No such file or directory"},
      {"missing scene directory", [](HostileInputTest *t) { fs::remove_all(t->room_); },
       "the scene directory "},
      {"node naming an unknown config",
       [](HostileInputTest *t) { Edit(t->Json(), "\"config\": \"Room\"", "\"config\": \"Hall\""); },
       "scene.json: node 1 names the config 'Hall', which no entry of 'nodeConfigs' has"},
      {"mesh record cut short",
       [](HostileInputTest *t) {
         std::vector<int32_t> words = ReadWords(t->Room("raw/meshes.buf"));
         words.pop_back();
         WriteWords(t->Room("raw/meshes.buf"), words);
       },
       "Invalid meshes buffer format: the last record is cut short"},
      {"mesh vertices beyond the buffer",
       [](HostileInputTest *t) {
         std::vector<int32_t> words = ReadWords(t->Room("raw/meshes.buf"));
         words[2 + 11 * 2 + 6] = 100000;  // vertex count of mesh 10
         WriteWords(t->Room("raw/meshes.buf"), words);
       },
       "Invalid meshes buffer format: mesh 10: vertices beyond vertices.buf"},
      {"mesh material beyond the list",
       [](HostileInputTest *t) {
         std::vector<int32_t> words = ReadWords(t->Room("raw/meshes.buf"));
         words[2 + 11 * 4 + 1] = 7;  // material of mesh 12
         WriteWords(t->Room("raw/meshes.buf"), words);
       },
       "Invalid meshes buffer format: mesh 12: material 7 of 2"},
      {"mesh whose own resolution fits nowhere",
       [](HostileInputTest *t) {
         Edit(t->Json(), "\"lightmapResolution\": 12", "\"lightmapResolution\": 100000");
       },
       "Set lightmap resolution to at most 0, or decrease lightmap resolution for individual "
       "objects (especially for large distant areas, such as exterior terrain or outside walls "
       "of buildings); mesh 10 fits at no resolution: its node sets lightmap resolution 100000"},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.break_scene(this);
    ExpectFailure(Run({"--bake", "--status-messages"}), c.message);
  }
}

// Finite in JSON, infinite or NaN once the renderer's single precision
// carries them: refused with the value's place and the value.
TEST_F(HostileInputTest, ValuesPastSinglePrecisionAreRefused) {
  struct Case {
    const char *from, *to, *message;
  };
  const Case cases[] = {
      {"\"strength\": 150.0", "\"strength\": 1e36",
       "scene.json: JSON value 'lights[1].strength' is 1e+36, beyond the largest magnitude 1e+18"},
      {"0.95,", "1e38,", "JSON value 'lights[0].color' is 1e+38"},
      {"30.0,", "3.4e38,", "JSON value 'lights[0].instances[0].rotation' is 3.4e+38"},
      {"\"name\": \"BoxPaint\",", "\"name\": \"BoxPaint\", \"emissive\": true, "
       "\"emissionStrength\": -1e300,",
       "JSON value 'materials[1].emissionStrength' is -1e+300"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.to);
    SetUp();
    Edit(Json(), c.from, c.to);
    ExpectFailure(Run({"--bake", "--status-messages"}), c.message);
  }
}

// A display copy or image that could not be written fails the render.
TEST_F(HostileInputTest, UnwrittenRenderOutputsFail) {
  const std::string image = dir_.Path("out.png");
  for (const std::string &blocked : {image + ".jpg", image}) {
    SCOPED_TRACE(blocked);
    SetUp();
    fs::create_directories(blocked);
    ExpectFailure(Run({"--status-messages", "--width", "8", "--height", "8", "--image-path", image}),
                  "Failed to write " + blocked);
  }
}

// What takes the place of an input image: special files, files that only
// look like images, and images the renderer cannot decode.
struct BadImage {
  const char *name;
  std::function<void(const std::string &path)> make;
  const char *why;  // empty: whatever the decoder says
};

std::vector<BadImage> BadImages(const std::string &good_png) {
  return {
      {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const std::string &p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"link to /dev/urandom", [](const std::string &p) { fs::create_symlink("/dev/urandom", p); },
       "not a regular file"},
      {"sparse 1 GiB", [](const std::string &p) {
         std::ofstream(p).close();
         fs::resize_file(p, uint64_t(1) << 30);
       },
       "not an image file"},
      {"text", [](const std::string &p) { buffer_files::WriteBytes(p, "sky\n"); },
       "not an image file"},
      {"truncated png",
       [good_png](const std::string &p) {
         const std::string bytes = lumo_test::ReadFile(good_png);
         buffer_files::WriteBytes(p, bytes.substr(0, bytes.size() / 2));
       },
       ""},
      {"png declaring 65536 x 65536",
       [good_png](const std::string &p) {
         std::string bytes = lumo_test::ReadFile(good_png);
         // IHDR width and height, big-endian, right after the signature
         // and the chunk's length and type.
         bytes.replace(16, 8, std::string("\0\1\0\0\0\1\0\0", 8));
         buffer_files::WriteBytes(p, bytes);
       },
       ""},
  };
}

// A texture the renderer cannot use is named once, with the reason, and the
// bake goes on with the fallback colour; a background map it cannot use is
// the wrong sky, and an error.
TEST_F(HostileInputTest, UnusableImagesAreReported) {
  const std::string good_png =
      std::string(LUMO_SOURCE_DIR) + "/examples/room/img/small/std/plaster.png";
  for (const BadImage &bad : BadImages(good_png)) {
    SCOPED_TRACE(bad.name);
    SetUp();
    const std::string texture = Room("img/small/std/plaster.png");
    fs::remove(texture);
    bad.make(texture);
    ProgramRun run = Run({"--bake"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(CountOf(run.err, "[Info] Cannot read texture " + texture + ": " + bad.why), 1)
        << run.err;
    EXPECT_TRUE(Contains(run.err, "; using the fallback colour\n")) << run.err;
    EXPECT_TRUE(fs::exists(lightmaps_ + "/lightmap-rgbm0.png"));

    const std::string map = dir_.Path("sky.hdr");
    bad.make(map);
    run = Run({"--status-messages", "--bg-strength", "1", "--bg-map", map, "--width", "8",
               "--height", "8", "--image-path", dir_.Path("out.png")});
    ExpectFailure(run, "background map " + map + ": " + bad.why);
    EXPECT_FALSE(fs::exists(dir_.Path("out.png")));
  }
  SetUp();
  ExpectFailure(Run({"--status-messages", "--bg-strength", "1", "--bg-map", dir_.Path("typo.hdr"),
                     "--image-path", dir_.Path("out.png")}),
                "Cannot read the background map " + dir_.Path("typo.hdr") +
                    ": No such file or directory");
}

// Staged temporaries anywhere in the directory tree.
std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.' && entry.path().extension() == ".tmp") found.push_back(name);
  }
  return found;
}

// Under an address-space limit every mode either works or ends with one
// error line (out of memory, or the thread that could not start), the same
// error record, status 1 and no temporaries; never with a signal.
TEST_F(HostileInputTest, MemoryLimitsEndRunsWithOneError) {
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer maps terabytes of shadow memory at start: no
  // program of this build starts under a limit of a few hundred megabytes.
  GTEST_SKIP() << "address-space limits do not apply to a sanitizer build";
#endif
  const std::vector<std::vector<std::string>> modes = {
      {"--bake", "--samples", "4", "--dump-raw-lightmap"},
      {"--post-process"},
      {"--samples", "4", "--width", "64", "--height", "48", "--image-path", "OUT"},
  };
  int failures = 0;
  for (const uint64_t megabytes : {450, 500, 800, 1300}) {
    for (std::vector<std::string> args : modes) {
      SCOPED_TRACE(std::to_string(megabytes) + " MB " + args[0]);
      std::replace(args.begin(), args.end(), std::string("OUT"), dir_.Path("out.png"));
      args.insert(args.end(), {"--status-messages", "--lightmap-dir", lightmaps_, room_});
      lumo_test::ProgramOptions limit;
      limit.address_space_bytes = megabytes << 20;
      const ProgramRun run = lumo_test::RunLumobake(args, limit);
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.exit_code;
      if (run.exit_code == 1) {
        ++failures;
        ExpectFailure(run, "");
        // Out of memory is no write failure of the image.
        EXPECT_FALSE(Contains(run.err, "Failed to write " + dir_.Path("out.png"))) << run.err;
      }
      EXPECT_TRUE(Temporaries(dir_.path()).empty());
    }
  }
  // The lowest limits cannot run everything.
  EXPECT_GT(failures, 0);
}

// An interrupt cancels a bake or a render through the session: the run
// ends at its next cancel point (not from the signal thread's fallback)
// with the signal's status, the error line and record, no temporaries,
// and nothing of its own in place.
TEST_F(HostileInputTest, InterruptsEndTheRunCleanly) {
  struct Case {
    const char *mode;
    int signal;
    int delay_ms;
    int status;
    const char *message;
  };
  // Delays from the first record, in the scene set-up and in the bake.
  const Case cases[] = {
      {"--bake", SIGINT, 0, 130, "Interrupted by SIGINT"},
      {"--bake", SIGTERM, 800, 143, "Interrupted by SIGTERM"},
      {"--bake", SIGINT, 1500, 130, "Interrupted by SIGINT"},
      {"render", SIGINT, 800, 130, "Interrupted by SIGINT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.message + " after " + std::to_string(c.delay_ms) +
                 " ms");
    SetUp();
    lumo_test::ProgramOptions interrupt;
    interrupt.signal = c.signal;
    interrupt.signal_after_ms = c.delay_ms;
    interrupt.signal_after_output = "progress: ";
    const std::string image = dir_.Path("out.png");
    std::vector<std::string> args = {"--status-messages", "--samples", "100000",
                                     "--lightmap-dir", lightmaps_};
    if (c.mode == std::string("--bake")) {
      args.insert(args.end(), {"--bake", "--dump-raw-lightmap"});
    } else {
      args.insert(args.end(), {"--width", "64", "--height", "48", "--image-path", image});
    }
    args.push_back(room_);
    const ProgramRun run = lumo_test::RunLumobake(args, interrupt);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    EXPECT_EQ(CountOf(run.err, "[Error] "), 1) << run.err;
    EXPECT_TRUE(Contains(run.err, std::string("[Error] ") + c.message + "\n")) << run.err;
    EXPECT_FALSE(Contains(run.err, "did not stop")) << run.err;
    const std::string record = std::string("error: ") + c.message + "\n";
    EXPECT_TRUE(Contains(run.out, record)) << run.out;
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
    // The run would take minutes: nothing of it is in place.
    EXPECT_TRUE(lumo_test::ListDir(lightmaps_).empty());
    EXPECT_FALSE(fs::exists(Room("uvs1.buf")));
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(image + ".jpg"));
  }
}

// A run that makes fewer lightmaps than the last one removes the program's
// own files of the others with its commit, and nothing else: the bake its
// RGBM, raw and variance files; the post-process, which reads the raw ones
// and writes none, its RGBM files.
TEST_F(HostileInputTest, StaleLightmapsGoWithTheCommit) {
  struct Case {
    const char *mode;
    std::vector<std::string> removed, left;
  };
  const std::vector<Case> cases = {
      {"--bake",
       {"lightmap-rgbm1.png", "lightmap-rgbm12.png", "lightmap1.exr", "lightmap-var3.exr"},
       {"lightmap-rgbm0.png"}},
      {"--post-process",
       {"lightmap-rgbm1.png", "lightmap-rgbm12.png"},
       {"lightmap-rgbm0.png", "lightmap0.exr", "lightmap-var0.exr", "lightmap1.exr",
        "lightmap-var3.exr"}},
  };
  const std::vector<std::string> kept = {"lightmap-rgbm1.exr", "lightmap-rgbm1.png.bak",
                                         "notes.png", "lightmap-x1.png"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    // The float lightmaps a post-process reads.
    if (c.mode == std::string("--post-process")) {
      ASSERT_EQ(Run({"--bake", "--dump-raw-lightmap"}).exit_code, 0);
    }
    for (const std::string &name : c.removed) {
      buffer_files::WriteBytes(lightmaps_ + "/" + name, "old");
    }
    for (const std::string &name : c.left) {
      if (!fs::exists(lightmaps_ + "/" + name)) buffer_files::WriteBytes(lightmaps_ + "/" + name, "old");
    }
    for (const std::string &name : kept) buffer_files::WriteBytes(lightmaps_ + "/" + name, "mine");
    const ProgramRun run = Run({c.mode});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lumo_test::ListDir(lightmaps_), expected);
  }
}

// A directory that cannot take the outputs fails the run before any work,
// in every mode that writes lightmaps and packed buffers.
TEST_F(HostileInputTest, UnwritableDirectoriesFailFirst) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only directories";
  for (const char *mode : {"--bake", "--post-process"}) {
    for (const bool scene : {true, false}) {
      SCOPED_TRACE(mode + std::string(scene ? " scene" : " lightmap"));
      SetUp();
      const std::string dir = scene ? room_ : lightmaps_;
      fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
      const ProgramRun run = Run({mode, "--status-messages"});
      fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
      ExpectFailure(run, std::string("Cannot write to the ") + (scene ? "scene" : "lightmap") +
                             " directory " + dir + ": Permission denied");
      EXPECT_FALSE(Contains(run.out, "Calculating lightmap UVs")) << run.out;
    }
  }
}

// A TIFF whose header declares 16384 x 16384 uncompressed grey pixels, of
// 122 bytes or padded to file_bytes.
std::string LyingTiff(size_t file_bytes = 0) {
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto put16 = [&](uint32_t v) { tiff += char(v & 0xff), tiff += char(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  const uint32_t entries[][3] = {{256, 4, 16384}, {257, 4, 16384}, {258, 3, 8}, {259, 3, 1},
                                 {262, 3, 1},     {273, 4, 200},   {277, 3, 1}, {278, 4, 16384},
                                 {279, 4, 16384u * 16384u}};
  put16(9);
  for (const auto &e : entries) {
    put16(e[0]);
    put16(e[1]);
    put32(1);
    put32(e[2]);
  }
  put32(0);
  if (tiff.size() < file_bytes) tiff.resize(file_bytes, '\0');
  return tiff;
}

// A header that lies about the file costs no pixels: the texture is refused
// before they are allocated, and named with the reason, so the bake runs
// under an address-space limit that the declared pixels would pass. A file
// that could hold the pixels compressed, but says it stores them
// uncompressed, must hold every byte of them.
TEST_F(HostileInputTest, LyingHeadersCostNothing) {
  lumo_test::ProgramOptions limit;
#ifndef __SANITIZE_ADDRESS__
  limit.address_space_bytes = uint64_t(1300) << 20;
#endif
  const struct {
    const char *extension;
    std::string bytes;
  } cases[] = {
      {"tif", LyingTiff()},
      {"tif", LyingTiff(40000)},
      {"ppm", "P6\n16384 16384\n255\n" + std::string(120000, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.extension << " of " << c.bytes.size() << " bytes");
    SetUp();
    Edit(Json(), "\"stdExt\": \"png\"", std::string("\"stdExt\": \"") + c.extension + "\"");
    const std::string texture = Room(std::string("img/small/std/plaster.") + c.extension);
    buffer_files::WriteBytes(texture, c.bytes);
    const ProgramRun run = Run({"--bake"}, true, limit);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(CountOf(run.err, "[Info] Cannot read texture " + texture +
                                   ": the header declares 16384 x 16384 pixels, more than a "
                                   "file of " +
                                   std::to_string(c.bytes.size()) +
                                   " bytes holds; using the fallback colour\n"),
              1)
        << run.err;
  }
}

// Option faults reach a parent as a record, never as the usage text on the
// channel it parses, and never as a success.
TEST_F(HostileInputTest, OptionFaultsReachTheParent) {
  struct Case {
    std::vector<std::string> args;
    bool with_room;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bake", "--status-messages", "--tile-size", "0"}, true,
       "Option \"--tile-size\" needs an integer from 1 to 16384, not \"0\""},
      {{"--status-messages", "--nope"}, true, "Invalid option \"--nope\""},
      {{"--status-messages", "--device", "cpu"}, true, "Unknown device: cpu"},
      {{"--bake", "--status-messages"}, false, "No file path specified"},
      {{"--status-messages"}, true,
       "Render mode with \"--status-messages\" needs \"--image-path\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    ExpectFailure(Run(c.args, c.with_room), c.message);
  }
}

}  // namespace

namespace {

// Every visible file under dir with its contents: the sets the modes write
// (lightmaps, packed buffers, atlases, "scene.json") and their inputs.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Float lightmaps are inputs here, and carry the time they were made.
    if (!entry.is_regular_file() || name[0] == '.' || entry.path().extension() == ".exr") {
      continue;
    }
    files[entry.path().string()] = lumo_test::ReadFile(entry.path().string());
  }
  return files;
}

const char *const kPackedBuffers[] = {"faces.buf",   "faces16.buf", "vertices.buf",
                                      "normals.buf", "uvs0.buf",    "uvs1.buf",
                                      "meshes.buf",  "transforms.buf", "bounds.buf"};

struct SetMode {
  const char *name;
  std::vector<std::string> args;
  // A target whose rename fails (the stale lightmap's is its removal),
  // and the error that names it.
  const char *failing;
  const char *message;
};

std::string PrintMode(const testing::TestParamInfo<SetMode> &info) { return info.param.name; }

class SetCommitTest : public HostileInputTest, public testing::WithParamInterface<SetMode> {
 public:
  // The previous set: packed buffers and lightmaps of an earlier run, and a
  // lightmap the new layout makes stale; the float lightmaps a
  // post-process reads.
  void PreviousSet() {
    SetUp();
    if (GetParam().name == std::string("post_process")) {
      // Baked once, copied for every trial.
      if (!fs::exists(floats_.Path("lightmap0.exr"))) {
        ASSERT_EQ(Run({"--bake", "--dump-raw-lightmap"}).exit_code, 0);
        for (const char *name : {"lightmap0.exr", "lightmap-var0.exr"}) {
          fs::copy_file(lightmaps_ + "/" + name, floats_.Path(name));
        }
      }
      for (const char *name : {"lightmap0.exr", "lightmap-var0.exr"}) {
        fs::copy_file(floats_.Path(name), lightmaps_ + "/" + name,
                      fs::copy_options::overwrite_existing);
      }
    }
    for (const char *name : kPackedBuffers) buffer_files::WriteBytes(Room(name), "old");
    for (const char *name : {"lightmap-rgbm0.png", "lightmap-rgbm1.png"}) {
      buffer_files::WriteBytes(lightmaps_ + "/" + name, "old");
    }
  }
  ProgramRun RunMode(const lumo_test::ProgramOptions &options) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("--status-messages");
    args.insert(args.end(), {"--samples", "1", "--lightmap-dir", lightmaps_, room_});
    return lumo_test::RunLumobake(args, options);
  }

  lumo_test::TempDir floats_;
};

// A commit that fails at any rename, or a kill (or an interrupt) at any
// moment of a run with its renames slowed, leaves the whole previous set
// or the whole new one, with the stale lightmap gone exactly with the new
// set, and after the next run no temporaries, kept files or journals.
TEST_P(SetCommitTest, OneWholeSetAfterFailuresAndKills) {
  // Most of a run is then its commit.
  const int kRenameDelayMs = 150;
  PreviousSet();
  const std::map<std::string, std::string> previous = Snapshot(dir_.path());

  {
    SCOPED_TRACE(std::string("failed rename of ") + GetParam().failing);
    lumo_test::ProgramOptions failing;
    failing.fail_renames_of = std::string("/") + GetParam().failing;
    const ProgramRun run = RunMode(failing);
    ExpectFailure(run, GetParam().message);
    EXPECT_TRUE(Snapshot(dir_.path()) == previous);
    EXPECT_TRUE(Temporaries(dir_.path()).empty());
  }

  lumo_test::ProgramOptions slow;
  slow.rename_delay_ms = kRenameDelayMs;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunMode(slow).exit_code, 0);
  const int run_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
  const std::map<std::string, std::string> next = Snapshot(dir_.path());
  ASSERT_FALSE(next == previous);

  // Moments spread over the whole run, the commit's renames included.
  const int kTrials = 8;
  int old_sets = 0, new_sets = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int signal = trial == 2 ? SIGINT : trial == 5 ? SIGTERM : SIGKILL;
    const int at_ms = run_ms * (2 * trial + 1) / (2 * kTrials);
    SCOPED_TRACE("signal " + std::to_string(signal) + " at " + std::to_string(at_ms) + " of " +
                 std::to_string(run_ms) + " ms");
    PreviousSet();
    lumo_test::ProgramOptions kill = slow;
    kill.signal = signal;
    kill.signal_after_ms = at_ms;
    const ProgramRun run = RunMode(kill);
    // An interrupt ends the run as interrupted, or ends the process as the
    // default does when it comes before the program set up its handlers.
    EXPECT_TRUE(run.signal == signal || run.exit_code == 0 ||
                (signal != SIGKILL && run.exit_code == 128 + signal))
        << run.exit_code << " " << run.signal << "\n" << run.err;
    // The next run finishes or rolls back what the killed one left.
    ASSERT_EQ(lumo_test::RunLumobake({"--recode-lightmaps", "--recode-lightmaps-count", "0",
                                      "--lightmap-dir", lightmaps_, room_})
                  .exit_code,
              0);
    const std::map<std::string, std::string> after = Snapshot(dir_.path());
    EXPECT_TRUE(after == previous || after == next);
    old_sets += after == previous;
    new_sets += after == next;
    EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
  }
  std::printf("%s: %d of %d trials kept the previous set, %d have the new one (run %d ms)\n",
              GetParam().name, old_sets, kTrials, new_sets, run_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SetCommitTest,
    testing::Values(
        SetMode{"bake", {"--bake"}, "lightmap-rgbm1.png", "Failed to remove the stale lightmap"},
        SetMode{"post_process", {"--post-process"}, "lightmap-rgbm0.png",
                "lightmap-rgbm0.png"},
        SetMode{"make_atlases", {"--make-atlases"}, "scene.json", "scene.json"}),
    PrintMode);

}  // namespace

// The bake and render modes end to end, on copies of the example room and
// on small generated scenes: status records, output files, failures.

#include "lumo/drivers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "common/program.h"
#include "common/sanitizer.h"
#include "device/device.h"
#include "lumo/buffer_files.h"
#include "lumo/file_io.h"
#include "lumo/lightmap_files.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/scene_json.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/scene.h"
#include "render/shader/nodes.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using lumo_test::ProgramRun;
using lumo_test::ReadFile;
using vlt::float4;

using lumo_test::Contains;
using lumo_test::CountOf;

// Splits at line feeds and drops them; a final line feed adds no empty last line, and empty text
// gives no lines at all.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A copy of the example room with a lightmap directory beside it, shared
// with death-test children; the room's layouts as the bake computes them.
class BakeModeTest : public testing::Test {
 protected:
  // Runs before each test, so each starts from a fresh room. The layouts are computed here in the
  // test's own process, apart from the baking program, and give the sizes that the files on disk
  // are later held against.
  void SetUp() override {
    if (!temp_) temp_ = std::make_unique<lumo_test::SharedTempDir>("LUMO_BAKE_MODE_TEST_DIR");
    root_ = temp_->path();
    lumo_test::FreshRoomWithLightmapDir(root_.string());
    scene_dir_ = (root_ / "room").string();
    lightmap_dir_ = (root_ / "lightmaps").string();
    // The options are one object shared by the whole process, so whatever an earlier test left
    // there has to go before LoadScene and ComputeLightmapUvs depend on them.
    options = Options();
    options.mode = kBake;
    options.scene_dir = scene_dir_;
    Scene scene;
    LoadScene(&scene);
    AtlasLayoutList layouts;
    // A fatal failure in SetUp keeps the test body from running, so no test works with missing
    // sizes.
    ASSERT_TRUE(ComputeLightmapUvs(options, scene.meshes(), &layouts).ok);
    for (const auto &layout : layouts) sizes_.push_back({layout->width, layout->height});
    ASSERT_FALSE(sizes_.empty());
  }

  // Runs the baking program as a process of its own. The extra flags follow the default ones, so a
  // repeated flag such as "--samples", "0" comes second, and RefusedRunsWriteNothing counts on the
  // second one winning. An empty lightmap_dir selects the fixture's own directory.
  ProgramRun Bake(const std::vector<std::string> &flags, const std::string &lightmap_dir = "") {
    const std::string samples = std::to_string(lumo_test::SanitizerReduced(16, 2));
    std::vector<std::string> args = {"--bake", "--status-messages", "--samples", samples,
                                     "--lightmap-dir",
                                     lightmap_dir.empty() ? lightmap_dir_ : lightmap_dir};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(scene_dir_);
    return lumo_test::RunLumobake(args);
  }

  int count() const { return int(sizes_.size()); }

  std::unique_ptr<lumo_test::SharedTempDir> temp_;
  fs::path root_;
  std::string scene_dir_, lightmap_dir_;
  // Width and height of each lightmap; the index is the number that the lightmap's file paths are
  // made from.
  std::vector<std::pair<int, int>> sizes_;
};

TEST_F(BakeModeTest, BakesTheRoomWithItsRecordsAndFiles) {
  const ProgramRun run = Bake({"--dump-raw-lightmap"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "progress: Calculating lightmap UVs with resolution 100.00.;");
  // The groups are the lightmap's number, the number of lightmaps, the total and the done count.
  // The whole line has to match, so extra text in a record fails the test.
  const std::regex counted("progress: Baking lightmap (\\d+) of (\\d+); total: (\\d+); "
                           "done: (\\d+); elapsed: [0-9.]+;");
  for (int i = 0; i < count(); i++) {
    const std::string name =
        "Baking lightmap " + std::to_string(i + 1) + " of " + std::to_string(count());
    // The line feed in the searched text leaves out the counted records, which go on with "
    // total:" after the same semicolon.
    EXPECT_EQ(CountOf(run.out, "progress: " + name + ";\n"), 1) << run.out;
    // The last counted record of each lightmap has done = total.
    std::string last;
    // Each match replaces the one before, so the last one stays. If there is none, the empty
    // string fails the match against the pattern.
    for (const std::string &line : lines) {
      if (Contains(line, name + "; total:")) last = line;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, counted)) << last;
    EXPECT_EQ(m[3], m[4]);
    EXPECT_GT(std::stoi(m[3]), 0);
    EXPECT_TRUE(Contains(run.err, "[Info] " + name + "\n"));
  }
  // Every counted bake record is a lightmap's, after its plain record and
  // with its total: no other bake on the session (the back-face probe)
  // speaks for it.
  std::string current;
  // Walks the output in order and remembers the latest plain record. A counted record must then
  // carry the same two numbers: after "progress: Baking lightmap 1 of 2;" only counts for 1 of 2
  // may follow until the next plain record.
  for (const std::string &line : lines) {
    if (Contains(line, "progress: Baking lightmap") && !Contains(line, "total:")) current = line;
    // The filter asks only for "Baking", not for the full lightmap wording, so a counted record of
    // another bake gets through to the pattern and fails there.
    if (!Contains(line, "total:") || !Contains(line, "Baking")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, counted)) << line;
    EXPECT_EQ(current, "progress: Baking lightmap " + m[1].str() + " of " + m[2].str() + ";")
        << line;
  }
  EXPECT_EQ(CountOf(run.err, "[Error]"), 0);

  for (int i = 0; i < count(); i++) {
    for (const std::string &path : {RgbmLightmapPath(lightmap_dir_, i),
                                    RawLightmapPath(lightmap_dir_, i),
                                    RawLightmapVariancePath(lightmap_dir_, i)}) {
      ImageFileInfo info;
      ASSERT_TRUE(ReadImageInfo(path, &info)) << path;
      // The expected size comes from the layouts made in SetUp, so this also shows that the
      // program arrived at the same layouts in the same order.
      EXPECT_EQ(info.width(), sizes_[size_t(i)].first) << path;
      EXPECT_EQ(info.height(), sizes_[size_t(i)].second) << path;
    }
    // Texel (0, 0), the file's bottom-left pixel, is the RGBM code of white.
    auto png = ReadImage<float4>(RgbmLightmapPath(lightmap_dir_, i));
    ASSERT_TRUE(png);
    // Row 0 of the image read back is the top of the file, so the bottom-left pixel is in the last
    // row.
    const float4 marker = png->at(0, png->height() - 1);
    const float expected[4] = {253, 253, 253, 164};
    const float got[4] = {marker.x, marker.y, marker.z, marker.w};
    // The pixels read back run from 0 to 1, the expected codes from 0 to 255. The tolerance lets
    // each channel be one code off and no more.
    for (int c = 0; c < 4; c++) EXPECT_NEAR(got[c] * 255.0f, expected[c], 1.01f) << c;
  }
  // The packed buffers carry the new lightmap UVs.
  EXPECT_GT(fs::file_size(scene_dir_ + "/uvs1.buf"), 0u);
  EXPECT_TRUE(fs::exists(scene_dir_ + "/meshes.buf"));
}

// Every failure is one error line and status 1, before anything is
// written: no lightmap, no buffer, no temporary.
TEST_F(BakeModeTest, RefusedRunsWriteNothing) {
  // A regular file standing where the lightmap directory should be; it lies beside the room, so it
  // does not show up in the listings compared later.
  const std::string not_a_dir = (root_ / "file").string();
  std::ofstream(not_a_dir) << "x";
  const struct {
    std::vector<std::string> flags;
    std::string lightmap_dir, message;
  } cases[] = {
      {{}, (root_ / "missing").string(), "Cannot write to the lightmap directory"},
      {{}, not_a_dir, "Cannot write to the lightmap directory"},
      {{"--samples", "0"}, "", "A bake needs at least one sample, not 0"},
      {{"--max-lightmap-size", "16"}, "", "lightmap resolution too large"},
  };
  // Listed once before the first run. As no run may write, the same list has to hold after each of
  // them.
  const std::vector<std::string> scene_names = lumo_test::ListDir(scene_dir_);
  for (const auto &c : cases) {
    const ProgramRun run = Bake(c.flags, c.lightmap_dir);
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_EQ(CountOf(run.err, "[Error]"), 1) << run.err;
    // With status messages on, the failure is reported twice: as a log line on the error stream
    // and as an "error: " record on standard output.
    EXPECT_TRUE(Contains(run.err, "[Error] " + c.message)) << run.err;
    EXPECT_TRUE(Contains(run.out, "error: " + c.message)) << run.out;
    EXPECT_TRUE(lumo_test::ListDir(lightmap_dir_).empty()) << c.message;
    EXPECT_EQ(lumo_test::ListDir(scene_dir_), scene_names) << c.message;
  }
}

// A run that fails at any of its files leaves the previous lightmaps and
// packed buffers as they were.
TEST_F(BakeModeTest, FailedRunLeavesThePreviousSet) {
  // In this style the child starts the test program anew and goes through SetUp and the test's
  // code again up to the death statement. That is why the directory is shared: the parent checks
  // the files the child worked on. It also avoids forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> outputs = {RgbmLightmapPath(lightmap_dir_, 0),
                                      RawLightmapPath(lightmap_dir_, 0), scene_dir_ + "/uvs1.buf"};
  // Each file's text contains its own path, so a file overwritten with another one's content is
  // noticed as well.
  for (const std::string &f : outputs) std::ofstream(f) << "previous " << f;
  // Comparing the names as well as the contents catches a temporary file left beside the
  // lightmaps.
  const std::vector<std::string> names = lumo_test::ListDir(lightmap_dir_);
  const struct {
    // One case for each kind of output: raw lightmap, RGBM lightmap and packed buffer. Whichever
    // fails, all three old files must survive, so no file may be replaced before the others are
    // known to be written.
    std::string failing, message;
  } cases[] = {
      {outputs[1], "Failed to write " + outputs[1]},
      {outputs[0], "Failed to write " + outputs[0]},
      {outputs[2], "Failed to write uvs1 buffer"},
  };
  for (const auto &c : cases) {
    // The child sets the sample and thread counts before MakeSessionParams, which takes the
    // options as input. The expected text is a regular expression, so the brackets of "[Error]"
    // are escaped, while the dots in the paths match any character.
    EXPECT_EXIT(
        {
          lumo_test::EndWithoutFinalizers();
          vlt::register_node_types();
          SetStagedWriteFailureForTesting([&](const std::string &p) { return p == c.failing; });
          options.lightmap_dir = lightmap_dir_;
          options.dump_raw_lightmap = true;
          options.session_params.samples = 2;
          options.session_params.threads = 2;
          options.session_params = MakeSessionParams(options, options.session_params.device);
          Scene scene;
          LoadScene(&scene);
          vlt::bake(&scene);
        },
        testing::ExitedWithCode(1), "\\[Error\\] " + c.message);
    for (const std::string &f : outputs) EXPECT_EQ(ReadFile(f), "previous " + f) << c.failing;
    EXPECT_EQ(lumo_test::ListDir(lightmap_dir_), names) << c.failing;
  }
}

// A device whose first texture upload fails.
vlt::Device *MakeTextureFailingDevice(vlt::DeviceInfo &info, vlt::Stats & /*stats*/,
                                      bool /*background*/) {
  auto *fake = new vlt::test::FakeDevice(2, info);
  // The name given here comes back in the error text, "fake tex_alloc failure", which the test
  // below waits for.
  fake->fail_on("tex_alloc");
  return fake;
}

// A sub-device of a multi-device that fails to upload a texture ends the
// bake through the session's error: one error line, status 1, and the
// previous lightmaps and buffers as they were.
TEST_F(BakeModeTest, FailingSubDeviceEndsTheBakeAndKeepsThePreviousSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> outputs = {RgbmLightmapPath(lightmap_dir_, 0),
                                            scene_dir_ + "/uvs1.buf"};
  for (const std::string &f : outputs) std::ofstream(f) << "previous " << f;
  const std::vector<std::string> names = lumo_test::ListDir(lightmap_dir_);
  // The multi-device joins a default device with the fake one, so the bake has a working
  // sub-device and must still stop. The maker is registered under "FAKE" before the session is set
  // up, as the device is looked up by that id. Should the bake return normally, the child ends
  // with status 0 and the expectation fails.
  EXPECT_EXIT(
      {
        lumo_test::EndWithoutFinalizers();
        vlt::register_node_types();
        vlt::device_set_test_maker("FAKE", MakeTextureFailingDevice);
        vlt::DeviceInfo fake;
        fake.id = "FAKE";
        vlt::DeviceInfo device;
        device.type = vlt::DEVICE_MULTI;
        device.id = "CPU_MULTI";
        device.multi_devices.push_back(vlt::DeviceInfo());
        device.multi_devices.push_back(fake);
        options.lightmap_dir = lightmap_dir_;
        options.session_params.samples = 2;
        options.session_params.threads = 2;
        options.session_params = MakeSessionParams(options, device);
        Scene scene;
        LoadScene(&scene);
        vlt::bake(&scene);
        std::exit(0);
      },
      testing::ExitedWithCode(1), "\\[Error\\] fake tex_alloc failure");
  for (const std::string &f : outputs) EXPECT_EQ(ReadFile(f), "previous " + f);
  EXPECT_EQ(lumo_test::ListDir(lightmap_dir_), names);
}

// A renderer that fails (here: no device can be made, also a multi-device
// without sub-devices or with one that cannot be made) ends either mode
// with its error, status 1, and no file.
TEST_F(BakeModeTest, RendererErrorsEndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The image goes into the lightmap directory, so one listing shows that neither mode left a
  // file.
  const std::string image = lightmap_dir_ + "/image.png";
  vlt::DeviceInfo none;
  none.type = vlt::DEVICE_NONE;
  none.id = "NONE";
  vlt::DeviceInfo empty_multi;
  empty_multi.type = vlt::DEVICE_MULTI;
  empty_multi.id = "CUDA_MULTI_0";
  // Copies the id along with the type, so the error must name the multi-device, "CUDA_MULTI_0",
  // and not the sub-device "NONE" that could not be made.
  vlt::DeviceInfo unmade_multi = empty_multi;
  unmade_multi.multi_devices = {vlt::DeviceInfo(), none};
  for (const vlt::DeviceInfo &device : {none, empty_multi, unmade_multi}) {
    for (Mode mode : {kBake, kRender}) {
      // Each pair of device and mode gets a child of its own, six in all, since a failing run ends
      // its process. Status 0 after a normal return keeps a missing error from passing as the
      // expected exit.
      EXPECT_EXIT(
          {
            lumo_test::EndWithoutFinalizers();
            vlt::register_node_types();
            options.mode = mode;
            options.lightmap_dir = lightmap_dir_;
            options.image_path = image;
            options.session_params = MakeSessionParams(options, device);
            Scene scene;
            LoadScene(&scene);
            if (mode == kBake) {
              vlt::bake(&scene);
            } else {
              vlt::render(&scene);
            }
            std::exit(0);
          },
          testing::ExitedWithCode(1),
          "\\[Error\\] Failed to create device \"" + device.id + "\"");
      EXPECT_TRUE(lumo_test::ListDir(lightmap_dir_).empty()) << int(mode);
      EXPECT_FALSE(fs::exists(scene_dir_ + "/uvs1.buf"));
    }
  }
}

// No meshes: no lightmap, but the packed buffers are written.
TEST(BakeModeScenes, EmptySceneAndMissingTexture) {
  const lumo_test::TempDir dir;
  {
    buffer_files::RawScene raw;
    raw.Write(dir.path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program reads it.
    std::ofstream(dir.Path("scene.json")) << R"({"materials": [], "nodes": []})";
    fs::create_directories(dir.Path("out"));
    const ProgramRun run = lumo_test::RunLumobake(
        {"--bake", "--samples", "4", "--lightmap-dir", dir.Path("out"), dir.path()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(lumo_test::ListDir(dir.Path("out")).empty());
    EXPECT_TRUE(fs::exists(dir.Path("uvs1.buf")));
    EXPECT_TRUE(fs::exists(dir.Path("meshes.buf")));
  }
  // The room without its texture files: the fallback colour, one line
  // naming the file the renderer could not load.
  const std::string room = dir.Path("room");
  fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
  fs::remove_all(room + "/img");
  fs::remove_all(room + "/raw/textures");
  fs::create_directories(dir.Path("room-out"));
  const ProgramRun run = lumo_test::RunLumobake(
      {"--bake", "--samples", "4", "--lightmap-dir", dir.Path("room-out"), room});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(RgbmLightmapPath(dir.Path("room-out"), 0)));
  // The file name may appear once only, although the texture is missing for the whole bake. The
  // line is an information, not an error, and the exit status stays 0.
  EXPECT_EQ(CountOf(run.err, "plaster.png"), 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "[Info] Cannot read texture ")) << run.err;
}

// One or eight worker threads give the same bytes in every output.
TEST(BakeModeScenes, OutputsDoNotDependOnTheThreadCount) {
  const lumo_test::TempDir dir;
  std::vector<std::string> files[2];
  for (int k = 0; k < 2; k++) {
    const std::string threads = k == 0 ? "1" : "8";
    // Each thread count gets its own copy of the room because the bake writes uvs1.buf into it;
    // with one room the second run would overwrite the first one's file before the comparison.
    const std::string room = dir.Path("room" + threads), out = dir.Path("out" + threads);
    fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
    fs::create_directories(out);
    const std::string samples = std::to_string(lumo_test::SanitizerReduced(8, 2));
    ProgramRun run = lumo_test::RunLumobake({"--bake", "--samples", samples, "--threads", threads,
                                             "--dump-raw-lightmap", "--lightmap-dir", out, room});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = lumo_test::RunLumobake({"--threads", threads, "--samples", "4", "--width", "40",
                                  "--height", "30", "--image-path", out + "/image.png", room});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The files are later paired by index, so both listings must come in the same order. The
    // buffer from the room goes last in both lists.
    for (const std::string &name : lumo_test::ListDir(out)) files[k].push_back(out + "/" + name);
    files[k].push_back(room + "/uvs1.buf");
  }
  ASSERT_EQ(files[0].size(), files[1].size());
  // One lightmap already gives three files, RGBM, raw and variance; the image and uvs1.buf make
  // five. The bound keeps the test from passing on two nearly empty lists.
  EXPECT_GE(files[0].size(), 5u);
  for (size_t i = 0; i < files[0].size(); i++) {
    const std::string &a = files[0][i], &b = files[1][i];
    if (fs::path(a).extension() == ".exr") {
      // The header carries the time of writing: compare the pixels.
      auto x = ReadImage<float4>(a), y = ReadImage<float4>(b);
      ASSERT_TRUE(x && y) << a;
      ASSERT_EQ(x->size(), y->size()) << a;
      // Compares bits, not values: 0 and -0 count as different, and equal NaN patterns count as
      // the same.
      EXPECT_EQ(std::memcmp(x->pixels(), y->pixels(), x->size() * sizeof(float4)), 0) << a;
    } else {
      EXPECT_TRUE(ReadFile(a) == ReadFile(b)) << a;
    }
  }
}

// Two CPU devices behind one multi-device give the bytes of one CPU device,
// with one worker thread and with five: every shader point and every tile
// is computed whole by one of them, with the same seeds.
TEST(BakeModeScenes, TwoCpuDevicesGiveTheBytesOfOne) {
  // This test bakes and renders inside its own process, so the node types have to be registered
  // here before a scene is loaded.
  vlt::register_node_types();
  const lumo_test::TempDir dir;
  const struct {
    bool multi;
    int threads;
  } runs[] = {{false, 1}, {true, 1}, {true, 5}};
  // Entry 0 holds the files of the single device and serves as the reference for the other two.
  std::vector<std::string> files[3];
  for (int k = 0; k < 3; k++) {
    const std::string room = dir.Path("room" + std::to_string(k));
    const std::string out = dir.Path("out" + std::to_string(k));
    fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
    fs::create_directories(out);
    vlt::DeviceInfo device;
    if (runs[k].multi) {
      device.type = vlt::DEVICE_MULTI;
      device.id = "CPU_MULTI";
      device.multi_devices.resize(2);
    }
    for (Mode mode : {kBake, kRender}) {
      // Starting again from the defaults for each mode keeps the bake's settings out of the render
      // that follows it in the same room.
      options = Options();
      options.mode = mode;
      options.scene_dir = room;
      options.lightmap_dir = out;
      options.dump_raw_lightmap = true;
      options.image_path = mode == kRender ? out + "/image.png" : "";
      options.width = 40;
      options.height = 30;
      options.session_params.samples =
          mode == kBake ? lumo_test::SanitizerReduced(8, 2) : lumo_test::SanitizerReduced(4, 2);
      options.session_params.threads = runs[k].threads;
      // Has to come after the sample and thread counts are set, because it builds the final
      // parameters from the options as they are at this moment.
      options.session_params = MakeSessionParams(options, device);
      Scene scene;
      LoadScene(&scene);
      if (mode == kBake) {
        vlt::bake(&scene);
      } else {
        vlt::render(&scene);
      }
    }
    for (const std::string &name : lumo_test::ListDir(out)) files[k].push_back(out + "/" + name);
  }
  // Only the output directory is listed here: three files for one lightmap, the image and the .jpg
  // written beside it make five.
  EXPECT_GE(files[0].size(), 5u);
  for (int k = 1; k < 3; k++) {
    ASSERT_EQ(files[k].size(), files[0].size()) << k;
    for (size_t i = 0; i < files[0].size(); i++) {
      const std::string &a = files[0][i], &b = files[k][i];
      if (fs::path(a).extension() == ".exr") {
        // The header carries the time of writing: compare the pixels.
        auto x = ReadImage<float4>(a), y = ReadImage<float4>(b);
        ASSERT_TRUE(x && y) << a;
        ASSERT_EQ(x->size(), y->size()) << a;
        EXPECT_EQ(std::memcmp(x->pixels(), y->pixels(), x->size() * sizeof(float4)), 0) << b;
      } else {
        EXPECT_TRUE(ReadFile(a) == ReadFile(b)) << b;
      }
    }
  }
}

TEST(RenderMode, RecordsCarryThePixels) {
  const lumo_test::TempDir dir;
  const std::string image = dir.Path("out.png");
  const ProgramRun run = lumo_test::RunLumobake(
      {"--status-messages", "--image-path", image, "--width", "64", "--height", "48", "--samples",
       "2", std::string(LUMO_SOURCE_DIR) + "/examples/room"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A search limited to position 0 tests whether the output starts with this text.
  EXPECT_EQ(run.out.rfind("progress: Rendering;\n", 0), 0u);
  // Every counted record is followed by its 36872 bytes.
  size_t at = std::string("progress: Rendering;\n").size();
  int records = 0;
  // Standard output mixes text lines with binary blocks. A block may contain a line feed byte, so
  // the search for one may start only at the beginning of a record, and the position has to step
  // over exactly one line and one block each time.
  while (at < run.out.size()) {
    const size_t end = run.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = run.out.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(line, std::regex("progress: Rendering; total: 2; done: \\d; "
                                                  "elapsed: [0-9.]+; result_size: 36872;")))
        << line;
    at = end + 1;
    // Must come before the copies, which would otherwise read past the end of a shortened block.
    ASSERT_LE(at + 36872, run.out.size());
    float header[2];
    // The block is 8 bytes of width and height followed by 64 * 48 * 3 floats: 8 + 36864 = 36872.
    // It starts wherever its text line ended, so the floats may be unaligned and are copied out
    // instead of read in place.
    std::memcpy(header, run.out.data() + at, 8);
    EXPECT_EQ(header[0], 64.0f);
    EXPECT_EQ(header[1], 48.0f);
    for (size_t i = 8; i < 36872; i += 4) {
      float v;
      std::memcpy(&v, run.out.data() + at + i, 4);
      ASSERT_TRUE(std::isfinite(v)) << i;
    }
    at += 36872;
    ++records;
  }
  EXPECT_GE(records, 1);
  EXPECT_TRUE(Contains(run.out, "done: 2; "));
  ImageFileInfo info;
  ASSERT_TRUE(ReadImageInfo(image, &info));
  EXPECT_EQ(info.width(), 64);
  EXPECT_EQ(info.height(), 48);
  EXPECT_TRUE(fs::exists(image + ".jpg"));
}

// An image that cannot be written is an error, and leaves no display
// image behind either.
TEST(RenderMode, UnwritableImageIsAnError) {
  const lumo_test::TempDir dir;
  // A directory with the image's own name stands in the way, so the image cannot be put there
  // whatever the user's permissions are.
  fs::create_directories(dir.Path("out.png"));
  const ProgramRun run = lumo_test::RunLumobake(
      {"--samples", "1", "--width", "8", "--height", "8", "--image-path", dir.Path("out.png"),
       std::string(LUMO_SOURCE_DIR) + "/examples/room"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(Contains(run.err, "[Error] Failed to write " + dir.Path("out.png") + "\n"))
      << run.err;
  // The directory may be the only entry: neither a .jpg nor a temporary file is left beside it.
  EXPECT_EQ(lumo_test::ListDir(dir.path()), std::vector<std::string>{"out.png"});
}

TEST(RenderMode, PixelsOverAlphaAndZeroAlpha) {
  const struct {
    float4 combined;
    RgbPixel color;
  } cases[] = {
      {vlt::make_float4(2.0f, 1.0f, 0.5f, 2.0f), {1.0f, 0.5f, 0.25f}},
      {vlt::make_float4(0.0f, 0.0f, 0.0f, 0.0f), {0.0f, 0.0f, 0.0f}},
      {vlt::make_float4(1.0f, 2.0f, 3.0f, 0.0f), {0.0f, 0.0f, 0.0f}},
  };
  // Colour is divided by alpha, so {2, 1, 0.5} over 2 gives {1, 0.5, 0.25}. With alpha 0 the
  // result is black even for a colour that is not, where a division would give infinities or NaN.
  // The values are exact in binary, so plain equality is enough.
  for (const auto &c : cases) {
    const RgbPixel p = CombinedToColor(c.combined);
    EXPECT_EQ(p.r, c.color.r);
    EXPECT_EQ(p.g, c.color.g);
    EXPECT_EQ(p.b, c.color.b);
  }
}

// A uniform map looks the same however it is turned: the rendered sky and
// the baked lightmaps do not change with the yaw.
TEST(RenderMode, TurnedUniformBackgroundMapKeepsItsLight) {
  const lumo_test::TempDir dir;
  const std::string room = dir.Path("room");
  fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
  Image<RgbPixel> map(64, 32);
  for (size_t i = 0; i < map.size(); i++) map[i] = {128 / 255.0f, 128 / 255.0f, 128 / 255.0f};
  ASSERT_TRUE(WriteImage(map, false, false, false, dir.Path("uniform.png")));

  std::vector<double> means;
  // Under a sanitizer one turn is compared with none.
  const std::vector<std::string> yaws = lumo_test::kUnderSanitizer
                                            ? std::vector<std::string>{"0", "45"}
                                            : std::vector<std::string>{"0", "45", "90"};
  for (const std::string &yaw : yaws) {
    SCOPED_TRACE(yaw);
    const std::string image = dir.Path("out" + yaw + ".exr");
    ProgramRun run = lumo_test::RunLumobake(
        {"--samples", "4", "--width", "64", "--height", "32", "--camera-z", "1.5",
         "--camera-pitch", "80", "--bg-strength", "1", "--bg-map", dir.Path("uniform.png"),
         "--bg-map-yaw", yaw, "--image-path", image, room});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto pixels = ReadImage<RgbPixel>(image);
    ASSERT_TRUE(pixels);
    int off = 0;
    for (size_t i = 0; i < pixels->size(); i++) {
      const RgbPixel &p = (*pixels)[i];
      // The counter goes up only for a wrong pixel, as the right side of the && is not reached
      // otherwise; it counts them all but reports just the first five. Negating the whole
      // condition makes a NaN wrong too. The same grey is expected for each yaw and each pixel, so
      // the view must show nothing but background.
      if (!(std::fabs(p.r - 0.215820f) < 1e-6f && p.g == p.r && p.b == p.r) && off++ < 5) {
        ADD_FAILURE() << "pixel " << i << ": " << p.r << " " << p.g << " " << p.b;
      }
    }
    EXPECT_EQ(off, 0);

    const std::string lightmaps = dir.Path("lm" + yaw);
    fs::create_directories(lightmaps);
    run = lumo_test::RunLumobake({"--bake", "--samples", "4", "--bg-strength", "1", "--bg-map",
                                  dir.Path("uniform.png"), "--bg-map-yaw", yaw,
                                  "--dump-raw-lightmap", "--lightmap-dir", lightmaps, room});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    double sum = 0.0;
    size_t count = 0;
    // Lightmaps are numbered from 0 without gaps, so the first missing file ends the loop.
    for (int i = 0; fs::exists(RawLightmapPath(lightmaps, i)); i++) {
      auto lm = ReadImage<float4>(RawLightmapPath(lightmaps, i));
      ASSERT_TRUE(lm);
      // Adds up three channels but counts texels, so the mean is the sum of red, green and blue
      // per texel. Texels outside the charts are included, which does no harm as the means are
      // only compared with each other.
      for (size_t k = 0; k < lm->size(); k++) sum += (*lm)[k].x + (*lm)[k].y + (*lm)[k].z;
      count += lm->size();
    }
    ASSERT_GT(count, 0u);
    means.push_back(sum / double(count));
  }
  // Black lightmaps would agree at each yaw, and the tolerance, a ten-thousandth of this mean,
  // would shrink to nothing.
  EXPECT_GT(means[0], 0.0);
  for (size_t i = 1; i < means.size(); i++) {
    EXPECT_NEAR(means[i], means[0], 1e-4 * means[0]) << yaws[i];
  }
}

TEST(BakeSettings, IntegratorFollowsTheOptions) {
  vlt::register_node_types();
  const struct {
    int diffuse;
    float clamp_direct, clamp_indirect;
    // The overall limit is 12 unless the diffuse one is higher: 4 gives 12, 20 gives 20 and 0
    // gives 12.
    int max_bounce;
    // One clamp value above zero is enough to turn clamping on in the film, be it the direct or
    // the indirect one.
    bool clamp;
  } cases[] = {{4, 0.0f, 0.0f, 12, false}, {20, 0.0f, 2.0f, 20, true}, {0, 1.0f, 0.0f, 12, true}};
  for (const auto &c : cases) {
    options = Options();
    options.max_diffuse_bounces = c.diffuse;
    options.clamp_direct_samples = c.clamp_direct;
    options.clamp_indirect_samples = c.clamp_indirect;
    // A new scene for each case, so no value can be left over from the case before.
    vlt::Scene scene{vlt::SceneParams(), vlt::DeviceInfo()};
    SetIntegratorParams(scene.integrator, scene.film);
    EXPECT_EQ(scene.integrator->max_diffuse_bounce, c.diffuse);
    EXPECT_EQ(scene.integrator->max_bounce, c.max_bounce);
    EXPECT_EQ(scene.integrator->min_bounce, 3);
    EXPECT_EQ(scene.integrator->transparent_max_bounce, 8);
    EXPECT_EQ(scene.integrator->sample_clamp_direct, c.clamp_direct);
    EXPECT_EQ(scene.film->use_sample_clamp, c.clamp);
  }
  // Later tests in the same process use these options too and must not inherit the last case's
  // clamp.
  options = Options();
}

}  // namespace
}  // namespace lumo

// The program under broken scenes, textures, options and targets: every
// failure is one "[Error]" line, the same text as the "error:" record for a
// parent, and exit status 1; nothing that failed is reported as success.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/buffer_files.h"

namespace {

namespace fs = std::filesystem;
using lumo_test::ProgramRun;

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

int CountOf(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
  ProgramRun Run(std::vector<std::string> args, bool with_room = true) {
    args.insert(args.end(), {"--samples", "1", "--lightmap-dir", lightmaps_});
    if (with_room) args.push_back(room_);
    return lumo_test::RunLumobake(args);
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
  const size_t record = run.out.rfind("error: ");
  ASSERT_NE(record, std::string::npos) << run.out;
  const std::string text = run.out.substr(record);
  EXPECT_TRUE(Contains(text, message)) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(Contains(run.out, "Usage:")) << run.out;
  // The record and the console line say the same.
  const size_t line = run.err.find("[Error] ");
  EXPECT_EQ(run.err.substr(line + 8, run.err.find('\n', line) - line - 8),
            text.substr(7, text.size() - 8));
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

// Every mode run the way a user types it, with the scene and lightmap
// directories relative to the working directory, and the same with
// absolute paths: both must find their files and write the same outputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/program.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

struct Step {
  const char *mode;
  std::vector<std::string> args;  // "ROOM" and "LM" stand for the directories
  std::vector<std::string> outputs;  // files the step must leave, under the run's directory
};

// In order: each step reads what the earlier ones wrote.
const Step kSteps[] = {
    {"pack", {"--pack", "ROOM"}, {"room/faces16.buf", "room/uvs1.buf"}},
    {"uv scales", {"--uv-scales", "--uv-scales-path", "ROOM/uv-scales.json", "ROOM"},
     {"room/uv-scales.json"}},
    {"atlases", {"--make-atlases", "ROOM"}, {"room/raw/textures/atlases"}},
    {"bake",
     {"--bake", "--samples", "2", "--dump-raw-lightmap", "--lightmap-dir", "LM", "ROOM"},
     {"lightmaps/lightmap-rgbm0.png", "lightmaps/lightmap0.exr"}},
    {"post-process", {"--post-process", "--lightmap-dir", "LM", "ROOM"},
     {"lightmaps/lightmap-rgbm0.png"}},
    {"recode", {"--recode-lightmaps", "--recode-lightmaps-count", "1", "--lightmap-dir", "LM", "x"},
     {"lightmaps/lightmap-rgbm0.png"}},
    {"render",
     {"--samples", "1", "--width", "32", "--height", "24", "--camera-y", "-2.5", "--camera-z",
      "1.2", "--image-path", "ROOM/render.png", "ROOM"},
     {"room/render.png"}},
};

std::string Substitute(const std::string &arg, const std::string &base) {
  for (const char *name : {"ROOM", "LM"}) {
    if (arg.compare(0, std::string(name).size(), name) == 0) {
      return base + (name[0] == 'R' ? "room" : "lightmaps") + arg.substr(std::string(name).size());
    }
  }
  return arg;
}

TEST(RelativePathsTest, EveryModeFindsItsFiles) {
  for (const bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "relative paths" : "absolute paths");
    const lumo_test::TempDir dir;
    lumo_test::FreshRoomWithLightmapDir(dir.path());
    const std::string base = relative ? "" : dir.path() + "/";
    lumo_test::ProgramOptions where;
    where.working_dir = dir.path();
    for (const Step &step : kSteps) {
      SCOPED_TRACE(step.mode);
      std::vector<std::string> args;
      for (const std::string &arg : step.args) args.push_back(Substitute(arg, base));
      const lumo_test::ProgramRun run = lumo_test::RunLumobake(args, where);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      // The example's texture is there: no fallback colour.
      EXPECT_EQ(run.err.find("Cannot read texture"), std::string::npos) << run.err;
      for (const std::string &output : step.outputs) {
        const fs::path path = dir.Path(output);
        EXPECT_TRUE(fs::is_regular_file(path) ||
                    (fs::is_directory(path) && !fs::is_empty(path)))
            << output;
      }
    }
  }
}

}  // namespace
}  // namespace lumo

/*
 * Runs the lumobake command line through a shared helper and checks what a caller can observe:
 * exit status, standard output, standard error and files on disk. Each test builds an argument
 * list, passes it to RunProgram and compares the returned ProgramRun. Expected messages are mostly
 * matched in full, so rewording one in the program means changing it here too. The cases run from
 * help and argument errors to a mode that writes a file and a standard output that cannot be
 * written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/program.h"

namespace {

using lumo_test::ProgramRun;

ProgramRun RunProgram(const std::vector<std::string> &args, bool broken_stdout = false) {
  lumo_test::ProgramOptions options;
  options.broken_stdout = broken_stdout;
  return lumo_test::RunLumobake(args, options);
}

// The newlines at both ends make a search match only a complete line that follows earlier output.
const char kUsageLine[] = "\nUsage: lumobake [options] path_to_scene_dir\n";

TEST(Program, UsageAndDeviceList) {
  // No arguments, or a mode without a scene path, counts as a request for help: status 0 and
  // nothing on standard error.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {}, {"--help", "scene"}, {"--bake"}}) {
    ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find(kUsageLine), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--device %s"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--list-devices"}, {"--help", "--list-devices"}}) {
    ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exit_code, 0);
    // regex_match must consume the whole output and "." stops at a newline, so exactly one device
    // line passes and usage text beside it would fail.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("CPU: cpu     : .+\n"))) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(Program, ErrorsExitWithStatusOne) {
  struct Case {
    // Must not be empty, because the failure message reads args[0].
    std::vector<std::string> args;
    // Empty means that only the "[Error] " prefix is checked.
    std::string err;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"--device", "cpu", "d"}, "[Error] Unknown device: cpu\n", false},
      {{"--samples", "-1", "d"}, "[Error] Invalid number of samples: -1\n", false},
      {{"--tile-size", "0", "d"},
       "[Error] Option \"--tile-size\" needs an integer from 1 to 16384, not \"0\"\n", true},
      {{"--threads", "100000", "d"},
       "[Error] Option \"--threads\" needs an integer from 0 to 1024, not \"100000\"\n", true},
      {{"--nope", "d"}, "[Error] Invalid option \"--nope\"\n", true},
      {{"--samples", "abc", "d"},
       "[Error] Option \"--samples\" needs an integer of at most 16777216, not \"abc\"\n", true},
      {{"d", "--threads"}, "", true},
  };
  for (const Case &c : cases) {
    ProgramRun run = RunProgram(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    if (c.err.empty()) {
      EXPECT_EQ(run.err.rfind("[Error] ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.out.find(kUsageLine) != std::string::npos, c.usage) << run.out;
  }
}

// A scale the recoding cannot use is refused before any lightmap is read
// or replaced (it used to blacken every one of them in place).
TEST(Program, UnusableRecodeScaleLeavesTheLightmaps) {
  const std::string dir = lumo_test::MakeTempDir();
  const std::string lightmap = dir + "/lightmap-rgbm0.png";
  FILE *file = std::fopen(lightmap.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("old lightmap", file);
  std::fclose(file);
  // "nan" fails the finite half of the rule and "-1" the above-zero half.
  for (const char *scale : {"nan", "-1"}) {
    ProgramRun run = RunProgram({"--recode-lightmaps", "--recode-lightmaps-count", "1",
                                 "--recode-lightmaps-input-scale", scale, "--lightmap-dir", dir, "d"});
    EXPECT_EQ(run.exit_code, 1) << scale;
    EXPECT_EQ(run.err, std::string("[Error] Option \"--recode-lightmaps-input-scale\" needs a "
                                   "finite number above 0, not \"") +
                           scale + "\"\n");
    EXPECT_EQ(lumo_test::ReadFile(lightmap), "old lightmap");
  }
}

std::string ExampleScene() { return std::string(LUMO_SOURCE_DIR) + "/examples/room"; }

TEST(Program, RenderWithStatusNeedsAnImagePath) {
  ASSERT_FALSE(lumo_test::ExampleRoom().empty());
  ProgramRun run = RunProgram({"--status-messages", ExampleScene()});
  EXPECT_EQ(run.exit_code, 1);
  const std::string message = "Render mode with \"--status-messages\" needs \"--image-path\"";
  // The leading newline requires at least one earlier line on standard error, while standard
  // output must hold the message alone.
  EXPECT_NE(run.err.find("\n[Error] " + message + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "error: " + message + "\n");
}

TEST(Program, RunsTheChosenMode) {
  ASSERT_FALSE(lumo_test::ExampleRoom().empty());
  const lumo_test::TempDir dir;
  const std::string path = dir.Path("uv-scales.json");
  ProgramRun run = RunProgram({"--uv-scales", "--uv-scales-path", path, ExampleScene()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(access(path.c_str(), R_OK), 0);
  EXPECT_EQ(run.out, "");
}

// A reader that went away must give exit status 1 and an error line, not a
// death by SIGPIPE nor a success.
TEST(Program, ClosedStandardOutput) {
  ProgramRun run = RunProgram({"--list-devices"}, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "[Error] Failed to write to standard output\n");
}

}  // namespace

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Per-test file names: ctest runs tests in parallel, and a re-executed
// death-test child must name the same files as its parent.
std::string CurrentTestName() {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "_" + info->name();
}


struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1: ended by a signal
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program; with broken_stdout its standard output is a pipe whose
// reader has already gone.
ProgramRun RunProgram(const std::vector<std::string> &args, bool broken_stdout = false) {
  std::string program = std::string(LUMO_BINARY_DIR) + "/lumobake";
  std::string out_path = testing::TempDir() + "/main_test_out_" + CurrentTestName();
  std::string err_path = testing::TempDir() + "/main_test_err_" + CurrentTestName();
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out_fd;
    if (broken_stdout) {
      int fds[2];
      if (pipe(fds) != 0) _exit(90);
      close(fds[0]);
      out_fd = fds[1];
    } else {
      out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0) _exit(91);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(program.c_str(), argv.data());
    _exit(92);
  }
  ProgramRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = broken_stdout ? std::string() : ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

const char kUsageLine[] = "\nUsage: lumobake [options] path_to_scene_dir\n";

TEST(Program, UsageAndDeviceList) {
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
    EXPECT_TRUE(std::regex_match(run.out, std::regex("CPU: cpu     : .+\n"))) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(Program, ErrorsExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"--device", "cpu", "d"}, "[Error] Unknown device: cpu\n", false},
      {{"--samples", "-1", "d"}, "[Error] Invalid number of samples: -1\n", false},
      {{"--tile-size", "0", "d"}, "[Error] Invalid tile size: 0\n", false},
      {{"--nope", "d"}, "[Error] Invalid option \"--nope\"\n", true},
      {{"--samples", "abc", "d"}, "[Error] Option \"--samples\" needs an integer, not \"abc\"\n",
       true},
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

std::string ExampleScene() { return std::string(LUMO_SOURCE_DIR) + "/examples/room"; }

TEST(Program, RenderWithStatusNeedsAnImagePath) {
  if (access((ExampleScene() + "/scene.json").c_str(), R_OK) != 0) GTEST_SKIP();
  ProgramRun run = RunProgram({"--status-messages", ExampleScene()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("asertion !options.image_path.empty() failed\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Program, RunsTheChosenMode) {
  if (access((ExampleScene() + "/scene.json").c_str(), R_OK) != 0) GTEST_SKIP();
  std::string path = testing::TempDir() + "/main_test_uv_scales_" + CurrentTestName() + ".json";
  std::remove(path.c_str());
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

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/program.h"
#include "lumo/console.h"

namespace lumo {
namespace {

// Per-test file names: ctest runs tests in parallel, and a re-executed
// death-test child must name the same files as its parent.
std::string CurrentTestName() {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "_" + info->name();
}

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1: ended by a signal
};

using lumo_test::ReadFile;

[[noreturn]] void ChildMain(const std::function<void()> &body, bool broken_stdout,
                            const std::string &out_path, const std::string &err_path) {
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
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// The parent makes a directory of its own for the captured output; the
// re-executed child finds it in the environment.
const std::string &CaptureDir() {
  static const std::string dir = [] {
    if (const char *inherited = std::getenv("LUMO_CONSOLE_TEST_CAPTURE_DIR")) {
      return std::string(inherited);
    }
    static const lumo_test::TempDir own;
    setenv("LUMO_CONSOLE_TEST_CAPTURE_DIR", own.path().c_str(), 1);
    return own.path();
  }();
  return dir;
}

// Runs body in a child process with standard output and error in files
// (or, with broken_stdout, standard output on a pipe nobody reads), so
// that the one-way status flag and the exits stay out of this process.
// The child is a fresh process: exit handlers of libraries with threads
// would hang in a plain fork.
ChildResult RunChild(const std::function<void()> &body, bool broken_stdout = false) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string out_path = CaptureDir() + "/out_" + CurrentTestName();
  std::string err_path = CaptureDir() + "/err_" + CurrentTestName();
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  int status = -1;
  EXPECT_EXIT(ChildMain(body, broken_stdout, out_path, err_path),
              [&status](int s) { status = s; return true; }, "");
  ChildResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = broken_stdout ? std::string() : ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

TEST(Console, LinesAreNeverCut) {
  std::string long_text(1000, 'x');
  ChildResult r = RunChild([&] {
    LogInfo("%s %d", "info", 1);
    LogDebug("debug");
    LogError("%s", long_text.c_str());
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[Info] info 1\n[Debug] debug\n[Error] " + long_text + "\n");
}

TEST(Console, FatalErrorAndAssertion) {
  ChildResult r = RunChild([] { FatalError("Unknown device: %s", "cpu"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[Error] Unknown device: cpu\n");
  EXPECT_EQ(r.out, "");

  // A parent on the status channel gets every fatal error as its record,
  // once, also when the channel itself is what failed.
  r = RunChild([] {
    EnableStatusMessages();
    FatalError("Failed to parse %s: %s", "scene.json", "truncated");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[Error] Failed to parse scene.json: truncated\n");
  EXPECT_EQ(r.out, "error: Failed to parse scene.json: truncated\n");
  r = RunChild([] {
    EnableStatusMessages();
    FatalError("lost");
  }, true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[Error] lost\n");

  r = RunChild([] {
    int two = 2;
    LUMO_ASSERT(two == 3);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("\\[Error\\] tests/lumo/console_test\\.cpp .* line \\d+ "
                                                 "asertion two == 3 failed\n")))
      << r.err;
}

// From a worker the process must end without running exit handlers or
// static destructors under the live thread, yet with the streams flushed;
// from the main thread it is a normal exit.
TEST(Console, FatalErrorOnAWorkerThreadEndsAtOnce) {
  auto body = [](bool on_worker) {
    return [on_worker] {
      std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
      std::fputs("pending output", stdout);
      if (on_worker) {
        std::thread worker([] { FatalError("worker failed"); });
        worker.join();
      } else {
        FatalError("main failed");
      }
    };
  };
  ChildResult r = RunChild(body(true));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "pending output");
  EXPECT_EQ(r.err, "[Error] worker failed\n");

  r = RunChild(body(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "pending output");
  EXPECT_EQ(r.err, "[Error] main failed\nexit handlers ran\n");
}

// An interrupt is a cancel: the run ends at its next cancel point with the
// signal's status, the error line and the record. A run that reaches none
// in time, or a second interrupt, is ended by the signal thread.
TEST(Console, InterruptsCancelThenEndTheRun) {
  struct Case {
    const char *name;
    int signal;
    int count;
    bool cancel_point;
    int status;
    std::string err;
  };
  const std::string fallback = "[Info] The run did not stop within " +
                               std::to_string(kInterruptGraceSeconds) +
                               " seconds of SIGINT; ending it now\n";
  const std::vector<Case> cases = {
      {"cancel point", SIGINT, 1, true, 130, "[Error] Interrupted by SIGINT\n"},
      {"cancel point, SIGTERM", SIGTERM, 1, true, 143, "[Error] Interrupted by SIGTERM\n"},
      {"second interrupt", SIGINT, 2, false, 130, "[Error] Interrupted by SIGINT\n"},
      {"no cancel point", SIGINT, 1, false, 130, fallback + "[Error] Interrupted by SIGINT\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunChild([&c] {
      HandleInterrupts();
      EnableStatusMessages();
      for (int i = 0; i < c.count; i++) {
        kill(getpid(), c.signal);
        // Signals of one kind are not queued: the next is sent once the
        // first was taken.
        while (PendingInterrupt() == 0) usleep(1000);
      }
      if (c.cancel_point) EndIfInterrupted();
      for (int i = 0; i < 600; i++) usleep(100000);
    });
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "error: " + InterruptMessage(c.signal) + "\n");
  }
}

TEST(StatusChannel, NothingIsWrittenWhileOff) {
  ChildResult r = RunChild([] {
    if (StatusMessagesEnabled()) _exit(2);
    SendProgressStatus("a");
    SendProgressCounts(1, 1, 0.0, 8, "b");
    SendErrorStatus("c");
    StatusStage stage(0.0, "stage");
    double before = stage.ElapsedSeconds();
    stage.Start();
    // Start still records the time for the console lines.
    if (!(stage.ElapsedSeconds() < before)) _exit(3);
    if (stage.Update(true, 1, 1, 0) || stage.Update(false, 1, 1, 0)) _exit(4);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(StatusChannel, RecordsByteForByte) {
  std::string long_name(700, 'n');
  ChildResult r = RunChild([&] {
    std::fputs("before;", stdout);
    EnableStatusMessages();
    if (!StatusMessagesEnabled()) _exit(2);
    SendProgressStatus("Calculating lightmap UVs with resolution %.2f.", 1.5);
    SendProgressCounts(100, 25, 1.23456, 0, "Baking lightmap %d of %d", 1, 2);
    SendProgressCounts(4, 4, 2.0, 20, "Rendering");
    // Past 32 bits at accepted options: 16777216 samples, a 13500 x 13500 image.
    SendProgressCounts(int64_t(16777216) * 1024, 0, 0.0, int64_t(13500) * 13500 * 12 + 8, "Big");
    const int data[5] = {1, 2, 0x0a0a0a0a, -1, 0};
    SendStatusData(sizeof(int), 5, data);
    SendStatusData(4, 0, nullptr);
    SendErrorStatus("Lightmap resolution too large for --max-lightmap-size %d", 64);
    SendProgressStatus("%s", long_name.c_str());
    SendErrorStatus("%s", long_name.c_str());
  });
  EXPECT_EQ(r.exit_code, 0);
  const int data[5] = {1, 2, 0x0a0a0a0a, -1, 0};
  std::string expected =
      "before;"
      "progress: Calculating lightmap UVs with resolution 1.50.;\n"
      "progress: Baking lightmap 1 of 2; total: 100; done: 25; elapsed: 1.235;\n"
      "progress: Rendering; total: 4; done: 4; elapsed: 2.000; result_size: 20;\n"
      "progress: Big; total: 17179869184; done: 0; elapsed: 0.000; result_size: 2187000008;\n" +
      std::string(reinterpret_cast<const char *>(data), sizeof(data)) +
      "error: Lightmap resolution too large for --max-lightmap-size 64\n"
      "progress: " + long_name + ";\n"
      "error: " + long_name + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST(StatusChannel, ControlCharactersInTextStayInsideTheirRecord) {
  // A scene directory named with a newline must not end the record early
  // and forge one of its own.
  ChildResult r = RunChild([] {
    EnableStatusMessages();
    SendErrorStatus("Failed to parse %s", "dir\nprogress: done;\r\t\x7f scene.json");
    SendProgressStatus("Reading %s", "a\nb/scene.json");
    SendProgressCounts(2, 1, 0.5, 0, "Baking %s", "x\ny");
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "error: Failed to parse dir?progress: done;??? scene.json\n"
            "progress: Reading a?b/scene.json;\n"
            "progress: Baking x?y; total: 2; done: 1; elapsed: 0.500;\n");
}

TEST(StatusChannel, StageRecordsAndThrottling) {
  std::string long_name(600, 's');
  ChildResult r = RunChild([&] {
    EnableStatusMessages();
    StatusStage stage(1000.0, "Baking lightmaps");
    stage.Start();
    // Within the interval only forced records go out.
    if (stage.Update(false, 10, 1, 0)) _exit(2);
    stage.SetName("Baking lightmap %d of %d", 1, 3);
    if (!stage.Update(true, 10, 10, 0)) _exit(3);
    if (stage.Update(false, 10, 10, 0)) _exit(4);
    StatusStage every(0.0, "Rendering");
    every.Start();
    if (!every.Update(false, 2, 1, 32)) _exit(5);
    StatusStage named("%s", long_name.c_str());
    if (named.Name() != long_name) _exit(6);
    named.Start();
  });
  EXPECT_EQ(r.exit_code, 0);
  std::regex expected(
      "progress: Baking lightmaps;\n"
      "progress: Baking lightmap 1 of 3; total: 10; done: 10; elapsed: \\d+\\.\\d{3};\n"
      "progress: Rendering;\n"
      "progress: Rendering; total: 2; done: 1; elapsed: \\d+\\.\\d{3}; result_size: 32;\n"
      "progress: " + long_name + ";\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

TEST(StatusChannel, StageDefaultsToAFiveSecondInterval) {
  ChildResult r = RunChild([] {
    EnableStatusMessages();
    StatusStage stage("Denoising lightmap %d of %d", 2, 2);
    stage.Start();
    if (stage.Update(false, 1, 0, 0)) _exit(2);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "progress: Denoising lightmap 2 of 2;\n");
}

TEST(StatusChannel, ClosedOutputIsFatal) {
  const std::vector<std::function<void()>> senders = {
      [] { SendProgressStatus("x"); },
      [] { SendProgressCounts(1, 0, 0.0, 0, "x"); },
      [] { SendErrorStatus("x"); },
      [] {
        char bytes[64] = {};
        SendStatusData(1, sizeof(bytes), bytes);
      },
      [] {
        StatusStage stage(0.0, "x");
        stage.Start();
      },
  };
  for (size_t i = 0; i < senders.size(); ++i) {
    ChildResult r = RunChild(
        [&] {
          EnableStatusMessages();
          senders[i]();
        },
        true);
    EXPECT_EQ(r.exit_code, 1) << "sender " << i;
    EXPECT_EQ(r.err, "[Error] Failed to send a status message, broken pipe to recipient\n")
        << "sender " << i;
  }
}

}  // namespace
}  // namespace lumo

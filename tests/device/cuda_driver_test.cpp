// The CUDA driver loader and the nvcc lookup. Loads happen once per process,
// so each loader case runs this test binary again as a child with its own
// LD_LIBRARY_PATH and stand-in settings.

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/program.h"
#include "device/cuda_driver.h"
#include "device/cuda_child.h"

namespace {

// A file that cannot be opened reads as empty, so only a comparison with non-empty text also
// proves that the file exists.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the script is completely written
// before it is made executable and run.
void WriteScript(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

}  // namespace

// Child side: prints the load result twice (the second call must repeat it).
TEST(CudaLoaderChild, PrintLoad) {
  // Without the child's variable the test skips, so an ordinary run does not load a driver into
  // the main test process.
  if (!lumo_test::IsCudaChild()) GTEST_SKIP() << "runs as a child of CudaLoader.Results";
  const int first = vlt::cuda_library_load();
  const int second = vlt::cuda_library_load();
  std::printf("load=%d,%d\n", first, second);
}

TEST(CudaLoader, Results) {
  if (lumo_test::IsCudaChild()) GTEST_SKIP();
  const std::string complete = std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR + "/complete";
  const std::string partial = std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR + "/omit_launch";
  // The first two cases stand on either side of the version limit: 3999 is refused and 4000
  // accepted.
  struct Case {
    std::vector<std::string> env;
    const char *expect;
  } cases[] = {
      {{complete, "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_VERSION=3999"}, "load=-1,-1"},
      {{complete, "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_VERSION=4000"}, "load=0,0"},
      // Not enabled: the stand-in answers nothing, the version stays 1000.
      {{complete}, "load=-1,-1"},
      // A driver without an entry point the device calls is refused.
      {{partial, "VELTRA_CUDA_STANDIN=1"}, "load=-1,-1"},
      {{"LD_LIBRARY_PATH=/nonexistent"}, "load=-1,-1"},
  };
  for (const Case &c : cases) {
    const std::string out = lumo_test::RunCudaChild("CudaLoaderChild.PrintLoad", c.env);
    // Searched for rather than compared, because the test framework prints its own lines around
    // the child's result.
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.env[0] << " " << c.expect << "\n" << out;
  }
}

// 999 has a text of its own; 203 and -1 stand for values outside the table, which share a fallback
// text.
TEST(CudaDriver, ErrorStrings) {
  EXPECT_STREQ(vlt::cuda_error_string(0), "No errors");
  EXPECT_STREQ(vlt::cuda_error_string(201), "Invalid context");
  EXPECT_STREQ(vlt::cuda_error_string(999), "Unknown error");
  EXPECT_STREQ(vlt::cuda_error_string(203), "Unknown CUDA error value");
  EXPECT_STREQ(vlt::cuda_error_string(-1), "Unknown CUDA error value");
}

// The version is ten times the major number plus the minor, so 10.1 gives 101. Text without a
// release, or with a malformed, incomplete or negative one, gives 0.
TEST(CudaCompiler, VersionFromText) {
  const struct {
    const char *text;
    int version;
  } cases[] = {
      {"nvcc: NVIDIA (R) Cuda compiler driver\nCuda compilation tools, release 8.0, V8.0.61\n", 80},
      {"Cuda compilation tools, release 10.1, V10.1.243", 101},
      {"Cuda compilation tools, release 13.0, V13.0.48", 130},
      {"nvcc version 12", 0},
      {"Cuda compilation tools, release x.1", 0},
      {"Cuda compilation tools, release 12", 0},
      {"Cuda compilation tools, release -3.1", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vlt::cuda_compiler_version_from_text(c.text), c.version) << c.text;
  }
}

// A compiler in a directory whose name a shell would split, unquote or run
// gets exactly its arguments, and nothing in the name is executed.
TEST(CudaCompiler, RunsWithoutShell) {
  lumo_test::TempDir tmp;
  const std::string dir = tmp.Path("my cuda 'x\" ;$(touch x)");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string nvcc = dir + "/nvcc";
  // Kept outside the oddly named directory, because the script below puts this path between single
  // quotes.
  const std::string log = tmp.Path("args.txt");
  WriteScript(nvcc, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log +
                        "'; done\n"
                        "echo 'Cuda compilation tools, release 12.4, V12.4.1'\n");
  // The first entry does not exist, so the lookup has to pass over it to the second.
  vlt::cuda_set_compiler_search_list({tmp.Path("absent/nvcc"), nvcc});
  EXPECT_EQ(vlt::cuda_compiler_path(), nvcc);
  EXPECT_EQ(vlt::cuda_compiler_version(), 124);
  // The script appends to the log, so a single line shows that the path lookup and the version
  // query together ran the compiler once.
  EXPECT_EQ(ReadFile(log), "--version\n");

  std::string output;
  // Removed so that the log holds only the arguments of the next run.
  std::remove(log.c_str());
  EXPECT_EQ(vlt::cuda_run_compiler({nvcc, "-a b", "$(touch x)", "", "q\"'"}, &output), 0);
  // One line per argument; the blank line is the empty argument, which must arrive rather than be
  // dropped.
  EXPECT_EQ(ReadFile(log), "-a b\n$(touch x)\n\nq\"'\n");
  EXPECT_NE(output.find("release 12.4"), std::string::npos);
  struct stat st;
  // A shell running the touch would leave x in its working directory; the current, compiler and
  // temporary directories are checked.
  EXPECT_NE(stat("x", &st), 0);
  EXPECT_NE(stat((dir + "/x").c_str(), &st), 0);
  EXPECT_NE(stat(tmp.Path("x").c_str(), &st), 0);
  // The list outlasts this test, so it must not keep paths into the directory about to be removed.
  vlt::cuda_set_compiler_search_list({});
}

TEST(CudaCompiler, NoneReachable) {
  lumo_test::TempDir tmp;
  // A directory named nvcc is not a compiler.
  ASSERT_EQ(mkdir(tmp.Path("nvcc").c_str(), 0755), 0);
  vlt::cuda_set_compiler_search_list({tmp.Path("nvcc"), tmp.Path("absent/nvcc")});
  // Having no compiler is an ordinary result: the lookup and the version query must both stay
  // silent about it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vlt::cuda_compiler_path(), "");
  EXPECT_EQ(vlt::cuda_compiler_version(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  vlt::cuda_set_compiler_search_list({});
}

TEST(CudaCompiler, SearchListOrder) {
  if (lumo_test::IsCudaChild()) GTEST_SKIP();
  const char *old_bin = std::getenv("CUDA_BIN_PATH");
  const char *old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointers from getenv. From here on the pointers
  // only tell whether a variable was set.
  const std::string keep_bin = old_bin ? old_bin : "", keep_path = old_path ? old_path : "";
  setenv("CUDA_BIN_PATH", "/opt/c b", 1);
  setenv("PATH", "/a:/b c", 1);
  // CUDA_BIN_PATH comes first, then the PATH entries in their order, then the fixed default;
  // blanks inside an entry do not split it.
  const std::vector<std::string> want = {"/opt/c b/nvcc", "/a/nvcc", "/b c/nvcc",
                                         "/usr/local/cuda/bin/nvcc"};
  EXPECT_EQ(vlt::cuda_compiler_search_list(), want);
  // A variable that was unset is removed again, not left behind as an empty one.
  if (old_bin) setenv("CUDA_BIN_PATH", keep_bin.c_str(), 1); else unsetenv("CUDA_BIN_PATH");
  if (old_path) setenv("PATH", keep_path.c_str(), 1); else unsetenv("PATH");
}

// The exact argument vector, a failed compile that wrote part of its output,
// and flags split at blanks.
TEST(CudaCompiler, CompileWritesOnlyFinishedCubins) {
  lumo_test::TempDir tmp;
  const std::string dir = tmp.Path("a b;$(touch x)'\"");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string log = tmp.Path("args.txt");
  const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n";
  // The output path follows "-o".
  const std::string write_out = "while [ \"$1\" != -o ]; do shift; done; printf partial > \"$2\"\n";
  const std::string good = dir + "/nvcc_good", bad = dir + "/nvcc_bad";
  // Recording must come first, since write_out shifts the arguments away while looking for -o. The
  // failing script records nothing, so the log holds only the successful run.
  WriteScript(good, record + write_out);
  WriteScript(bad, write_out + "exit 1\n");

  const std::string target = tmp.Path("cache/veltra_kernel_sm75_K.cubin");
  ASSERT_EQ(mkdir(tmp.Path("cache").c_str(), 0755), 0);
  std::string output, error;
  // This compiler writes to its output path before exiting with 1, so a file does exist at the
  // moment of failure and has to be cleaned up.
  EXPECT_FALSE(vlt::cuda_compile_cubin(bad, 7, 5, dir + "/kernel.cu", target, {}, &output, &error));
  EXPECT_EQ(error, "CUDA kernel compilation failed, see console for details.");
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);
  // Nor a temporary left beside it.
  DIR *cache = opendir(tmp.Path("cache").c_str());
  ASSERT_NE(cache, nullptr);
  int entries = 0;
  while (const dirent *entry = readdir(cache)) entries += entry->d_name[0] != '.';
  closedir(cache);
  EXPECT_EQ(entries, 0);

  // Runs of blanks and tabs separate flags, with none left empty at the ends; a quote is an
  // ordinary character and stays in its flag.
  const std::vector<std::string> flags = vlt::cuda_split_flags(" -m64  --use_fast_math\t-DX=\"1 ");
  ASSERT_EQ(flags, (std::vector<std::string>{"-m64", "--use_fast_math", "-DX=\"1"}));
  ASSERT_TRUE(vlt::cuda_compile_cubin(good, 7, 5, dir + "/kernel.cu", target, flags, &output, &error))
      << error;
  EXPECT_EQ(ReadFile(target), "partial");
  const std::string args = ReadFile(log);
  // Ends in .tmp without a newline, leaving the rest of the temporary name open. The compiler is
  // thus given a temporary path, while the finished output is found under target.
  const std::string want_head = "-arch=sm_75\n--cubin\n" + dir + "/kernel.cu\n-o\n" + target + ".tmp";
  EXPECT_EQ(args.substr(0, want_head.size()), want_head);
  // Skips whatever follows .tmp up to the line end; the remainder must be exactly the extra flags,
  // in order.
  EXPECT_EQ(args.substr(args.find('\n', want_head.size()) + 1), "-m64\n--use_fast_math\n-DX=\"1\n");
  EXPECT_NE(stat("x", &st), 0);
  EXPECT_NE(stat(tmp.Path("x").c_str(), &st), 0);

  // A compiler that cannot be started gives a different message from one that ran and failed.
  EXPECT_FALSE(vlt::cuda_compile_cubin(tmp.Path("absent/nvcc"), 7, 5, "k.cu", target + "2", {},
                                       &output, &error));
  EXPECT_EQ(error, "Failed to execute compilation command, see console for details.");
}

// Choosing the CUDA kernel binary: shipped, cached or compiled now, with a
// fake nvcc that records its arguments and writes what it is told to.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/program.h"
#include "device/cuda_driver.h"
#include "device/device_cuda_compile.h"
#include "util/path.h"

namespace {

// A file that cannot be opened reads as an empty string, which is why Compiles() gives 0 before
// the fake compiler has logged a call.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk when this
// returns. An existing file is replaced, but the parent directory has to exist already.
void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Skipping names that start with a dot drops "." and "..". A missing directory counts as 0, so
// callers need not know whether the cache directory was ever created.
int CountFiles(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A resource directory with a tiny kernel tree, a user directory, and a fake
// nvcc in a directory whose name a shell would split, unquote or run.
class CudaKernelBinary : public testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the surrounding shell could change which kernel is chosen or how it is
    // compiled, so each test starts with both unset.
    unsetenv("VELTRA_KERNEL_PATH");
    unsetenv("VELTRA_CUDA_EXTRA_CFLAGS");
    res_ = tmp_.Path("res");
    user_ = tmp_.Path("user");
    ASSERT_EQ(mkdir(res_.c_str(), 0755), 0);
    // The argument is the path of the file, not of its directory: the parents are made and the
    // last part stays free for the write that follows.
    ASSERT_TRUE(vlt::path_create_directories(res_ + "/kernel/kernels/cuda/kernel.cu"));
    WriteFile(res_ + "/kernel/kernels/cuda/kernel.cu", "extern \"C\" __global__ void k() {}\n");
    vlt::path_init(res_, user_);
    // Space, quotes, semicolon and command substitution are all in the name. If it reached a shell
    // unquoted, the substitution would create a file called x, which the first test looks for.
    bin_ = tmp_.Path("nv cc 'q\" ;$(touch x)");
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    nvcc_ = bin_ + "/nvcc";
    log_ = tmp_.Path("args.txt");
    SetCompiler("printf partial > \"$out\"; exit 0\n");
  }
  void TearDown() override {
    // The search list and the paths are process-wide, so they are reset here to keep one test's
    // fake out of the next.
    vlt::cuda_set_compiler_search_list({});
    vlt::path_init();
    unsetenv("VELTRA_CUDA_EXTRA_CFLAGS");
  }

  // The fake answers --version, records every other call's arguments, and
  // runs body with $out set to the path after "-o".
  void SetCompiler(const std::string &body) {
    // The version query exits before the logging loop, so only compile calls reach the log. Each
    // call appends one argument per line and then a blank line, which lets a test see both where
    // words were split and where a call ended.
    std::ofstream(nvcc_) << "#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then\n"
                            "  echo 'Cuda compilation tools, release 8.0, V8.0.61'; exit 0\n"
                            "fi\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                         << log_
                         << "'; done\n"
                            "echo >> '"
                         << log_
                         << "'\n"
                            "out=; prev=\n"
                            "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                         << body;
    chmod(nvcc_.c_str(), 0755);
    // The first entry never exists, so finding the fake also shows that the search goes on past a
    // missing candidate.
    vlt::cuda_set_compiler_search_list({tmp_.Path("absent/nvcc"), nvcc_});
  }
  // Each compile command carries one --cubin, so its occurrences in the log equal the number of
  // compiles since the test began.
  int Compiles() {
    const std::string text = ReadFile(log_);
    int n = 0;
    for (size_t at = text.find("--cubin"); at != std::string::npos;
         at = text.find("--cubin", at + 1))
      ++n;
    return n;
  }
  // Asks for compute capability 7.5. The output is captured around this single call, so stdout_
  // holds what the latest call printed and nothing older.
  std::string Prepare(bool adaptive, std::string *error) {
    testing::internal::CaptureStdout();
    const std::string path = vlt::cuda_prepare_kernel_binary(7, 5, features_, adaptive, error);
    stdout_ = testing::internal::GetCapturedStdout();
    return path;
  }

  lumo_test::TempDir tmp_;
  std::string res_, user_, bin_, nvcc_, log_, stdout_;
  vlt::DeviceRequestedFeatures features_;
};

TEST_F(CudaKernelBinary, CompilesOnceIntoTheCacheWithExactArguments) {
  std::string error;
  const std::string cubin = Prepare(true, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(vlt::path_dirname(cubin), user_ + "/cache");
  const std::string name = vlt::path_filename(cubin);
  EXPECT_EQ(name.substr(0, 19), "veltra_kernel_sm75_");
  // 19 characters of prefix, 32 of key and 6 for the extension make 57.
  EXPECT_EQ(name.size(), 19 + 32 + 6) << name;
  // The fake writes to whatever path followed -o, so finding its text here shows that the output
  // ended up under the cached name.
  EXPECT_EQ(ReadFile(cubin), "partial");
  EXPECT_NE(stdout_.find("Compiling CUDA kernel ...\n"), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("Kernel compilation finished in "), std::string::npos) << stdout_;

  // What the shell would have passed for the printed command line.
  std::string want = "-arch=sm_75\n--cubin\n" + res_ + "/kernel/kernels/cuda/kernel.cu\n-o\n";
  const std::string args = ReadFile(log_);
  ASSERT_EQ(args.substr(0, want.size()), want);
  // The path after -o is not pinned down. The search starts at the end of the known prefix, finds
  // the newline that ends that path, and keeps what follows it.
  std::string rest = args.substr(args.find('\n', want.size()) + 1);
  // The version define comes from the release the fake reports: 8.0 becomes 80.
  std::string tail = "-m64\n--ptxas-options=-v\n--use_fast_math\n-DNVCC\n"
                     "-D__KERNEL_CUDA_VERSION__=80\n-I" + res_ + "/kernel\n";
  for (const std::string &word : vlt::cuda_split_flags(features_.get_build_options()))
    tail += word + "\n";
  // The extra newline is the blank line that closes a logged call. Full equality also proves that
  // a single compile was logged.
  EXPECT_EQ(rest, tail + "\n");
  // A relative x would land in the working directory of the command, so both the test's own
  // directory and the compiler's are checked.
  EXPECT_FALSE(Exists("x"));
  EXPECT_FALSE(Exists(bin_ + "/x"));

  // A second load compiles nothing.
  EXPECT_EQ(Prepare(true, &error), cubin);
  EXPECT_EQ(Compiles(), 1);
}

// Every input of the key renames the cached file: the kernel sources, the
// adaptive defines, and extra flags (even empty ones).
TEST_F(CudaKernelBinary, CacheKey) {
  std::string error;
  const std::string first = Prepare(true, &error);
  ASSERT_FALSE(first.empty()) << error;
  std::vector<std::string> names = {first};
  // Only the contents change, not the file name, so the key has to depend on what the source says.
  // The edit stays in place for the rest of the test.
  WriteFile(res_ + "/kernel/kernels/cuda/kernel.cu", "// edited\n");
  names.push_back(Prepare(true, &error));
  features_.use_hair = true;
  names.push_back(Prepare(true, &error));
  // Set but empty differs from unset: this call must get a new name although it adds no words to
  // the command.
  setenv("VELTRA_CUDA_EXTRA_CFLAGS", "", 1);
  names.push_back(Prepare(true, &error));
  // The double space must not yield an empty argument. The log is expected to show -DA and -DB on
  // adjacent lines, directly before the blank line that ends the call.
  setenv("VELTRA_CUDA_EXTRA_CFLAGS", "-DA  -DB", 1);
  names.push_back(Prepare(true, &error));
  // Each name is compared with all earlier ones, and the existence check shows that a later
  // compile leaves older binaries in place.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(Exists(names[i])) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]) << i << " " << j;
  }
  EXPECT_EQ(Compiles(), 5);
  const std::string args = ReadFile(log_);
  EXPECT_NE(args.find("-DA\n-DB\n\n"), std::string::npos) << args;

  // A cached file needs no compiler, as long as its key is the one asked for.
  unsetenv("VELTRA_CUDA_EXTRA_CFLAGS");
  // Both settings go back before the path is computed, because the flags passed here have to equal
  // those Prepare will use. Otherwise the planted file would sit under another key.
  features_.use_hair = false;
  const std::string version_free =
      vlt::cuda_cached_kernel_path(7, 5, vlt::cuda_nvcc_common_flags(features_, true, 0));
  vlt::cuda_set_compiler_search_list({tmp_.Path("absent/nvcc")});
  ASSERT_TRUE(vlt::path_create_directories(version_free));
  // The only listed compiler is absent now, so returning this path can only come from finding the
  // file.
  WriteFile(version_free, "cubin");
  EXPECT_EQ(Prepare(true, &error), version_free);
  EXPECT_EQ(error, "");
}

TEST_F(CudaKernelBinary, Refusals) {
  // lib creates an empty "lib" directory, nvcc tells whether the fake can be found, and body is
  // what the fake runs when asked to compile.
  const struct {
    const char *name;
    bool lib, adaptive, nvcc;
    const char *body;
    const char *error;
  } cases[] = {
      {"shipped binaries, none for the device", true, false, true, "exit 0\n",
       "CUDA binary kernel for this graphics card compute capability (7.5) not found."},
      {"no compiler reachable", false, true, false, "exit 0\n",
       "CUDA nvcc compiler not found. Install CUDA toolkit in default location."},
      {"compiler fails after a partial write", false, true, true,
       "printf partial > \"$out\"; exit 1\n",
       "CUDA kernel compilation failed, see console for details."},
      {"compiler succeeds but writes nothing", false, true, true, "exit 0\n",
       "CUDA kernel compilation failed, see console for details."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lib) {
      ASSERT_EQ(mkdir((res_ + "/lib").c_str(), 0755), 0);
    }
    SetCompiler(c.body);
    // This has to follow SetCompiler, which puts the fake back on the search list.
    if (!c.nvcc) vlt::cuda_set_compiler_search_list({tmp_.Path("absent/nvcc")});
    std::string error;
    EXPECT_EQ(Prepare(c.adaptive, &error), "");
    EXPECT_EQ(error, c.error);
    // A leftover would be taken for a finished binary by the next load, so even the case that
    // writes "partial" and then exits with 1 must leave the cache empty.
    EXPECT_EQ(CountFiles(user_ + "/cache"), 0);
    // Later rows expect no "lib". rmdir succeeds because nothing was put into the directory.
    if (c.lib) rmdir((res_ + "/lib").c_str());
  }
}

// "lib" exists wherever the device type exists; adaptive compile still
// compiles then, and never takes a shipped binary.
TEST_F(CudaKernelBinary, AdaptiveCompilesBesideShippedBinaries) {
  ASSERT_EQ(mkdir((res_ + "/lib").c_str(), 0755), 0);
  WriteFile(res_ + "/lib/kernel_sm_75.cubin", "shipped");
  std::string error;
  // The shipped file is returned by its own path, not through a copy in the cache, and no compiler
  // is run.
  EXPECT_EQ(Prepare(false, &error), res_ + "/lib/kernel_sm_75.cubin");
  EXPECT_EQ(Compiles(), 0);
  const std::string cubin = Prepare(true, &error);
  EXPECT_EQ(error, "");
  // "shipped" and "partial" differ on purpose: the contents tell which of the two binaries was
  // taken.
  EXPECT_EQ(ReadFile(cubin), "partial");
  EXPECT_EQ(Compiles(), 1);
}

// Under --status-messages standard output carries the status channel only:
// the compile lines and the compiler's own output go to standard error.
TEST_F(CudaKernelBinary, CompileOutputOnStandardError) {
  // The echo goes to the compiler process's own standard output, so this also covers the
  // redirection of a child process and not just the lines printed by the caller.
  SetCompiler("echo compiler says hi; printf cubin > \"$out\"; exit 0\n");
  vlt::cuda_set_compile_output_stderr(true);
  testing::internal::CaptureStderr();
  std::string error;
  const std::string cubin = Prepare(true, &error);
  const std::string err = testing::internal::GetCapturedStderr();
  // The switch is process-wide and is turned off before the results are checked.
  vlt::cuda_set_compile_output_stderr(false);
  EXPECT_EQ(ReadFile(cubin), "cubin") << error;
  EXPECT_EQ(stdout_, "");
  for (const char *line : {"Compiling CUDA kernel ...\n", " -arch=sm_75 --cubin ",
                           "compiler says hi\n", "Kernel compilation finished in "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

// The toolkit's own compiler takes the command as built, on a tiny tree.
TEST_F(CudaKernelBinary, RealCompilerBuildsATinyTree) {
  const std::string nvcc = "/usr/local/cuda/bin/nvcc";
  if (!Exists(nvcc)) GTEST_SKIP() << "no CUDA compiler at " << nvcc;
  vlt::cuda_set_compiler_search_list({nvcc});
  std::string error;
  const std::string cubin = Prepare(true, &error);
  ASSERT_EQ(error, "") << stdout_;
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the E would become part of the escape.
  EXPECT_EQ(ReadFile(cubin).substr(0, 4), "\x7f" "ELF") << stdout_;
  // One file means that no intermediate output was left beside the finished binary.
  EXPECT_EQ(CountFiles(user_ + "/cache"), 1);
}

TEST(CudaCheckNvcc, Versions) {
  lumo_test::TempDir tmp;
  const std::string nvcc = tmp.Path("nvcc");
  // The two failures report differently: 7.0 is understood but too old, so it prints a line and
  // leaves error empty, while x.y cannot be parsed and fills error without printing.
  const struct {
    const char *release;
    bool ok;
    const char *error;
    const char *line;
  } cases[] = {
      {"8.0", true, "", ""},
      {"7.5", true, "", ""},
      {"9.0", true, "",
       "CUDA version 9.0 detected, build may succeed but only CUDA 7.5 and 8.0 are officially "
       "supported.\n"},
      {"7.0", false, "", "Unsupported CUDA version 7.0 detected, you need CUDA 7.5 or newer.\n"},
      {"x.y", false, "CUDA nvcc compiler version could not be parsed.", ""},
  };
  for (const auto &c : cases) {
    std::ofstream(nvcc) << "#!/bin/sh\necho 'Cuda compilation tools, release " << c.release
                        << ", V1'\n";
    chmod(nvcc.c_str(), 0755);
    vlt::cuda_set_compiler_search_list({nvcc});
    std::string error;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlt::cuda_check_nvcc(&error), c.ok) << c.release;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.release;
    // Standard error is captured only to be discarded; the table compares standard output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error) << c.release;
  }
  // Under status records standard output carries records only.
  std::ofstream(nvcc) << "#!/bin/sh\necho 'Cuda compilation tools, release 9.0, V1'\n";
  std::string error;
  vlt::cuda_set_compile_output_stderr(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The search list was not set again after the last row, so accepting 9.0 here shows that the
  // unparsable answer from the same path was not remembered.
  EXPECT_TRUE(vlt::cuda_check_nvcc(&error));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CUDA version 9.0 detected"),
            std::string::npos);
  vlt::cuda_set_compile_output_stderr(false);
  vlt::cuda_set_compiler_search_list({});
}

}  // namespace

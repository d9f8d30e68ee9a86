#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/program.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The OpenCL ids the program offers under an environment, as "--help" names
// them; "--list-devices" never shows them.
struct Listing {
  std::string help;
  std::string list;
};

Listing ListUnder(const Env &env) {
  lumo_test::ProgramOptions options;
  options.env = {{"-VELTRA_OPENCL_MEGA_KERNEL_TEST", ""},
                 {"-VELTRA_OPENCL_SPLIT_KERNEL_TEST", ""},
                 {"-VELTRA_OPENCL_TEST", ""}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  Listing listing;
  lumo_test::ProgramRun help = lumo_test::RunLumobake({"--help"}, options);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.signal, 0);
  EXPECT_EQ(help.err, "");
  const size_t start = help.out.find("Devices to use: ");
  EXPECT_NE(start, std::string::npos) << help.out;
  if (start != std::string::npos) listing.help = help.out.substr(start, help.out.find('\n', start) - start);
  lumo_test::ProgramRun list = lumo_test::RunLumobake({"--list-devices"}, options);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  listing.list = list.out;
  return listing;
}

// PoCL, a CPU device, is offered only to the kernel test switches; a driver
// without platforms leaves no OpenCL id and no crash. (The image libraries
// link the driver library themselves, so a partial one cannot be swapped in
// for the whole program: the device tests load that one directly.)
TEST(OpenCLListing, OnlyUnderTheKernelTestSwitches) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the OpenCL runtime is not instrumented";
#endif
  const lumo_test::TempDir dir;
  const struct {
    Env env;
    bool listed;
  } cases[] = {
      {{}, false},
      {{{"VELTRA_OPENCL_MEGA_KERNEL_TEST", "1"}}, true},
      {{{"VELTRA_OPENCL_SPLIT_KERNEL_TEST", "1"}}, true},
      {{{"VELTRA_OPENCL_MEGA_KERNEL_TEST", "1"}, {"VELTRA_OPENCL_TEST", "NONE"}}, false},
      {{{"VELTRA_OPENCL_MEGA_KERNEL_TEST", "1"}, {"VELTRA_OPENCL_TEST", "GPU"}}, false},
      {{{"VELTRA_OPENCL_MEGA_KERNEL_TEST", "1"}, {"OCL_ICD_VENDORS", dir.path()}}, false},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &variable : c.env) label += variable.first + "=" + variable.second + " ";
    const Listing listing = ListUnder(c.env);
    EXPECT_EQ(lumo_test::Contains(listing.help, "OPENCL_0"), c.listed) << label << listing.help;
    EXPECT_FALSE(lumo_test::Contains(listing.help, "OPENCL_1")) << label << listing.help;
    EXPECT_FALSE(lumo_test::Contains(listing.list, "OPENCL")) << label << listing.list;
  }
}

// A kernel copy with a syntax error, for the mega and the split device
// alike: the build log names the file and the line, the run ends with one
// error line and status 1, and writes nothing.
TEST(OpenCLRun, KernelSyntaxErrorEndsTheRunWithTheBuildLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the OpenCL runtime is not instrumented";
#endif
  const lumo_test::TempDir dir;
  lumo_test::CopyDirectory(std::string(LUMO_SOURCE_DIR) + "/kernel", dir.Path("kernel"));
  const std::string header = dir.Path("kernel/kernel_math.h");
  std::string text = lumo_test::ReadFile(header);
  size_t third_line_end = 0;
  for (int line = 0; line < 3; ++line) third_line_end = text.find('\n', third_line_end) + 1;
  text.insert(third_line_end, "this is not C;\n");
  {
    std::ofstream out(header, std::ios::binary | std::ios::trunc);
    out << text;
  }
  for (const char *kernel : {"MEGA", "SPLIT"}) {
    SCOPED_TRACE(kernel);
    const std::string chosen = std::string("VELTRA_OPENCL_") + kernel + "_KERNEL_TEST";
    const std::string other = std::string("-VELTRA_OPENCL_") +
                              (std::string(kernel) == "MEGA" ? "SPLIT" : "MEGA") + "_KERNEL_TEST";
    lumo_test::ProgramOptions options;
    options.env = {{chosen, "1"},
                   {other, ""},
                   {"-VELTRA_OPENCL_TEST", ""},
                   {"VELTRA_KERNEL_PATH", dir.Path("kernel")},
                   {"XDG_CACHE_HOME", dir.Path("xdg")},
                   {"POCL_CACHE_DIR", dir.Path("pocl")}};
    const std::string image = dir.Path("out.png");
    const lumo_test::ProgramRun run = lumo_test::RunLumobake(
        {"--device", "OPENCL_0", "--samples", "1", "--width", "8", "--height", "8",
         "--image-path", image, lumo_test::ExampleRoom()},
        options);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(lumo_test::Contains(run.err, "OpenCL kernel build output:")) << run.err;
    EXPECT_TRUE(lumo_test::Contains(run.err, header + ":4:")) << run.err;
    EXPECT_EQ(lumo_test::CountOf(run.out + run.err, "[Error]"), 1) << run.out << run.err;
    EXPECT_TRUE(lumo_test::Contains(run.out + run.err, "[Error] OpenCL build failed"))
        << run.out << run.err;
    EXPECT_FALSE(lumo_test::Contains(lumo_test::ReadFile(image), "PNG"));
    EXPECT_TRUE(lumo_test::ListDir(dir.Path("xdg")).empty());
  }
}

}  // namespace

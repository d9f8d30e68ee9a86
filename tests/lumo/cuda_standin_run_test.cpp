// Bakes and renders through the CUDA device, with the stand-in driver
// running the CPU kernel in the GPU's place: everything between the session
// and the kernel (device memory, the constant block, bindless images, tasks,
// chunked launches) must give the CPU device's bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/program.h"
#include "common/sanitizer.h"
#include "lumo/image.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using lumo_test::ProgramRun;
using vlt::float4;

// The program linked into a directory of its own (a build with shipped
// kernels has its own "lib"), with the stand-in's module image as the sm_75
// kernel in "lib" beside it when asked.
std::string LinkedProgram(const std::string &dir, bool kernels) {
  fs::create_directories(dir);
  std::error_code error;
  fs::create_hard_link(std::string(LUMO_BINARY_DIR) + "/lumobake", dir + "/lumobake", error);
  if (error) fs::copy_file(std::string(LUMO_BINARY_DIR) + "/lumobake", dir + "/lumobake");
  if (kernels) {
    fs::create_directories(dir + "/lib");
    fs::copy_file(CUDA_STANDIN_MODULE, dir + "/lib/kernel_sm_75.cubin");
  }
  return dir + "/lumobake";
}

std::string ProgramWithKernels(const std::string &dir) { return LinkedProgram(dir, true); }

lumo_test::ProgramOptions Standin(const std::string &program, const std::string &log) {
  lumo_test::ProgramOptions options;
  options.program = program;
  options.env = {{"LD_LIBRARY_PATH", std::string(CUDA_STANDIN_DIR) + "/complete"},
                 {"VELTRA_CUDA_STANDIN", "1"},
                 {"VELTRA_CUDA_STANDIN_LAUNCH", "run"},
                 {"VELTRA_CUDA_STANDIN_LOG", log}};
  return options;
}

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CudaStandinRun, ListsTheDevice) {
  const lumo_test::TempDir dir;
  const std::string program = ProgramWithKernels(dir.Path("prog"));
  const ProgramRun listed =
      lumo_test::RunLumobake({"--list-devices"}, Standin(program, dir.Path("log")));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nCUDA_0: cuda    : Stand-in GPU\n"), std::string::npos)
      << listed.out;
  // Without "lib" beside the program the type is not offered.
  const ProgramRun plain =
      lumo_test::RunLumobake({"--list-devices"},
                             Standin(LinkedProgram(dir.Path("bare"), false), dir.Path("log")));
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("CUDA_"), std::string::npos) << plain.out;
}

// A GPU with no kernel for its architecture beside the program: one error
// line from the bake, exit status 1 and no lightmap.
TEST(CudaStandinRun, NoKernelForTheDeviceIsAnError) {
  const lumo_test::TempDir dir;
  const std::string room = dir.Path("room"), out = dir.Path("out");
  fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
  fs::create_directories(out);
  lumo_test::ProgramOptions options = Standin(ProgramWithKernels(dir.Path("prog")), dir.Path("log"));
  options.env.push_back({"VELTRA_CUDA_STANDIN_DEVICES", "Ampere,8.6"});
  const ProgramRun run = lumo_test::RunLumobake(
      {"--bake", "--device", "CUDA_0", "--samples", "2", "--lightmap-dir", out, room}, options);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string line =
      "[Error] CUDA binary kernel for this graphics card compute capability (8.6) not found.\n";
  EXPECT_EQ(Count(run.err, line), 1) << run.err;
  EXPECT_EQ(Count(run.out + run.err, "[Error]"), 1) << run.out << run.err;
  EXPECT_TRUE(lumo_test::ListDir(out).empty());
}

TEST(CudaStandinRun, BakesAndRendersTheCpuBytes) {
  const lumo_test::TempDir dir;
  const std::string program = ProgramWithKernels(dir.Path("prog"));
  const std::string log = dir.Path("log");
  std::vector<std::string> files[2];
  const char *devices[2] = {"CPU", "CUDA_0"};
  for (int k = 0; k < 2; ++k) {
    const std::string room = dir.Path(std::string("room_") + devices[k]);
    const std::string out = dir.Path(std::string("out_") + devices[k]);
    fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", room, fs::copy_options::recursive);
    fs::create_directories(out);
    const ProgramRun bake = lumo_test::RunLumobake(
        {"--bake", "--device", devices[k], "--dump-raw-lightmap", "--samples",
         std::to_string(lumo_test::SanitizerReduced(8, 2)),
         "--lightmap-dir", out, room},
        Standin(program, log));
    ASSERT_EQ(bake.exit_code, 0) << bake.out << bake.err;
    const ProgramRun render = lumo_test::RunLumobake(
        {"--device", devices[k], "--samples", "2", "--width", "64", "--height", "48",
         "--image-path", out + "/image.png", room},
        Standin(program, log));
    ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
    for (const std::string &name : lumo_test::ListDir(out)) files[k].push_back(out + "/" + name);
  }
  // The CUDA runs went through the driver: bake chunks, tiles, film.
  const std::string records = lumo_test::ReadFile(log);
  EXPECT_GT(Count(records, "launch kernel_cuda_bake "), 0) << records;
  EXPECT_GT(Count(records, "launch kernel_cuda_path_trace "), 0) << records;
  EXPECT_GT(Count(records, "launch kernel_cuda_convert_to_byte "), 0) << records;
  EXPECT_GT(Count(records, "texobject 1 "), 0) << records;

  ASSERT_GE(files[0].size(), 4u);
  ASSERT_EQ(files[1].size(), files[0].size());
  for (size_t i = 0; i < files[0].size(); ++i) {
    const std::string &a = files[0][i], &b = files[1][i];
    if (fs::path(a).extension() == ".exr") {
      // The header carries the time of writing: compare the pixels.
      auto x = ReadImage<float4>(a), y = ReadImage<float4>(b);
      ASSERT_TRUE(x && y) << a;
      ASSERT_EQ(x->size(), y->size()) << a;
      EXPECT_EQ(std::memcmp(x->pixels(), y->pixels(), x->size() * sizeof(float4)), 0) << b;
    }
    else {
      EXPECT_TRUE(lumo_test::ReadFile(a) == lumo_test::ReadFile(b)) << b;
    }
  }
}

}  // namespace
}  // namespace lumo

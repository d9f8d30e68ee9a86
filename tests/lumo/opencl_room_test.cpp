// The example room baked and rendered by the program on the OpenCL device
// (PoCL's CPU device), against the CPU device, and the device's kernel cache
// across runs. Compiling the kernel for real costs minutes, so CTest runs
// OpenCLRoom.ColdRunCompilesAndCaches once per kernel kind as the setup of a
// fixture, in directories of its own under the build tree (our cache and
// PoCL's), and the other tests reuse what it compiled (a render on the
// split kind needs programs of its own): see tests/CMakeLists.txt. Each
// test works on copies of its own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/program.h"
#include "lumo/image.h"
#include "lumo/lightmap_files.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using lumo_test::Contains;
using lumo_test::CountOf;
using lumo_test::ProgramOptions;
using lumo_test::ProgramRun;
using vlt::float4;

// One row per kernel kind of the OpenCL device: the switch that offers PoCL
// with that kind, the programs a cold run compiles, one cache file each,
// and whether a render of the room runs the bake's programs. The split
// kind builds its programs for the scene's features, and a bake's shaders
// need more than a render's (the texel's own white surface).
struct Kernels {
  const char *name;
  const char *variable;
  std::vector<std::string> programs;
  bool render_runs_bake_programs;
};

const Kernels kKernels[] = {
    {"mega", "VELTRA_OPENCL_MEGA_KERNEL_TEST", {"base_kernel", "mega_kernel"}, true},
    {"split",
     "VELTRA_OPENCL_SPLIT_KERNEL_TEST",
     {"base_kernel", "data_init", "scene_intersect", "lamp_emission", "queue_enqueue",
      "background_buffer_update", "shader_eval", "holdout_emission_blurring_pathtermination_ao",
      "direct_lighting", "shadow_blocked", "next_iteration_setup", "sum_all_radiance"},
     false},
};

const int kSamples = 16;

std::string CompileLine(const std::string &program) {
  return "Compiling " + program + " OpenCL kernel ...";
}

class OpenCLRoom : public testing::TestWithParam<Kernels> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not instrumented";
#endif
  }

  // The fixture's directories: the caches the setup filled, its room and
  // the lightmaps of its cold run.
  std::string Root() const {
    return std::string(LUMO_BINARY_DIR) + "/tests/opencl_room/" + GetParam().name;
  }
  std::string Xdg() const { return Root() + "/xdg"; }
  std::string Pocl() const { return Root() + "/pocl"; }
  std::string ColdLightmaps() const { return Root() + "/cold"; }
  static std::string CacheDir(const std::string &xdg) { return xdg + "/veltra/cache"; }

  // The cache files under an XDG_CACHE_HOME, sorted.
  static std::vector<std::string> CacheFiles(const std::string &xdg) {
    std::vector<std::string> files;
    for (const std::string &name : lumo_test::ListDir(CacheDir(xdg)))
      if (fs::path(name).extension() == ".clbin") files.push_back(name);
    return files;
  }

  // The setup's caches must be there: the tests after it are run by CTest
  // with the fixture, or by hand after it.
  void RequireFixture() const {
    ASSERT_EQ(CacheFiles(Xdg()).size(), GetParam().programs.size())
        << "no compiled kernels in " << Xdg()
        << ": run OpenCLRoom.ColdRunCompilesAndCaches first (CTest does)";
  }

  // The device's environment, with the given caches; PoCL is offered with
  // this row's kernel kind only.
  ProgramOptions Options(const std::string &xdg, const std::string &pocl) const {
    ProgramOptions options;
    for (const Kernels &k : kKernels) options.env.push_back({std::string("-") + k.variable, ""});
    options.env.push_back({GetParam().variable, "1"});
    options.env.push_back({"-VELTRA_OPENCL_TEST", ""});
    options.env.push_back({"-VELTRA_KERNEL_PATH", ""});
    options.env.push_back({"XDG_CACHE_HOME", xdg});
    options.env.push_back({"POCL_CACHE_DIR", pocl});
    return options;
  }

  // A fresh copy of the example room in dir/room, and an empty dir/out.
  static std::string Room(const std::string &dir) {
    fs::remove_all(dir);
    lumo_test::CopyDirectory(lumo_test::ExampleRoom(), dir + "/room");
    fs::create_directories(dir + "/out");
    return dir + "/room";
  }

  // Bakes dir's room into dir/out, on the device.
  static ProgramRun Bake(const std::string &dir, const std::string &device,
                         const ProgramOptions &options, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--bake", "--device", device, "--samples",
                                     std::to_string(kSamples), "--dump-raw-lightmap",
                                     "--lightmap-dir", dir + "/out"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Room(dir));
    return lumo_test::RunLumobake(args, options);
  }

  // The number of lines that start a compile, over every program.
  int Compiles(const ProgramRun &run) const {
    return CountOf(run.out + run.err, "Compiling ");
  }
};

template <typename T = float4>
std::unique_ptr<Image<T>> Read(const std::string &path) {
  auto image = ReadImage<T>(path);
  EXPECT_TRUE(image) << path;
  return image;
}

const float *Colour(const float4 &pixel) { return &pixel.x; }
const float *Colour(const RgbPixel &pixel) { return &pixel.r; }

bool RelativelyClose(float a, float b, float tolerance) {
  return std::fabs(a - b) <= tolerance * std::max(std::fabs(a), std::fabs(b));
}

// The share of pixels whose colour channels all lie within `tolerance`
// relative of the reference.
template <typename T>
double ShareWithin(const Image<T> &image, const Image<T> &reference, float tolerance) {
  size_t close = 0;
  const size_t n = size_t(image.width()) * image.height();
  for (size_t i = 0; i < n; ++i) {
    const float *a = Colour(image.pixels()[i]), *b = Colour(reference.pixels()[i]);
    if (RelativelyClose(a[0], b[0], tolerance) && RelativelyClose(a[1], b[1], tolerance) &&
        RelativelyClose(a[2], b[2], tolerance))
      ++close;
  }
  return double(close) / double(n);
}

bool SamePixels(const Image<float4> &a, const Image<float4> &b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::memcmp(a.pixels(), b.pixels(), a.size() * sizeof(float4)) == 0;
}

// Fresh caches: the run compiles every program once, says so, and leaves
// one cache file per program; its lightmap is the reference of the cache
// tests. This is the setup of the CTest fixture.
TEST_P(OpenCLRoom, ColdRunCompilesAndCaches) {
  fs::remove_all(Root());
  fs::create_directories(Root());
  const ProgramRun run = Bake(Root() + "/bake", "OPENCL_0", Options(Xdg(), Pocl()));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const std::string &program : GetParam().programs)
    EXPECT_EQ(CountOf(run.out, CompileLine(program)), 1) << program << "\n" << run.out;
  EXPECT_EQ(Compiles(run), int(GetParam().programs.size())) << run.out << run.err;
  EXPECT_EQ(CacheFiles(Xdg()).size(), GetParam().programs.size())
      << testing::PrintToString(lumo_test::ListDir(CacheDir(Xdg())));
  fs::rename(Root() + "/bake/out", ColdLightmaps());
}

// With both caches warm nothing is compiled, and the bake agrees with the
// CPU device's of the same samples: almost every texel closely, and every
// texel within three standard deviations of the CPU's estimate.
TEST_P(OpenCLRoom, WarmBakeCompilesNothingAndMatchesTheCpu) {
  ASSERT_NO_FATAL_FAILURE(RequireFixture());
  const lumo_test::TempDir dir;
  const std::vector<std::string> files = CacheFiles(Xdg());
  const ProgramRun run = Bake(dir.Path("opencl"), "OPENCL_0", Options(Xdg(), Pocl()));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(Compiles(run), 0) << run.out << run.err;
  EXPECT_EQ(CacheFiles(Xdg()), files);
  const ProgramRun cpu = Bake(dir.Path("cpu"), "CPU", {}, {"--threads", "2"});
  ASSERT_EQ(cpu.exit_code, 0) << cpu.out << cpu.err;

  const auto lightmap = Read(RawLightmapPath(dir.Path("opencl/out"), 0));
  const auto reference = Read(RawLightmapPath(dir.Path("cpu/out"), 0));
  const auto variance = Read(RawLightmapVariancePath(dir.Path("cpu/out"), 0));
  ASSERT_TRUE(lightmap && reference && variance);
  ASSERT_EQ(lightmap->size(), reference->size());
  ASSERT_EQ(variance->size(), reference->size());
  EXPECT_GE(ShareWithin(*lightmap, *reference, 1e-3f), 0.99);
  int outside = 0;
  for (size_t i = 0; i < reference->size(); ++i) {
    const float *a = &lightmap->pixels()[i].x, *b = &reference->pixels()[i].x;
    const float *v = &variance->pixels()[i].x;
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(a[c] - b[c]) > 3.0f * std::sqrt(std::max(v[c], 0.0f)) + 1e-5f) {
        if (++outside <= 5)
          ADD_FAILURE() << "texel " << i << " channel " << c << ": " << a[c] << " against "
                        << b[c] << ", variance " << v[c];
      }
    }
  }
  EXPECT_EQ(outside, 0);
}

// A small render in floating point agrees with the CPU device's. It runs
// the setup's programs, or compiles its own once each, into caches of its
// own so that the setup's stay as they were.
TEST_P(OpenCLRoom, RenderMatchesTheCpu) {
  ASSERT_NO_FATAL_FAILURE(RequireFixture());
  const lumo_test::TempDir dir;
  const std::string room = Room(dir.Path("scene"));
  const bool shared = GetParam().render_runs_bake_programs;
  const ProgramOptions options =
      shared ? Options(Xdg(), Pocl()) : Options(dir.Path("xdg"), dir.Path("pocl"));
  const char *devices[] = {"OPENCL_0", "CPU"};
  for (const char *device : devices) {
    const ProgramRun run = lumo_test::RunLumobake(
        {"--device", device, "--samples", std::to_string(kSamples), "--width", "64", "--height",
         "48", "--camera-y", "-2.5", "--camera-z", "1.2", "--image-path",
         dir.Path(std::string(device) + ".exr"), room},
        options);
    ASSERT_EQ(run.exit_code, 0) << device << "\n" << run.out << run.err;
    const bool compiles = !shared && std::string(device) == "OPENCL_0";
    for (const std::string &program : GetParam().programs)
      EXPECT_EQ(CountOf(run.out, CompileLine(program)), compiles ? 1 : 0) << program;
    EXPECT_EQ(Compiles(run), compiles ? int(GetParam().programs.size()) : 0)
        << run.out << run.err;
  }
  // The program writes the colour as three half floats.
  const auto image = Read<RgbPixel>(dir.Path("OPENCL_0.exr"));
  const auto reference = Read<RgbPixel>(dir.Path("CPU.exr"));
  ASSERT_TRUE(image && reference);
  ASSERT_EQ(image->width(), 64);
  ASSERT_EQ(image->height(), 48);
  ASSERT_EQ(reference->size(), image->size());
  EXPECT_GE(ShareWithin(*image, *reference, 1e-3f), 0.99);
}

// A damaged cache file is one warning and that program compiled again, the
// run otherwise as with a sound cache: the same lightmap, status 0.
TEST_P(OpenCLRoom, DamagedCacheFileIsRebuilt) {
  ASSERT_NO_FATAL_FAILURE(RequireFixture());
  const auto cold = Read(RawLightmapPath(ColdLightmaps(), 0));
  ASSERT_TRUE(cold);
  const struct {
    const char *damage;
    size_t file;  // index in the sorted cache files
  } cases[] = {{"truncated", 0}, {"flipped", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.damage);
    const lumo_test::TempDir dir;
    const std::string xdg = dir.Path("xdg");
    lumo_test::CopyDirectory(Xdg(), xdg);
    const std::string file = CacheDir(xdg) + "/" + CacheFiles(xdg)[c.file];
    std::string bytes = lumo_test::ReadFile(file);
    ASSERT_GT(bytes.size(), 4096u);
    if (std::string(c.damage) == "truncated")
      bytes.resize(bytes.size() / 2);
    else
      for (size_t i = 0; i < 64; ++i) bytes[bytes.size() / 2 + i] ^= char(0x5a);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    const ProgramRun run = Bake(dir.Path("bake"), "OPENCL_0", Options(xdg, Pocl()));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(CountOf(run.out + run.err, "Warning: "), 1) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "Warning: OpenCL kernel cache file " + file)) << run.err;
    EXPECT_EQ(Compiles(run), 1) << run.out << run.err;
    const auto lightmap = Read(RawLightmapPath(dir.Path("bake/out"), 0));
    ASSERT_TRUE(lightmap);
    EXPECT_TRUE(SamePixels(*lightmap, *cold));
  }
}

// A kernel copy with one comment changed: the cache files of the original
// sources do not serve it; the run looks for files of new names and starts
// compiling. It is stopped there, since the compile itself is the setup's.
TEST_P(OpenCLRoom, EditedKernelGetsNewCacheNames) {
  ASSERT_NO_FATAL_FAILURE(RequireFixture());
  const lumo_test::TempDir dir;
  // The kernel sources beside the program, whose hash named the setup's
  // files; the directory is also the kernel library's build directory.
  const std::string kernel = dir.Path("kernel"), built = std::string(LUMO_BINARY_DIR) + "/kernel";
  for (auto it = fs::recursive_directory_iterator(built); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && it->path().filename() == "CMakeFiles") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".h" || ext == ".cl" || ext == ".cu")) {
      const fs::path to = kernel / it->path().lexically_relative(built);
      fs::create_directories(to.parent_path());
      fs::copy_file(it->path(), to);
    }
  }
  const std::string header = kernel + "/kernel_math.h";
  std::string text = lumo_test::ReadFile(header);
  const size_t comment = text.find("/*");
  ASSERT_NE(comment, std::string::npos);
  text.insert(comment + 2, " Edited.");
  std::ofstream(header, std::ios::binary | std::ios::trunc) << text;
  const std::string xdg = dir.Path("xdg");
  lumo_test::CopyDirectory(Xdg(), xdg);
  const std::vector<std::string> old_files = CacheFiles(xdg);

  ProgramOptions options = Options(xdg, dir.Path("pocl"));
  options.env.push_back({"VELTRA_KERNEL_PATH", kernel});
  options.signal = SIGKILL;
  options.signal_after_output = CompileLine(GetParam().programs[0]);
  const ProgramRun run =
      Bake(dir.Path("bake"), "OPENCL_0", options, {"--debug", "--verbose", "2"});
  EXPECT_EQ(run.signal, SIGKILL) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, CompileLine(GetParam().programs[0]))) << run.out;
  const std::string looked_for = "Kernel file " + CacheDir(xdg) + "/";
  const size_t at = run.err.find(looked_for);
  ASSERT_NE(at, std::string::npos) << run.err;
  const size_t start = at + looked_for.size();
  const std::string name = run.err.substr(start, run.err.find(' ', start) - start);
  EXPECT_EQ(fs::path(name).extension(), ".clbin") << name;
  EXPECT_EQ(std::count(old_files.begin(), old_files.end(), name), 0) << name;
  // The kernel hash, the name's last part, is what changed.
  const std::string hash = name.substr(name.rfind('_') + 1);
  for (const std::string &old : old_files) EXPECT_FALSE(Contains(old, hash)) << old;
  EXPECT_EQ(CacheFiles(xdg), old_files);
}

INSTANTIATE_TEST_SUITE_P(Kernels, OpenCLRoom, testing::ValuesIn(kKernels),
                         [](const testing::TestParamInfo<Kernels> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lumo

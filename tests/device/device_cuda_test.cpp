// The CUDA device over the stand-in driver: discovery, the device list and
// report, construction errors, memory, bindless textures and the launches
// it records. Each case runs as a child process, since the driver loads
// once per process and only through LD_LIBRARY_PATH.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/program.h"
#include "device/cuda_child.h"
#include "device/device.h"
#include "device/device_cuda.h"
#include "device/device_intern.h"
#include "util/path.h"

namespace {

using namespace vlt;

// RTLD_NOLOAD yields a handle only if the driver is already in the process, so asking for the
// records never loads it. The result is empty when the driver is not loaded or does not export the
// record function.
std::string Records() {
  void *lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return "";
  auto records = reinterpret_cast<const char *(*)()>(dlsym(lib, "veltra_standin_records"));
  return records ? records() : "";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The child's resource directory: "lib" with the stand-in's module image as
// the sm_75 kernel, unless the parent asked for none.
void InitResources() {
  // The parent's Run() sets this variable. A failed assertion leaves this function only, not the
  // test that called it.
  const char *res = std::getenv("VELTRA_TEST_CUDA_RES");
  ASSERT_NE(res, nullptr);
  // The user directory lies inside the resource directory, so whatever a child writes there stays
  // in the parent's temporary tree.
  path_init(res, std::string(res) + "/user");
}

// Takes the first CUDA entry in list order, which need not be device 0, since a display device is
// listed last. Without any CUDA device the default info comes back, so callers check its fields
// before relying on it.
DeviceInfo CudaDeviceInfo() {
  for (const DeviceInfo &info : Device::available_devices())
    if (info.type == DEVICE_CUDA) return info;
  return DeviceInfo();
}

// The dynamic loader takes the search path from the environment at process start. It therefore has
// to be handed to the child and cannot be set from inside a running test.
std::string StandinEnv() { return std::string("LD_LIBRARY_PATH=") + CUDA_STANDIN_DIR + "/complete"; }

// Fixture for the outer half of each pair: it prepares the resource directory, runs the child test
// of the matching name and checks the text that child printed.
class CudaDeviceParent : public testing::Test {
 protected:
  void SetUp() override {
    // Inside a child the parent tests must do nothing, or they would start further children.
    if (lumo_test::IsCudaChild()) GTEST_SKIP();
    res_ = tmp_.Path("res");
    ASSERT_EQ(mkdir(res_.c_str(), 0755), 0);
  }
  void ShipKernel(const std::string &arch = "75") {
    ASSERT_EQ(mkdir((res_ + "/lib").c_str(), 0755), 0);
    std::ifstream in(CUDA_STANDIN_MODULE, std::ios::binary);
    std::ofstream(res_ + "/lib/kernel_sm_" + arch + ".cubin", std::ios::binary) << in.rdbuf();
  }
  // env is taken by value, so adding the resource directory leaves the caller's table row
  // unchanged.
  std::string Run(const std::string &child, std::vector<std::string> env) {
    env.push_back("VELTRA_TEST_CUDA_RES=" + res_);
    return lumo_test::RunCudaChild(child, env, true);
  }

  lumo_test::TempDir tmp_;
  std::string res_;
};

// Child: the device list as "id|description|display|bindless" lines, then
// the report.
TEST(CudaDeviceChild, List) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP();
  InitResources();
  for (const DeviceInfo &info : Device::available_devices()) {
    std::printf("%s|%s|%d|%d\n", info.id.c_str(), info.description.c_str(),
                int(info.display_device), int(info.has_bindless_textures));
  }
  // Flushing puts the list out before the driver is initialised for the report, so text written by
  // another route cannot land in front of it.
  std::fflush(stdout);
  // The report depends on the driver being loaded, not on a usable device: the rows where cuInit
  // fails still expect a "report:" section with the reason in it.
  if (device_cuda_init()) std::printf("report:\n%s", device_cuda_capabilities().c_str());
}

TEST_F(CudaDeviceParent, List) {
  ShipKernel();
  const struct {
    const char *name;
    std::vector<std::string> env;
    bool lib;
    // These are substrings of the child's whole output. A string with several lines also fixes
    // their order: with Screen, Old, Fermi and Turing as devices 0 to 3, the expected list runs 2,
    // 3, 0. Ids keep the driver's numbering, so leaving out device 1 makes a gap. Old is still
    // expected in the report, which covers devices that the list omits.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"no lib, no type", {StandinEnv(), "VELTRA_CUDA_STANDIN=1"}, false, {}, {"CUDA_"}},
      {"no stand-in answers", {StandinEnv()}, true, {"CPU|"}, {"CUDA_"}},
      {"no driver at all", {"LD_LIBRARY_PATH=/nonexistent"}, true, {"CPU|"}, {"CUDA_"}},
      {"driver too old",
       {StandinEnv(), "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_VERSION=3999"}, true, {},
       {"CUDA_"}},
      {"oldest driver",
       {StandinEnv(), "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_VERSION=4000"}, true,
       {"CUDA_0|Stand-in GPU|0|1\n"}, {}},
      {"display last, 1.3 unlisted, 2.1 without bindless",
       {StandinEnv(), "VELTRA_CUDA_STANDIN=1",
        "VELTRA_CUDA_STANDIN_DEVICES=Screen,7.5,display;Old,1.3;Fermi,2.1;Turing,7.5"},
       true,
       {"CUDA_2|Fermi|0|0\nCUDA_3|Turing|0|1\nCUDA_0|Screen (Display)|1|1\n", "\tOld\n"},
       {"CUDA_1"}},
      {"no device", {StandinEnv(), "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_INIT=100"},
       true, {"report:\nNo CUDA device found\n"}, {"CUDA cuInit", "CUDA_"}},
      {"driver not initialised",
       {StandinEnv(), "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_INIT=3"}, true,
       {"CUDA cuInit: Driver not initialized\n",
        "report:\nError initializing CUDA: Driver not initialized"},
       {"CUDA_"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Renaming hides the shipped kernel for one run. It is moved back before the checks so that
    // the next row finds it again.
    if (!c.lib) rename((res_ + "/lib").c_str(), (res_ + "/shipped").c_str());
    const std::string out = Run("CudaDeviceChild.List", c.env);
    if (!c.lib) rename((res_ + "/shipped").c_str(), (res_ + "/lib").c_str());
    for (const std::string &want : c.present) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    for (const std::string &not_want : c.absent) EXPECT_EQ(out.find(not_want), std::string::npos) << not_want << "\n" << out;
  }
}

TEST_F(CudaDeviceParent, ReportLines) {
  ShipKernel();
  const std::string out = Run("CudaDeviceChild.List", {StandinEnv(), "VELTRA_CUDA_STANDIN=1"});
  const size_t at = out.find("report:\n");
  ASSERT_NE(at, std::string::npos) << out;
  // 8 is the length of "report:" with its newline.
  std::string report = out.substr(at + 8);
  // The child's test runner prints its own result line after the report, and the text is cut there
  // so that the line counts below cover the report alone.
  report = report.substr(0, report.find("[       OK ]"));
  // One tab, 12 characters of name and a newline make 14.
  EXPECT_EQ(report.substr(0, 14), "\tStand-in GPU\n");
  // One line for the name, 87 for attributes and one blank line at the end: 89 newlines.
  EXPECT_EQ(Count(report, "\n"), 1 + 87 + 1) << report;
  EXPECT_EQ(Count(report, "\t\tCU_DEVICE_ATTRIBUTE_"), 87);
  // One attribute is matched in full, which fixes the tabs between name and value as well.
  EXPECT_NE(report.find("\t\tCU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK\t\t\t1008\n"),
            std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
}

// Child: a device whose construction fails, then one more failure.
TEST(CudaDeviceChild, ConstructionFails) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP();
  InitResources();
  ASSERT_TRUE(device_cuda_init());
  DeviceInfo info = CudaDeviceInfo();
  ASSERT_EQ(info.id, "CUDA_0");
  // Discovery has already succeeded by now. Setting the variable only here moves the failure into
  // the constructor's own cuInit call.
  setenv("VELTRA_CUDA_STANDIN_INIT", "3", 1);
  Stats stats;
  // A failed construction does not throw. The object stays usable and carries its error, which is
  // what the following calls rely on.
  CUDADevice device(info, stats, true);
  std::fprintf(stderr, "error text: %s\n", device.error_message().c_str());
  DeviceRequestedFeatures features;
  std::fprintf(stderr, "load: %d\n", int(device.load_kernels(features)));
  // A later error is printed but does not replace the stored text, so the next line prints the
  // first error again.
  device.report_error("second");
  std::fprintf(stderr, "error text: %s\n", device.error_message().c_str());
}

TEST_F(CudaDeviceParent, ConstructionFails) {
  ShipKernel();
  const std::string out =
      Run("CudaDeviceChild.ConstructionFails", {StandinEnv(), "VELTRA_CUDA_STANDIN=1"});
  const std::string first = "CUDA error at cuInit(0): Driver not initialized";
  EXPECT_NE(out.find(first + "\n\nRefer to the Veltra GPU rendering documentation"),
            std::string::npos)
      << out;
  // The pointer to the documentation follows the first error and is not repeated for the second.
  EXPECT_EQ(Count(out, "Refer to the Veltra GPU rendering documentation"), 1) << out;
  // Two hits, one from before and one from after the second error, show that the first message is
  // the one kept.
  EXPECT_EQ(Count(out, "error text: " + first + "\n"), 2) << out;
  // The two lines being adjacent shows that load_kernels returned false without printing an error
  // of its own.
  EXPECT_NE(out.find("load: 0\nsecond\n"), std::string::npos) << out;
  // No context was made, so none is destroyed.
  EXPECT_EQ(out.find("cuCtxDestroy"), std::string::npos) << out;
}

// Child: one device through memory, textures and launches, in record mode.
TEST(CudaDeviceChild, Device) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP();
  InitResources();
  ASSERT_TRUE(device_cuda_init());
  DeviceInfo info = CudaDeviceInfo();
  ASSERT_EQ(info.id, "CUDA_0");
  // Shared by both devices below and declared before them, because it has to outlive every device
  // that counts into it.
  Stats stats;
  {
    // No OpenGL context to share: a plain one, and the device works in the
    // background from then on.
    CUDADevice shared(info, stats, false);
    EXPECT_TRUE(shared.is_background());
    EXPECT_EQ(shared.error_message(), "");
  }
  // The test owns the device that create() returns. Holding it in a smart pointer lets it be
  // destroyed in the middle of the test, before the final memory count.
  std::unique_ptr<Device> made(Device::create(info, stats, true));
  // The cast to a reference throws if create() made another kind of device. The bindless table is
  // read through the concrete type.
  CUDADevice &device = dynamic_cast<CUDADevice &>(*made);
  DeviceRequestedFeatures features;
  ASSERT_TRUE(device.load_kernels(features)) << device.error_message();

  // Plain memory round trip, zeroing and the statistics.
  device_vector<float> buffer;
  float *host = buffer.resize(64);
  for (int i = 0; i < 64; ++i) host[i] = float(i);
  device.mem_alloc(buffer, MEM_READ_WRITE);
  device.mem_copy_to(buffer);
  // 64 floats of 4 bytes each.
  EXPECT_EQ(stats.mem_used.load(), 256u);
  // Clearing the host side first means that any value found there afterwards must have come from
  // the device.
  std::memset(host, 0, 256);
  // Row 2 of width 8 starts at element 16, and 3 rows hold 24 elements, so exactly 16 to 39 come
  // back. The four checks below sit on both sides of each edge.
  device.mem_copy_from(buffer, 2, 8, 3, 4);
  EXPECT_EQ(host[15], 0.0f);
  EXPECT_EQ(host[16], 16.0f);
  EXPECT_EQ(host[39], 39.0f);
  EXPECT_EQ(host[40], 0.0f);
  device.mem_zero(buffer);
  // Planted after the zeroing, so the 0 read back at this element can only come from the copy that
  // follows.
  host[20] = 5.0f;
  device.mem_copy_from(buffer, 0, 64, 1, 4);
  EXPECT_EQ(host[20], 0.0f);

  // The constant block fits its global; one byte more is refused.
  std::vector<char> data(1409, 1);
  device.const_copy_to("__data", data.data(), 1408);
  EXPECT_EQ(device.error_message(), "");

  // Images get texture objects in the table, by image id, zero elsewhere.
  device_vector<float4> image;
  image.resize(4, 2);
  // The number at the end of the name selects the table entry. The last two arguments choose
  // interpolation and extension, and the parent checks their effect in the texture object's
  // record.
  device.tex_alloc("__tex_image_float4_1000", image, 1, 2);
  EXPECT_EQ(device.bindless_entries(), 1128u);
  const unsigned object = device.bindless_entry(1000);
  EXPECT_NE(object, 0u);
  int nonzero = 0;
  for (size_t i = 0; i < 1128; ++i) nonzero += device.bindless_entry(i) != 0;
  EXPECT_EQ(nonzero, 1);
  device_vector<uint> nodes;
  nodes.resize(16);
  device.tex_alloc("__bvh_nodes", nodes, -1, 0);
  EXPECT_EQ(device.error_message(), "");

  // Launches, as the stand-in records them.
  DeviceTask trace(DeviceTask::PATH_TRACE);
  // The first request hands out the tile and the second returns false, which ends the task. The
  // counter lives outside the callback so that the tile can be offered again later.
  int tiles = 0;
  trace.acquire_tile = [&](Device *, RenderTile &tile) {
    if (tiles++ > 0) return false;
    tile.x = 8;
    tile.y = 4;
    tile.w = 100;
    tile.h = 40;
    tile.start_sample = 0;
    tile.num_samples = 2;
    tile.buffer = buffer.device_pointer;
    return true;
  };
  trace.release_tile = [](RenderTile &) {};
  trace.get_cancel = [] { return false; };
  device.task_add(trace);
  // The callbacks capture locals of this test by reference, so the task has to be finished before
  // those are read or changed.
  device.task_wait();

  // 150000 points in three launches; none, but progress, for no points.
  const struct {
    int w, samples;
  } shaders[] = {{150000, 1}, {0, 3}};
  int progress = 0;
  for (const auto &s : shaders) {
    DeviceTask bake(DeviceTask::SHADER);
    bake.shader_eval_type = 9;
    bake.shader_w = s.w;
    bake.num_samples = s.samples;
    bake.get_cancel = [] { return false; };
    progress = 0;
    bake.update_progress_sample = [&] { ++progress; };
    device.task_add(bake);
    device.task_wait();
    // Progress counts samples, not launches: three launches for one sample give 1, and three
    // samples without any points give 3.
    EXPECT_EQ(progress, s.samples);
  }
  // A cancel seen after the first launch ends the task there, progress
  // still reported once.
  DeviceTask canceled(DeviceTask::SHADER);
  canceled.shader_eval_type = 9;
  canceled.shader_w = 150000;
  // Run to the end, this would be 3 samples of 3 launches each. Cancelled, it gives one launch and
  // one progress call.
  canceled.num_samples = 3;
  canceled.get_cancel = [] { return true; };
  progress = 0;
  canceled.update_progress_sample = [&] { ++progress; };
  device.task_add(canceled);
  device.task_wait();
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(device.error_message(), "");

  // After an error nothing launches.
  device.const_copy_to("__data", data.data(), 1409);
  EXPECT_EQ(device.error_message(), "CUDA constant __data holds 1408 bytes, 1409 given.");
  // With the counter back at 0 the tile is available again, so a missing launch is due to the
  // error and not to a lack of work. The parent's total of launches confirms it.
  tiles = 0;
  device.task_add(trace);
  device.task_wait();

  // A freed image leaves no object behind in the table.
  device.tex_free(image);
  EXPECT_EQ(device.bindless_entry(1000), 0u);
  device.tex_free(nodes);
  device.mem_free(buffer);
  // Only the uploaded table is left, and the device takes it along.
  EXPECT_EQ(stats.mem_used.load(), 1128u * 4);
  made.reset();
  EXPECT_EQ(stats.mem_used.load(), 0u);
  // The records belong to the driver library, which stays loaded, so they can still be read after
  // the device is gone.
  std::printf("records:\n%s", Records().c_str());
}

TEST_F(CudaDeviceParent, Device) {
  ShipKernel();
  const std::string out = Run("CudaDeviceChild.Device",
                              {StandinEnv(), "VELTRA_CUDA_STANDIN=1",
                               "VELTRA_CUDA_STANDIN_LAUNCH=record"});
  // If the child stopped before printing its records, the position is npos and substr throws, so
  // the test fails here instead of searching unrelated text.
  const std::string records = out.substr(out.find("records:\n"));
  // Both samples of the one tile, in 32 x 32 blocks.
  EXPECT_EQ(Count(records, "launch kernel_cuda_path_trace grid=4,2,1 block=32,32,1 "), 2)
      << records;
  // The matched arguments begin with the sample number, followed by x, y, width and height of the
  // tile. The next check expects the same tile with sample 1.
  EXPECT_NE(records.find(",0,8,4,100,40,0,0\n"), std::string::npos) << records;
  EXPECT_NE(records.find(",1,8,4,100,40,0,0\n"), std::string::npos) << records;
  // 65536 points fill 64 blocks of 1024. Two such launches come from the full bake and one from
  // the cancelled task.
  EXPECT_EQ(Count(records, "launch kernel_cuda_bake grid=64,1,1 block=1024,1,1 "), 3) << records;
  // The remaining 18928 points need 19 blocks, the last one only partly filled.
  EXPECT_EQ(Count(records, "launch kernel_cuda_bake grid=19,1,1 block=1024,1,1 "), 1) << records;
  // The cancelled task launched its first chunk only.
  EXPECT_EQ(Count(records, ",9,0,0,65536,0,0\n"), 2) << records;
  for (const char *chunk : {",9,0,65536,65536,0,0\n", ",9,0,131072,18928,0,0\n"})
    EXPECT_EQ(Count(records, chunk), 1) << chunk << "\n" << records;
  // Two path trace and four bake launches. This total is what proves that neither the bake without
  // points nor the trace after the error launched anything.
  EXPECT_EQ(Count(records, "launch "), 6) << records;
  // Point filter and clip extension for the image.
  EXPECT_NE(records.find(" filter=0 address=3,3,3 flags=2\n"), std::string::npos) << records;
  // Every call ran inside the context: the stand-in refuses any other.
  EXPECT_EQ(out.find("Invalid context"), std::string::npos) << out;
  EXPECT_NE(out.find("context destroy"), std::string::npos) << out;
}

// Child: a device without bindless textures binds references by name.
TEST(CudaDeviceChild, TextureReferences) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP();
  InitResources();
  ASSERT_TRUE(device_cuda_init());
  DeviceInfo info = CudaDeviceInfo();
  ASSERT_FALSE(info.has_bindless_textures);
  Stats stats;
  {
    // The inner scope destroys the device before the memory count is checked and the records are
    // printed.
    CUDADevice device(info, stats, true);
    DeviceRequestedFeatures features;
    ASSERT_TRUE(device.load_kernels(features)) << device.error_message();
    device_vector<float4> image, volume, unknown;
    image.resize(4, 2);
    // The third dimension turns this into a volume, which binds the reference with "3d_" before
    // the number and not the name passed to tex_alloc.
    volume.resize(2, 2, 2);
    unknown.resize(4, 2);
    device.tex_alloc("__tex_image_float4_005", image, 0, 1);
    device.tex_alloc("__tex_image_float4_007", volume, 1, 0);
    device_vector<uint> nodes;
    nodes.resize(16);
    device.tex_alloc("__prim_type", nodes, -1, 2);
    EXPECT_NE(nodes.device_pointer, 0u);
    device.tex_free(image);
    device.tex_free(volume);
    device.tex_free(nodes);
    // Printed before the failing call, so the parent can tell that the three bindings and their
    // release raised no error.
    std::fprintf(stderr, "error text: %s\n", device.error_message().c_str());
    // A name the module has no reference for allocates nothing.
    device.tex_alloc("__tex_image_float4_009", unknown, 0, 0);
    // The failed call leaves no pointer behind, so nothing has to be freed, and the memory count
    // still returns to 0.
    EXPECT_EQ(unknown.device_pointer, 0u);
    std::fprintf(stderr, "error text: %s\n", device.error_message().c_str());
  }
  EXPECT_EQ(stats.mem_used.load(), 0u);
  std::printf("records:\n%s", Records().c_str());
}

TEST_F(CudaDeviceParent, TextureReferences) {
  ShipKernel("21");
  const std::string out =
      Run("CudaDeviceChild.TextureReferences",
          {StandinEnv(), "VELTRA_CUDA_STANDIN=1", "VELTRA_CUDA_STANDIN_DEVICES=Fermi,2.1"});
  EXPECT_NE(out.find("error text: \n"), std::string::npos) << out;
  const std::string records = out.substr(out.find("records:\n"));
  // Matched as one unbroken block, so the order of driver calls counts as well as their values.
  // Interpolation 0 gives filter 1, while 1 and -1 give filter 0. Extension 0, 1 and 2 give
  // address modes 0, 1 and 3. Only the volume sets a mode for a third axis. The 16 unsigned
  // integers are bound as 64 bytes of linear memory instead of an array.
  const char *want =
      "array w=4 h=2 d=0 format=32 channels=4\n"
      "texref __tex_image_float4_005 array flags=1\n"
      "texref __tex_image_float4_005 filter=1\n"
      "texref __tex_image_float4_005 flags=2\n"
      "texref __tex_image_float4_005 address_mode 0=1\n"
      "texref __tex_image_float4_005 address_mode 1=1\n"
      "texref __tex_image_float4_005 format=32 components=4\n"
      "array3d w=2 h=2 d=2 format=32 channels=4\n"
      "texref __tex_image_float4_3d_007 array flags=1\n"
      "texref __tex_image_float4_3d_007 filter=0\n"
      "texref __tex_image_float4_3d_007 flags=2\n"
      "texref __tex_image_float4_3d_007 address_mode 0=0\n"
      "texref __tex_image_float4_3d_007 address_mode 1=0\n"
      "texref __tex_image_float4_3d_007 address_mode 2=0\n"
      "texref __tex_image_float4_3d_007 format=32 components=4\n"
      "texref __prim_type address bytes=64\n"
      "texref __prim_type filter=0\n"
      "texref __prim_type flags=1\n"
      "texref __prim_type address_mode 0=3\n"
      "texref __prim_type address_mode 1=3\n"
      "texref __prim_type format=3 components=1\n";
  EXPECT_NE(records.find(want), std::string::npos) << records;
  // Such a device must work through references alone, without creating texture objects.
  EXPECT_EQ(Count(records, "texobject"), 0) << records;
  // The message quotes the failing driver call as it is written in the source, so rewording that
  // call changes this expected text.
  EXPECT_NE(out.find("error text: CUDA error: Not found in "
                     "cuModuleGetTexRef(&texref, cuModule, bind_name.c_str())\n"),
            std::string::npos)
      << out;
}

// Child: tiles on a kernel limited to 768 threads per block, cancelled with
// and without the finish-queue flag.
TEST(CudaDeviceChild, CancelledTiles) {
  if (!lumo_test::IsCudaChild()) GTEST_SKIP();
  InitResources();
  ASSERT_TRUE(device_cuda_init());
  Stats stats;
  CUDADevice device(CudaDeviceInfo(), stats, true);
  DeviceRequestedFeatures features;
  ASSERT_TRUE(device.load_kernels(features)) << device.error_message();
  // Both runs use the same device and are cancelled from the start, so the flag alone decides
  // whether the tile's samples are rendered.
  for (bool finish : {true, false}) {
    DeviceTask trace(DeviceTask::PATH_TRACE);
    int tiles = 0, released = 0, progress = 0;
    trace.acquire_tile = [&](Device *, RenderTile &tile) {
      if (tiles++ > 0) return false;
      // Only the size and the sample count matter to this test; position and buffer keep their
      // defaults.
      tile.w = 100;
      tile.h = 40;
      tile.num_samples = 2;
      return true;
    };
    trace.release_tile = [&](RenderTile &) { ++released; };
    trace.get_cancel = [] { return true; };
    trace.update_progress_sample = [&] { ++progress; };
    trace.need_finish_queue = finish;
    device.task_add(trace);
    device.task_wait();
    // An acquired tile is given back in both runs, even when none of its samples were rendered.
    EXPECT_EQ(released, 1);
    // With the flag set, both samples finish in spite of the cancel. Without it, the task stops
    // before the first one.
    EXPECT_EQ(progress, finish ? 2 : 0);
  }
  EXPECT_EQ(device.error_message(), "");
  std::printf("records:\n%s", Records().c_str());
}

TEST_F(CudaDeviceParent, CancelledTiles) {
  ShipKernel();
  const std::string out = Run("CudaDeviceChild.CancelledTiles",
                              {StandinEnv(), "VELTRA_CUDA_STANDIN=1",
                               "VELTRA_CUDA_STANDIN_LAUNCH=record",
                               "VELTRA_CUDA_STANDIN_MAX_THREADS=768"});
  const std::string records = out.substr(out.find("records:\n"));
  // Only the finishing task launched, both samples, in 27 x 27 blocks.
  EXPECT_EQ(Count(records, "launch kernel_cuda_path_trace grid=4,2,1 block=27,27,1 "), 2)
      << records;
  EXPECT_EQ(Count(records, "launch "), 2) << records;
}

}  // namespace

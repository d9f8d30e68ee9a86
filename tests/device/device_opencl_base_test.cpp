/*
 * Covers the OpenCL device from its plain helpers up to whole render tasks. The first tests need
 * no driver: they check launch sizes, the framing of cached binaries and the hash over kernel
 * sources. The others run on PoCL through a fixture, first with a probe device that exposes the
 * base class and then with the mega-kernel device made by the factory. Compiled programs live in a
 * context cache shared by devices of the process and in files on disk, so the order in which
 * devices, cached programs and files are dropped decides which path a test takes. Memory, constant
 * blocks and argument binding are checked before the tasks that depend on them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/program.h"
#include "device/device_intern.h"
#include "device/device_opencl.h"
#include "device/device_opencl_base.h"
#include "device/device_opencl_mega.h"
#include "opencl_pocl.h"
#include "util/debug.h"
#include "util/path.h"

namespace {

using vlt::OpenCLDeviceBase;
using vlt::cl_kernel;
using lumo_test::TempDir;

using opencl_pocl::CountOf;
using opencl_pocl::WriteFile;

TEST(OpenCLLaunch, RoundingTable) {
  // wg limits the product of the block's sides and max1 limits the second side. 256 gives 16 x 16,
  // so 1000 x 600 is rounded up to 1008 x 608. With wg 1024 and max1 16 the block becomes 64 x 16,
  // and 100 x 100 grows to 128 x 112. A height of 1 stays 1 although the block is 16 high, so a
  // one-dimensional launch is not multiplied. Sizes that are already multiples do not change.
  const struct {
    size_t wg, max1, w, h;
    size_t lx, ly, gx, gy;
  } cases[] = {
      {256, 256, 1000, 600, 16, 16, 1008, 608},
      {256, 256, 5000, 1, 16, 16, 5008, 1},
      {1024, 512, 100, 100, 32, 32, 128, 128},
      {1024, 16, 100, 100, 64, 16, 128, 112},
      {1, 1, 33, 7, 1, 1, 33, 7},
      // A failed limit query leaves 0: a 1 x 1 block, no division by it.
      {256, 0, 33, 7, 1, 1, 33, 7},
      // A failed work-group query leaves 0.
      {0, 64, 33, 7, 1, 1, 33, 7},
      {256, 256, 1008, 608, 16, 16, 1008, 608},
  };
  for (const auto &c : cases) {
    size_t lx = 0, ly = 0, global[2] = {0, 0};
    vlt::opencl_launch_block(c.wg, c.max1, &lx, &ly);
    vlt::opencl_launch_global_size(c.wg, c.max1, c.w, c.h, global);
    EXPECT_EQ(lx, c.lx) << c.wg << " " << c.max1;
    EXPECT_EQ(ly, c.ly) << c.wg << " " << c.max1;
    EXPECT_EQ(global[0], c.gx) << c.wg << " " << c.w;
    EXPECT_EQ(global[1], c.gy) << c.wg << " " << c.h;
  }
}

// The driver crashes on damaged binaries, so every damage must be caught
// by our own header.
TEST(OpenCLCacheFile, RefusesEveryDamage) {
  vlt::vector<uint8_t> binary(1000);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = uint8_t(i * 7 + 3);
  const vlt::vector<uint8_t> file = vlt::opencl_cache_file_pack(binary);
  vlt::vector<uint8_t> out;
  std::string reason;
  // The intact file has to pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(vlt::opencl_cache_file_unpack(file, &out, &reason)) << reason;
  EXPECT_EQ(out, binary);

  auto truncated = [&](size_t size) {
    return vlt::vector<uint8_t>(file.begin(), file.begin() + size);
  };
  vlt::vector<uint8_t> flipped = file;
  // The length stays the same, so no size comparison can notice this damage; the content itself
  // has to be checked.
  for (size_t i = 0; i < 64; ++i) flipped[file.size() / 2 + i] ^= 0xFF;
  vlt::vector<uint8_t> header_flipped = file;
  header_flipped[0] ^= 1;
  vlt::vector<uint8_t> longer = file;
  longer.push_back(0);
  // Cuts on both sides of the header, one byte too few and one too many, changed bytes, and a
  // binary with no header at all. The last entry is well formed but carries nothing, and is
  // refused as well, since an empty program is of no use to the driver.
  const struct {
    const char *name;
    vlt::vector<uint8_t> file;
  } damaged[] = {
      {"empty", {}},
      {"16 bytes", truncated(16)},
      {"header only", truncated(48)},
      {"half", truncated(file.size() / 2)},
      {"one byte short", truncated(file.size() - 1)},
      {"one byte more", longer},
      {"64 flipped bytes", flipped},
      {"flipped magic", header_flipped},
      {"the bare binary", binary},
      {"empty payload", vlt::opencl_cache_file_pack({})},
  };
  for (const auto &d : damaged) {
    // Cleared before each call, so a reason left over from the previous case cannot satisfy the
    // check below.
    reason.clear();
    EXPECT_FALSE(vlt::opencl_cache_file_unpack(d.file, &out, &reason)) << d.name;
    EXPECT_FALSE(reason.empty()) << d.name;
  }
}

TEST(OpenCLCacheFile, WritesWholeFilesOnly) {
  TempDir dir;
  // Neither cache nor cache/sub exists yet, so the write has to create the missing directories
  // itself.
  const std::string path = dir.Path("cache/sub/k.clbin");
  vlt::vector<uint8_t> binary(100, 42);
  ASSERT_TRUE(vlt::opencl_cache_file_write(path, binary));
  vlt::vector<uint8_t> file, out;
  ASSERT_TRUE(vlt::path_read_binary(path, file));
  std::string reason;
  EXPECT_TRUE(vlt::opencl_cache_file_unpack(file, &out, &reason)) << reason;
  EXPECT_EQ(out, binary);
  // Where no directory can be made the write fails and leaves nothing.
  WriteFile(dir.Path("plain"), "x");
  EXPECT_FALSE(vlt::opencl_cache_file_write(dir.Path("plain/k.clbin"), binary));
  // One entry means the finished file is alone: no temporary file has been left beside it.
  int entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir.Path("cache/sub"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Only sources name a kernel: the build's objects in the same directory
// must not move the hash on every CPU rebuild.
TEST(OpenCLKernelHash, SourcesOnly) {
  TempDir dir;
  WriteFile(dir.Path("kernels/opencl/kernel.cl"), "#include \"a.h\"\n");
  WriteFile(dir.Path("a.h"), "int a;\n");
  const std::string first = vlt::opencl_kernel_sources_md5(dir.path());
  EXPECT_EQ(first.size(), 32u);
  // Build output of several kinds, among it a .cu file under CMakeFiles that looks like a source
  // by its suffix. None of it may change the hash.
  WriteFile(dir.Path("libkernel.a"), "objects");
  WriteFile(dir.Path("CMakeFiles/x.dir/k.cpp.o"), "objects");
  WriteFile(dir.Path("CMakeFiles/id/CompilerId.cu"), "int b;");
  WriteFile(dir.Path("cmake_install.cmake"), "# install");
  EXPECT_EQ(vlt::opencl_kernel_sources_md5(dir.path()), first);
  WriteFile(dir.Path("a.h"), "int a2;\n");
  const std::string edited = vlt::opencl_kernel_sources_md5(dir.path());
  EXPECT_NE(edited, first);
  // An empty header adds no content, yet the hash must change, so the set of files counts and not
  // just their joined text.
  WriteFile(dir.Path("b.h"), "");
  EXPECT_NE(vlt::opencl_kernel_sources_md5(dir.path()), edited);
}

/* On the installed driver (PoCL), over a small kernel of our own. */

class ProbeDevice : public OpenCLDeviceBase {
 public:
  using OpenCLDeviceBase::OpenCLDeviceBase;
  // Runs before the base class destructor, so the kernel is released while the device's context
  // and program are still held.
  ~ProbeDevice() override {
    if (probe_ != nullptr) vlt::__clewReleaseKernel(probe_);
  }
  // The task hooks are empty because these tests call the base class operations directly and add
  // no tasks to this device.
  void thread_run(vlt::DeviceTask * /*task*/) override {}
  void path_trace_task(vlt::DeviceTask & /*task*/) override {}
  // Creates the kernel on first use and keeps it. The base program has to be loaded before the
  // call; if creation fails, the result is null and the next call tries again.
  cl_kernel probe() {
    if (probe_ == nullptr) create_kernel(base_program(), "probe", &probe_);
    return probe_;
  }
  // Makes the base class compile step callable with a source of the test's choice. On return the
  // program handle belongs to the caller.
  bool compile(const std::string &source, vlt::cl_program *program) {
    return compile_program("broken_kernel", vlt::path_get("kernel"), source, "", program);
  }
  // Returns a reference to the live map; a test that wants a snapshot has to copy it.
  const std::map<std::string, vlt::cl_mem> &named() const { return named_buffers; }

 private:
  vlt::cl_kernel probe_ = nullptr;
};


class OpenCLPoCL : public opencl_pocl::PoCLTest {
 protected:
  // Fixes the kernel choice for the whole fixture, which the factory test relies on when it casts
  // its device to the mega-kernel class.
  void SetUp() override { SetUpFor(vlt::DebugFlags::OpenCL::KERNEL_MEGA); }

  // A failed start is reported as a test failure, but the device is still returned, so callers
  // need not handle null.
  std::unique_ptr<ProbeDevice> Make() {
    auto device = std::make_unique<ProbeDevice>(info_, stats_, true);
    EXPECT_TRUE(device->initialized()) << device->error_message();
    return device;
  }
};

// One compile serves the process (the context cache) and later processes
// (the cache file); every cache fault costs a warning and a compile, never
// a device error.
TEST_F(OpenCLPoCL, ProgramsAreSharedAndCacheFaultsRecompile) {
  vlt::DeviceRequestedFeatures features;
  // Output is captured from before the device is made until the kernels are loaded, so the count
  // covers compile lines from either step.
  testing::internal::CaptureStdout();
  auto first = Make();
  ASSERT_TRUE(first->load_kernels(features)) << first->error_message();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOf(out, "Compiling base_kernel OpenCL kernel ...\n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Build flags: \n"), 1u) << out;
  ASSERT_EQ(CacheFiles().size(), 1u);
  const std::string cache_file = CacheFiles()[0];
  EXPECT_EQ(vlt::path_filename(cache_file).rfind("veltra_kernel_", 0), 0u) << cache_file;

  // A second device shares the context and compiles nothing.
  testing::internal::CaptureStdout();
  // Made while the first device is alive. The empty output shows that neither a compile nor a
  // cache file message took place.
  auto second = Make();
  ASSERT_TRUE(second->load_kernels(features)) << second->error_message();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(second->context(), first->context());
  EXPECT_EQ(second->base_program(), first->base_program());
  // The shared program has to outlive the device that compiled it: the probe kernel is created
  // from it only after the first device is gone.
  first.reset();
  EXPECT_NE(second->probe(), nullptr);
  second.reset();

  vlt::vector<uint8_t> intact;
  ASSERT_TRUE(vlt::path_read_binary(cache_file, intact));
  // Takes its argument by value, so the intact bytes remain usable for the other cases. The 64
  // changed bytes lie around the middle, from size / 2 - 32 up to size / 2 + 31.
  auto flip = [](vlt::vector<uint8_t> bytes) {
    for (size_t i = 0; i < 64 && i < bytes.size(); ++i) bytes[bytes.size() / 2 + i - 32] ^= 0x5A;
    return bytes;
  };
  // A missing file has the same empty contents here as an empty one, so the loop tells them apart
  // by name: one is deleted, the other written with no bytes.
  const struct {
    const char *name;
    vlt::vector<uint8_t> file;
    bool compiles;
  } cases[] = {
      {"intact", intact, false},
      {"half", vlt::vector<uint8_t>(intact.begin(), intact.begin() + intact.size() / 2), true},
      {"16 bytes", vlt::vector<uint8_t>(intact.begin(), intact.begin() + 16), true},
      {"64 flipped bytes", flip(intact), true},
      {"empty", {}, true},
      {"missing", {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the programs shared within the process. Without this the next device would find them
    // there and the file on disk would not be read.
    vlt::OpenCLContextCache::release_programs();
    if (std::string(c.name) == "missing")
      std::remove(cache_file.c_str());
    else
      ASSERT_TRUE(vlt::path_write_binary(cache_file, c.file));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto device = Make();
    const bool loaded = device->load_kernels(features);
    out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << device->error_message();
    EXPECT_EQ(device->error_message(), "");
    EXPECT_EQ(CountOf(out, "Compiling base_kernel"), c.compiles ? 1u : 0u) << out;
    // A missing file is the normal first run and compiles silently; a file that exists but cannot
    // be used brings the warning.
    const bool warned = c.compiles && std::string(c.name) != "missing";
    EXPECT_EQ(CountOf(err, "Warning: OpenCL kernel cache file"), warned ? 1u : 0u) << err;
    vlt::vector<uint8_t> now, payload;
    // After each case the file must be valid again, so one fault costs one compile and not one on
    // each start.
    ASSERT_TRUE(vlt::path_read_binary(cache_file, now));
    std::string reason;
    EXPECT_TRUE(vlt::opencl_cache_file_unpack(now, &payload, &reason)) << reason;
    EXPECT_NE(device->probe(), nullptr);
  }

  // An unwritable cache: one warning, the kernel still loads. Status
  // records own standard output: the compile lines go to standard error.
  vlt::OpenCLContextCache::release_programs();
  std::filesystem::remove_all(CacheDir());
  WriteFile(CacheDir(), "not a directory");
  // The switch applies to the process, so it is set back below before the checks, and a failed
  // check cannot leave it on for later tests.
  vlt::device_opencl_set_messages_to_stderr(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto device = Make();
  const bool loaded = device->load_kernels(features);
  out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  vlt::device_opencl_set_messages_to_stderr(false);
  EXPECT_TRUE(loaded) << device->error_message();
  EXPECT_EQ(device->error_message(), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(CountOf(err, "Compiling base_kernel OpenCL kernel ...\n"), 1u) << err;
  EXPECT_EQ(CountOf(err, "Warning: OpenCL kernel cache file"), 1u) << err;
}

TEST_F(OpenCLPoCL, BuildErrorsShowTheLogAndOneError) {
  auto device = Make();
  vlt::cl_program program = nullptr;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The include is there to show that the kernel directory is searched; the missing expression
  // after the equals sign is the error that has to stop the build.
  const bool built = device->compile("#include \"kernels/opencl/probe.h\"\n"
                                     "__kernel void k(__global int *o) { o[0] = ; }\n",
                                     &program);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(built);
  // The device keeps one short message, while the build log and the OpenCL error name go to
  // standard error.
  EXPECT_EQ(device->error_message(), "OpenCL build failed: errors in console");
  EXPECT_NE(err.find("OpenCL kernel build output:"), std::string::npos) << err;
  EXPECT_NE(err.find("error"), std::string::npos) << err;
  EXPECT_NE(err.find("Build error: CL_BUILD_PROGRAM_FAILURE"), std::string::npos) << err;
  // The program object can exist although its build failed, so it is released whenever the handle
  // is set.
  if (program != nullptr) vlt::__clewReleaseProgram(program);
}

TEST_F(OpenCLPoCL, MemoryOperations) {
  auto device = Make();
  constexpr vlt::cl_mem_info kMemFlags = 0x1101;
  // Asks the driver how it created the buffer, so the check does not depend on what the device
  // recorded. The record's device_pointer is the cl_mem handle itself.
  auto flags_of = [](const vlt::device_memory &mem) {
    vlt::cl_mem_flags flags = 0;
    vlt::__clewGetMemObjectInfo(reinterpret_cast<vlt::cl_mem>(mem.device_pointer), kMemFlags,
                                sizeof(flags), &flags, nullptr);
    return flags;
  };
  // Access codes other than 0 and 1 are read-write.
  for (int access : {0, 1, 2, 5, -1}) {
    vlt::device_vector<vlt::float4> v;
    v.resize(10);
    device->mem_alloc(v, vlt::MemoryType(access));
    const vlt::cl_mem_flags expected = access == 0   ? vlt::CL_MEM_READ_ONLY
                                       : access == 1 ? vlt::CL_MEM_WRITE_ONLY
                                                     : vlt::CL_MEM_READ_WRITE;
    // The mask keeps the three access bits, read-write, write-only and read-only, and ignores
    // other flags the device may add.
    EXPECT_EQ(flags_of(v) & 7, expected) << access;
    EXPECT_EQ(v.device_size, 160u);
    EXPECT_EQ(stats_.mem_used.load(), 160u);
    device->mem_free(v);
    EXPECT_EQ(stats_.mem_used.load(), 0u);
    EXPECT_EQ(v.device_pointer, 0u);
  }

  // Empty records share the dummy buffer, which mem_free keeps.
  vlt::device_vector<vlt::float4> empty;
  device->mem_alloc(empty, vlt::MEM_READ_WRITE);
  // OpenCL has no zero-sized buffers, so an empty record gets the shared one-byte buffer, which is
  // not counted in the statistics.
  EXPECT_EQ(empty.device_pointer, reinterpret_cast<uint64_t>(device->dummy_buffer()));
  EXPECT_EQ(stats_.mem_used.load(), 0u);
  device->mem_free(empty);
  size_t dummy_size = 0;
  // The query comes after mem_free: it succeeds only if the dummy buffer is still alive.
  EXPECT_EQ(vlt::__clewGetMemObjectInfo(device->dummy_buffer(), vlt::CL_MEM_SIZE,
                                        sizeof(dummy_size), &dummy_size, nullptr),
            vlt::CL_SUCCESS);
  EXPECT_EQ(dummy_size, 1u);

  // Rows 3 and 4 of 100 elements of 8 bytes: 1600 bytes at 2400, offsets
  // in size_t.
  vlt::device_vector<vlt::uchar> rows;
  vlt::uchar *p = rows.resize(8 * 100 * 6);
  // Because 251 does not divide the row size of 800 bytes, neighbouring rows hold different
  // patterns. Byte 2400 is 141 while byte 1600 is 94, so a read from the wrong row is noticed.
  for (size_t i = 0; i < rows.data_size; ++i) p[i] = vlt::uchar(i % 251);
  device->mem_alloc(rows, vlt::MEM_READ_WRITE);
  device->mem_copy_to(rows);
  // Clears the host copy after the upload, so that nonzero bytes can only come from the read.
  std::memset(p, 0, rows.data_size);
  device->mem_copy_from(rows, 3, 100, 2, 8);
  for (size_t i = 0; i < rows.data_size; ++i) {
    const bool read = i >= 2400 && i < 4000;
    ASSERT_EQ(p[i], read ? vlt::uchar(i % 251) : 0) << i;
  }
  // A read past the end is refused, not handed on.
  device->mem_copy_from(rows, 5, 100, 2, 8);
  EXPECT_NE(device->error_message().find("past a 4800-byte buffer"), std::string::npos)
      << device->error_message();
  device->mem_free(rows);

  // mem_zero of a record never allocated leaves its host copy.
  vlt::device_vector<vlt::uchar> untouched;
  untouched.resize(4)[0] = 9;
  // There is no device buffer to clear, and the host value of 9 has to survive the call.
  device->mem_zero(untouched);
  EXPECT_EQ(untouched.host()[0], 9);
}

TEST_F(OpenCLPoCL, ConstantBlocksAndNamedArrays) {
  auto device = Make();
  testing::internal::CaptureStderr();
  // Asking for a block that was not set gives null and an error naming it; the task tests below
  // depend on this answer.
  EXPECT_EQ(device->constant_block("__data"), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(device->error_message().find("\"__data\""), std::string::npos);

  // The read blocks (CL_TRUE), so the string is filled when the call returns.
  auto read_back = [&](vlt::cl_mem buffer, size_t size) {
    std::string bytes(size, '\0');
    vlt::__clewEnqueueReadBuffer(device->queue(), buffer, vlt::CL_TRUE, 0, size, &bytes[0], 0,
                                 nullptr, nullptr);
    return bytes;
  };
  auto size_of = [](vlt::cl_mem buffer) {
    size_t size = 0;
    vlt::__clewGetMemObjectInfo(buffer, vlt::CL_MEM_SIZE, sizeof(size), &size, nullptr);
    return size;
  };
  std::string block(1408, 'a');
  device->const_copy_to("__data", &block[0], block.size());
  const vlt::cl_mem first = device->constant_block("__data");
  ASSERT_NE(first, nullptr);
  block.assign(1408, 'b');
  device->const_copy_to("__data", &block[0], block.size());
  // A block of the same size is written into the existing buffer, so the handle stays the same and
  // the new contents appear in it.
  EXPECT_EQ(device->constant_block("__data"), first);
  EXPECT_EQ(read_back(first, 1408), block);
  // A larger block gets a buffer that holds it.
  std::string larger(3000, 'c');
  device->const_copy_to("__data", &larger[0], larger.size());
  const vlt::cl_mem grown = device->constant_block("__data");
  EXPECT_EQ(size_of(grown), 3000u);
  EXPECT_EQ(read_back(grown, 3000), larger);

  // Arrays register under their names; freeing one restores the map.
  const auto before = device->named();
  vlt::device_vector<vlt::float4> nodes, no_leaves, no_verts;
  nodes.resize(10);
  device->tex_alloc("__bvh_nodes", nodes, -1, 0);
  device->tex_alloc("__prim_tri_verts", no_verts, -1, 0);
  device->tex_alloc("__bvh_leaf_nodes", no_leaves, -1, 0);
  EXPECT_EQ(device->named_buffer_size("__bvh_nodes"), 160u);
  EXPECT_EQ(device->named_buffer_size("__never"), 0u);
  // The node array counts 160 bytes and each of the two empty arrays the single byte of the dummy
  // buffer. The 3000-byte constant block is not part of this sum.
  EXPECT_EQ(device->total_named_buffer_size(nullptr), 160u + 1 + 1);
  // Empty arrays all hold the dummy buffer: the first in name order goes.
  device->tex_free(no_verts);
  EXPECT_EQ(device->named().count("__bvh_leaf_nodes"), 0u);
  EXPECT_EQ(device->named().count("__prim_tri_verts"), 1u);
  device->tex_free(nodes);
  device->tex_free(no_leaves);
  EXPECT_EQ(device->named(), before);
  // The arrays are gone from the count and the constant block remains. Its first buffer of 1408
  // bytes was given back when the block grew, or the sum would be 4408.
  EXPECT_EQ(stats_.mem_used.load(), 3000u);
}

TEST_F(OpenCLPoCL, BindsArgumentsAndLaunchesOverTheRoundedRange) {
  auto device = Make();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device->load_kernels(vlt::DeviceRequestedFeatures()));
  testing::internal::GetCapturedStdout();
  const cl_kernel kernel = device->probe();
  ASSERT_NE(kernel, nullptr);

  // A width of 37 does not fit evenly into blocks wider than one, so the launch may cover more
  // points than the image has. With a block 16 wide it would run to 48.
  const int w = 37, h = 5;
  vlt::device_vector<vlt::uint> out, in;
  out.resize(w * h);
  in.resize(1)[0] = 1000;
  device->mem_alloc(out, vlt::MEM_READ_WRITE);
  device->mem_alloc(in, vlt::MEM_READ_ONLY);
  device->mem_copy_to(in);
  // The handles are kept in locals because an argument stores a pointer to its value; they have to
  // stay alive until the arguments are bound.
  const vlt::cl_mem out_mem = reinterpret_cast<vlt::cl_mem>(out.device_pointer);
  const vlt::cl_mem in_mem = reinterpret_cast<vlt::cl_mem>(in.device_pointer);
  using Arg = OpenCLDeviceBase::KernelArgument;

  EXPECT_EQ(device->bind_kernel_args(kernel, 0, {}), 0);
  // A default argument ends the list, so the handle after it is not bound and the count stays 0.
  EXPECT_EQ(device->bind_kernel_args(kernel, 0, {Arg(), Arg(&out_mem)}), 0);
  EXPECT_EQ(device->error_message(), "");
  // A failing record is reported and counted; the next is still set.
  testing::internal::CaptureStderr();
  Arg wrong_size(&out_mem);
  wrong_size.size = 3;
  // The return value counts the positions used, including the one that failed. A caller that adds
  // it to its start index therefore keeps later arguments in their places.
  EXPECT_EQ(device->bind_kernel_args(kernel, 1, {wrong_size, Arg(w)}), 2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(device->error_message(),
            "OpenCL error: CL_INVALID_ARG_SIZE in clSetKernelArg( kernel, start_argument_index "
            "+ current_arg_index, arg1.size, arg1.pointer)");
  // Binds positions 0 to 2 and stops at the end marker. This also replaces what the failing call
  // did to position 1, and the next call continues at 3.
  EXPECT_EQ(device->bind_kernel_args(kernel, 0, {Arg(&out_mem), Arg(&in_mem), Arg(w), Arg()}), 3);
  EXPECT_EQ(device->bind_kernel_args(kernel, 3, {Arg(h)}), 1);

  device->launch_kernel_2d(kernel, w, h);
  vlt::__clewFinish(device->queue());
  device->mem_copy_from(out, 0, w, h, sizeof(int));
  // Each element is the input value plus seven times its index, so element 10 holds 1070; a wrong
  // row stride or a skipped point would break the sequence.
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(out.host()[i], vlt::uint(1000 + 7 * i)) << i;
  device->mem_free(out);
  device->mem_free(in);
}

// The factory's mega device: its tasks bind the argument lists the
// kernel declares, loop tiles and samples as the session expects, and
// skip a task that has no constant block to bind.
TEST_F(OpenCLPoCL, MegaKernelTasks) {
  std::unique_ptr<vlt::Device> made(vlt::device_opencl_create(info_, stats_, true));
  // made owns the device and this pointer only borrows it. The cast gives null if the factory
  // chose another kind of device.
  auto *device = dynamic_cast<vlt::OpenCLDeviceMegaKernel *>(made.get());
  ASSERT_NE(device, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device->load_kernels(vlt::DeviceRequestedFeatures())) << device->error_message();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOf(out, "Compiling base_kernel OpenCL kernel ...\n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Compiling mega_kernel OpenCL kernel ...\n"), 1u) << out;
  // The two programs are built separately, and the define limits the second one to the mega
  // kernel. Each leaves its own cache file, hence two below.
  EXPECT_EQ(CountOf(out, "Build flags: -D__COMPILE_ONLY_MEGAKERNEL__ \n"), 1u) << out;
  EXPECT_EQ(CacheFiles().size(), 2u);

  // Without a constant block no task runs: one error, no tile asked for.
  {
    // A fresh device has no constant block of its own but shares the compiled programs, which is
    // why loading prints nothing.
    std::unique_ptr<vlt::Device> second(vlt::device_opencl_create(info_, stats_, true));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(second->load_kernels(vlt::DeviceRequestedFeatures()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    int acquired = 0;
    vlt::DeviceTask task(vlt::DeviceTask::PATH_TRACE);
    // The comparison is false for each call, so a tile is not delivered even if one is asked for,
    // while the counter still records the request.
    task.acquire_tile = [&](vlt::Device *, vlt::RenderTile &) { return ++acquired < 0; };
    testing::internal::CaptureStderr();
    second->task_add(task);
    second->task_wait();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(acquired, 0);
    EXPECT_NE(second->error_message().find("\"__data\""), std::string::npos);
  }

  // This value is added by the kernel for each sample, which ties the pixel sums below to the
  // bound constant block.
  int data = 100;
  device->const_copy_to("__data", &data, sizeof(data));
  const int W = 20, H = 10;
  vlt::device_vector<float> buffer;
  vlt::device_vector<vlt::uint> rng;
  buffer.resize(W * H);
  rng.resize(W * H);
  device->mem_alloc(buffer, vlt::MEM_READ_WRITE);
  device->mem_alloc(rng, vlt::MEM_READ_WRITE);

  // Samples 4, 5 and 6 of a 16 x 7 tile at (2, 1), unless cancelled.
  const struct {
    bool cancel, need_finish_queue;
    int samples;
  } cases[] = {{false, false, 3}, {true, false, 0}, {true, true, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cancel << c.need_finish_queue);
    // Samples accumulate in the buffer, so each case has to start from zero.
    device->mem_zero(buffer);
    device->mem_zero(rng);
    int acquired = 0, released = 0;
    std::vector<int> progress;
    vlt::DeviceTask task(vlt::DeviceTask::PATH_TRACE);
    task.need_finish_queue = c.need_finish_queue;
    task.acquire_tile = [&](vlt::Device *, vlt::RenderTile &tile) {
      // One tile and then the end of work: the second request returns false, which is why two
      // calls are expected for one release.
      if (acquired++ > 0) return false;
      tile.x = 2, tile.y = 1, tile.w = 16, tile.h = 7;
      tile.start_sample = 4, tile.num_samples = 3;
      tile.offset = 0, tile.stride = W;
      tile.buffer = buffer.device_pointer;
      tile.rng_state = rng.device_pointer;
      return true;
    };
    task.update_tile_sample = [&](vlt::RenderTile &tile) { (void)tile; };
    task.update_progress_sample = [&]() {};
    task.release_tile = [&](vlt::RenderTile &tile) {
      ++released;
      // The sample field holds the next sample number on release: 4 + 3 = 7 after a full tile, and
      // 0 when cancelled before the first.
      progress.push_back(tile.sample);
    };
    task.get_cancel = [&]() { return c.cancel; };
    device->task_add(task);
    device->task_wait();
    EXPECT_EQ(acquired, 2);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(progress, std::vector<int>{c.samples > 0 ? 4 + c.samples : 0});
    device->mem_copy_from(buffer, 0, W, H, sizeof(float));
    device->mem_copy_from(rng, 0, W, H, sizeof(vlt::uint));
    // Three samples add 100 each plus their own numbers: 300 + 4 + 5 + 6 = 315. A sample run twice
    // or left out changes the sum.
    const float sum = c.samples == 3 ? 3 * 100 + 4 + 5 + 6 : 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // The tile covers x from 2 to 17 and y from 1 to 7. Pixels outside it must stay 0, even
        // though the launch range may have been rounded up beyond its edges.
        const bool inside = x >= 2 && x < 18 && y >= 1 && y < 8;
        ASSERT_EQ(buffer.host()[y * W + x], inside ? sum : 0.0f) << x << " " << y;
        // The rng buffer is overwritten by each sample and so keeps the last number, 6, showing
        // that the samples ran in order.
        ASSERT_EQ(rng.host()[y * W + x], inside && c.samples ? 6u : 0u) << x << " " << y;
      }
    }
  }

  // Film conversion: the byte pixels when given, else the half ones;
  // sample 3 scales by 1 / 4.
  for (const bool bytes : {true, false}) {
    vlt::device_vector<float> pixels;
    pixels.resize(W * H);
    device->mem_alloc(pixels, vlt::MEM_READ_WRITE);
    device->mem_zero(pixels);
    vlt::DeviceTask task(vlt::DeviceTask::FILM_CONVERT);
    task.x = 1, task.y = 2, task.w = 3, task.h = 4, task.stride = W, task.sample = 3;
    task.buffer = buffer.device_pointer;
    (bytes ? task.rgba_byte : task.rgba_half) = pixels.device_pointer;
    device->task_add(task);
    device->task_wait();
    device->mem_copy_from(pixels, 0, W, H, sizeof(float));
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const bool inside = x >= 1 && x < 4 && y >= 2 && y < 6;
        // The whole part tells the two kernels apart, 1000 for bytes and 2000 for half, and the
        // fraction 0.25 is the scale 1 / (3 + 1). Pixels outside the 3 x 4 area stay 0.
        ASSERT_EQ(pixels.host()[y * W + x], inside ? (bytes ? 1000.25f : 2000.25f) : 0.0f)
            << bytes << " " << x << " " << y;
      }
    }
    device->mem_free(pixels);
  }

  // Shader evaluation: three samples over points 2 to 6; the shader kernel
  // with its luma output, the bake kernel with its filter; a cancel before
  // the first sample launches nothing.
  const struct {
    int type;
    bool cancel;
  } shader_cases[] = {{1, false}, {2, false}, {0, true}};
  for (const auto &c : shader_cases) {
    SCOPED_TRACE(c.type);
    vlt::device_vector<vlt::float4> output;
    vlt::device_vector<vlt::uint4> input;
    vlt::device_vector<float> luma;
    output.resize(10);
    input.resize(10);
    luma.resize(10);
    for (auto *mem : std::initializer_list<vlt::device_memory *>{&output, &input, &luma}) {
      // Allocated anew and cleared for each case, so values of an earlier kernel cannot be
      // mistaken for results of this one.
      device->mem_alloc(*mem, vlt::MEM_READ_WRITE);
      device->mem_zero(*mem);
    }
    int progress = 0;
    vlt::DeviceTask task(vlt::DeviceTask::SHADER);
    task.shader_input = input.device_pointer;
    task.shader_output = output.device_pointer;
    // Evaluation types below 2 use the shader kernel, which has a luma output; the bake kernel
    // gets no handle, and its luma array must remain 0.
    task.shader_output_luma = c.type < 2 ? luma.device_pointer : 0;
    task.shader_eval_type = c.type;
    task.shader_filter = 3;
    task.shader_x = 2, task.shader_w = 5, task.offset = 7, task.num_samples = 3;
    task.update_progress_sample = [&]() { ++progress; };
    task.get_cancel = [&]() { return c.cancel; };
    device->task_add(task);
    device->task_wait();
    // Progress is reported once per sample, so a cancel before the first leaves the count at 0.
    EXPECT_EQ(progress, c.cancel ? 0 : 3);
    device->mem_copy_from(output, 0, 10, 1, sizeof(vlt::float4));
    device->mem_copy_from(luma, 0, 10, 1, sizeof(float));
    for (int i = 0; i < 10; ++i) {
      const bool inside = !c.cancel && i >= 2 && i < 7;
      const vlt::float4 v = output.host()[i];
      // Each component checks different arguments over the three samples. x sums 1 + 2 + 3, y is
      // three times the type, z is 3 * 3 from the filter and set by the bake kernel only, and w is
      // 3 * (100 + 7) = 321 from the constant block and the offset.
      EXPECT_EQ(v.x, inside ? 1 + 2 + 3 : 0.0f) << i;
      EXPECT_EQ(v.y, inside ? 3.0f * c.type : 0.0f) << i;
      EXPECT_EQ(v.z, inside && c.type >= 2 ? 9.0f : 0.0f) << i;
      EXPECT_EQ(v.w, inside ? 3.0f * 107 : 0.0f) << i;
      EXPECT_EQ(luma.host()[i], inside && c.type < 2 ? 5.0f : 0.0f) << i;
    }
    for (auto *mem : std::initializer_list<vlt::device_memory *>{&output, &input, &luma})
      device->mem_free(*mem);
  }

  // Other task types do nothing.
  vlt::DeviceTask other(vlt::DeviceTask::Type(9));
  device->task_add(other);
  device->task_wait();
  // The device keeps its first error, so an empty message here covers all the tasks run on it
  // above as well as the unknown type.
  EXPECT_EQ(device->error_message(), "");
  device->mem_free(buffer);
  device->mem_free(rng);
}

}  // namespace

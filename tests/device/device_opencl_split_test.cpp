// The split-kernel OpenCL device: its sizes and pieces, and on the
// installed driver its tile loop over stage kernels of a few lines each,
// which count iterations per ray instead of tracing.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "device/device_intern.h"
#include "device/device_opencl_split.h"
#include "opencl_pocl.h"

namespace {

using opencl_pocl::CountOf;
using opencl_pocl::WriteFile;
using vlt::int2;
using vlt::make_int2;

TEST(OpenCLSplitSizes, FeasibleRaysLargestTileAndPieces) {
  // (memory - 4xy - xy o - 4 groups - D - 5000345) / (o + 240 c + 2593),
  // and no ray when the fixed needs pass the memory.
  const struct {
    size_t memory;
    int x, y;
    size_t output, named;
    int closures;
    size_t rays;
  } counts[] = {
      {5000345 + 4 * 64 * 64 + 64 * 64 * 16 + 4 * 64 + 2593 + 16 + 240, 64, 64, 16, 0, 1, 1},
      {5000345 + 4 * 100 * 30 + 100 * 30 * 8 + 4 * 60 + 1000 + 10 * 2601, 100, 30, 8, 1000, 0,
       10},
      {1000, 64, 64, 16, 0, 1, 0},
      {5000345, 1, 1, 4, 0, 1, 0},
  };
  for (const auto &c : counts) {
    EXPECT_EQ(vlt::split_feasible_ray_count(c.memory, c.x, c.y, c.output, c.closures, c.named),
              c.rays)
        << c.memory;
  }

  // 10000 rays: s = 100, (128, 100) needs 12800, so (64, 100).
  const struct {
    size_t rays;
    int2 largest;
  } largest[] = {
      {10000, make_int2(64, 100)}, {4096, make_int2(64, 64)},     {16384, make_int2(128, 128)},
      {4095, make_int2(64, 63)},   {100, make_int2(64, 1)},       {64, make_int2(64, 1)},
      {63, make_int2(0, 0)},       {0, make_int2(0, 0)},
  };
  for (const auto &c : largest) {
    const int2 got = vlt::split_largest_tile_size(c.rays);
    EXPECT_EQ(got.x, c.largest.x) << c.rays;
    EXPECT_EQ(got.y, c.largest.y) << c.rays;
  }

  // 256 x 256 under (64, 100): 128 x 256, 128 x 128, 64 x 128, 64 x 64.
  // Under (64, 1) the piece shrinks to one row of one group.
  const struct {
    int w, h;
    int2 largest, piece;
  } pieces[] = {
      {256, 256, make_int2(64, 100), make_int2(64, 64)},
      {256, 256, make_int2(64, 1), make_int2(64, 1)},
      {100, 30, make_int2(128, 30), make_int2(128, 30)},
      {300, 10, make_int2(64, 100), make_int2(320, 10)},
  };
  for (const auto &c : pieces) {
    const int2 got = vlt::split_piece_size(c.w, c.h, c.largest);
    EXPECT_EQ(got.x, c.piece.x) << c.w << "x" << c.h;
    EXPECT_EQ(got.y, c.piece.y) << c.w << "x" << c.h;
  }

  // First batch after 0, 1 and 2 extra batches.
  EXPECT_EQ(vlt::split_next_path_iterations(24, 0), 16u);
  EXPECT_EQ(vlt::split_next_path_iterations(8, 0), 8u);
  EXPECT_EQ(vlt::split_next_path_iterations(24, 2), 24u);
}

TEST(OpenCLSplitSizes, PiecesCoverTheTileRowByRow) {
  // A tile at (10, 20) of a frame buffer 400 wide starting at (2, 3).
  vlt::RenderTile tile;
  tile.x = 10, tile.y = 20, tile.w = 150, tile.h = 70;
  tile.stride = 400;
  tile.offset = -(2 + 3 * 400);
  tile.start_sample = 5, tile.num_samples = 7;
  const vlt::vector<vlt::SplitTile> pieces = vlt::split_tiles(tile, make_int2(64, 32));
  ASSERT_EQ(pieces.size(), 9u);
  const int widths[] = {64, 64, 22}, heights[] = {32, 32, 6};
  for (size_t i = 0; i < pieces.size(); ++i) {
    const vlt::SplitTile &p = pieces[i];
    const int c = int(i % 3), r = int(i / 3);
    EXPECT_EQ(p.x, 10 + 64 * c) << i;
    EXPECT_EQ(p.y, 20 + 32 * r) << i;
    EXPECT_EQ(p.w, widths[c]) << i;
    EXPECT_EQ(p.h, heights[r]) << i;
    EXPECT_EQ(p.stride, p.w) << i;
    EXPECT_EQ(p.parent_stride, 400) << i;
    // The piece's first pixel in the frame buffer: (x - 2, y - 3).
    EXPECT_EQ(p.buffer_origin_x, p.x - 2) << i;
    EXPECT_EQ(p.buffer_origin_y, p.y - 3) << i;
    EXPECT_EQ(p.rng_origin_x, p.buffer_origin_x) << i;
    EXPECT_EQ(p.rng_origin_y, p.buffer_origin_y) << i;
    EXPECT_EQ(p.start_sample, 5) << i;
    EXPECT_EQ(p.num_samples, 7) << i;
  }
}

/* On the installed driver. */

// Argument kinds of each stage, in the device's binding order: b a buffer
// of ints, c one of bytes, f one of floats, i an int, A the 38 arrays.
const char *const kStageArguments[vlt::OpenCLDeviceSplitKernel::NUM_STAGES] = {
    "bbbbbbbbbbbbcAiiiiiiiiiibbibbbii",
    "bbbbbbbiibbibi",
    "bbbbbbbbiibbibi",
    "bbbi",
    "bbbbbbbbbbbiiiiiiiibbbiiibii",
    "bbbbbbbbbbi",
    "bbbbbbbbbbbbbiiiiibbbbiii",
    "bbbbbbbbbbbi",
    "bbbbbbbbi",
    "bbbbbbbbbbbbbbcbbib",
    "bfbiiiiiiii",
};

// Each ray waits as many iterations as the tile's first random state
// says; the sum adds 1 to every pixel of the piece.
const char *const kStageBodies[vlt::OpenCLDeviceSplitKernel::NUM_STAGES] = {
    "int i = get_global_id(1) * get_global_size(0) + get_global_id(0);\n"
    "  if (i == 0) a66[0] = a63; if (i < a63) { a12[i] = 0; a5[i] = a4[0]; }",
    "", "", "", "", "", "", "", "",
    "int i = get_global_id(1) * get_global_size(0) + get_global_id(0);\n"
    "  if (i < a17 && a14[i] != 1 && --a3[i] <= 0) a14[i] = 1;",
    "int x = get_global_id(0), y = get_global_id(1);\n"
    "  if (x < a4 && y < a5) a1[(a8 + y) * a9 + a7 + x] += 1.0f;",
};

std::string StageKernel(int stage) {
  std::string params;
  int n = 0;
  for (const char *k = kStageArguments[stage]; *k; ++k) {
    if (*k == 'A') {
      for (int j = 0; j < 38; ++j) params += ", __global const int *r" + std::to_string(j);
      n += 38;
      continue;
    }
    const char *type = *k == 'b'   ? "__global int *a"
                       : *k == 'c' ? "__global uchar *a"
                       : *k == 'f' ? "__global float *a"
                                   : "int a";
    params += std::string(", ") + type + std::to_string(n++);
  }
  const std::string body = kStageBodies[stage];
  return std::string("__kernel void kernel_ocl_path_trace_") +
         vlt::OpenCLDeviceSplitKernel::stage_names[stage] + "(" + params.substr(2) + ") {\n  " +
         body + "\n}\n";
}

// Records every stage launch and can fail the read of the ray states.
class WatchedSplitDevice : public vlt::OpenCLDeviceSplitKernel {
 public:
  using OpenCLDeviceSplitKernel::OpenCLDeviceSplitKernel;
  struct Launch {
    int stage;
    size_t global[2], local[2];
  };
  std::vector<Launch> launches;
  int reads = 0;
  bool fail_reads = false;

  void set_allocatable_memory(size_t bytes) { allocatable_memory = bytes; }
  // The queue size the first stage got, which it leaves in the pool.
  int first_queue_size() {
    int value = 0;
    vlt::__clewEnqueueReadBuffer(cqCommandQueue, work_pool, 1, 0, sizeof(value), &value, 0,
                                 nullptr, nullptr);
    return value;
  }

 protected:
  bool enqueue_stage(int stage, const size_t global[2], const size_t local[2]) override {
    launches.push_back({stage, {global[0], global[1]}, {local[0], local[1]}});
    return OpenCLDeviceSplitKernel::enqueue_stage(stage, global, local);
  }
  bool read_ray_states(size_t n) override {
    ++reads;
    if (fail_reads) {
      report_error("ray state read refused");
      return false;
    }
    return OpenCLDeviceSplitKernel::read_ray_states(n);
  }
};

class OpenCLSplitPoCL : public opencl_pocl::PoCLTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < vlt::OpenCLDeviceSplitKernel::NUM_STAGES; ++i)
      WriteFile(Dir().Path(std::string("kernel/kernels/opencl/kernel_") +
                           vlt::OpenCLDeviceSplitKernel::stage_names[i] + ".cl"),
                StageKernel(i));
    SetUpFor(vlt::DebugFlags::OpenCL::KERNEL_SPLIT);
  }

  // A loaded device with a constant block, or null.
  std::unique_ptr<WatchedSplitDevice> Loaded() {
    auto device = std::make_unique<WatchedSplitDevice>(info_, stats_, true);
    testing::internal::CaptureStdout();
    const bool loaded = device->load_kernels(vlt::DeviceRequestedFeatures());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded) << device->error_message();
    if (!loaded) return nullptr;
    int data = 0;
    device->const_copy_to("__data", &data, sizeof(data));
    return device;
  }

  // A frame of W x H float pixels, with a seed per pixel: the iterations
  // its tile's rays wait.
  struct Frame {
    Frame(vlt::Device *device, int w, int h) : device(device), w(w), h(h) {
      buffer.resize(size_t(w * h));
      rng.resize(size_t(w * h));
      device->mem_alloc(buffer, vlt::MEM_READ_WRITE);
      device->mem_alloc(rng, vlt::MEM_READ_WRITE);
      device->mem_zero(buffer);
    }
    ~Frame() {
      device->mem_free(buffer);
      device->mem_free(rng);
    }
    void Wait(int iterations) {
      for (size_t i = 0; i < rng.size(); ++i) rng.host()[i] = vlt::uint(iterations);
      device->mem_copy_to(rng);
    }
    // The pixels as the device holds them, row by row.
    std::vector<float> Pixels() {
      device->mem_copy_from(buffer, 0, w, h, sizeof(float));
      return std::vector<float>(buffer.host(), buffer.host() + w * h);
    }
    vlt::Device *device;
    int w, h;
    vlt::device_vector<float> buffer;
    vlt::device_vector<vlt::uint> rng;
  };

  // One path-trace task over the given tiles of the frame (x, y, w, h);
  // before each tile, `before` may change the frame.
  struct TaskRun {
    int acquired = 0, released = 0;
  };
  TaskRun Trace(WatchedSplitDevice *device, Frame &frame, const std::vector<vlt::int4> &tiles,
                int requested_w, int requested_h, std::function<bool()> cancel = nullptr,
                std::function<void(int)> before = nullptr) {
    TaskRun run;
    vlt::DeviceTask task(vlt::DeviceTask::PATH_TRACE);
    task.requested_tile_size[0] = requested_w;
    task.requested_tile_size[1] = requested_h;
    task.acquire_tile = [&](vlt::Device *, vlt::RenderTile &tile) {
      if (size_t(run.acquired) >= tiles.size()) return false;
      const vlt::int4 t = tiles[size_t(run.acquired)];
      if (before) before(run.acquired);
      ++run.acquired;
      tile = vlt::RenderTile();
      tile.x = t.x, tile.y = t.y, tile.w = t.z, tile.h = t.w;
      tile.start_sample = 0, tile.num_samples = 4;
      tile.offset = 0, tile.stride = frame.w;
      tile.buffer = frame.buffer.device_pointer;
      tile.rng_state = frame.rng.device_pointer;
      return true;
    };
    task.release_tile = [&](vlt::RenderTile &) { ++run.released; };
    task.get_cancel = cancel ? cancel : [] { return false; };
    task.update_progress_sample = [] {};
    task.update_tile_sample = [](vlt::RenderTile &) {};
    device->task_add(task);
    // A loop that never ends fails here instead of hanging the suite.
    auto waited = std::async(std::launch::async, [&] { device->task_wait(); });
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return run;
  }

  // A 100 x 30 tile: the stages in order over (128, 30) in groups of 64,
  // the shadow test over twice the width, the sum over (112, 32) in 16 x 16;
  // the queue holds 3840 rays.
  void WorkSizesAndOrder() {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 120, 40);
    frame.Wait(3);
    const TaskRun run = Trace(device.get(), frame, {vlt::make_int4(7, 5, 100, 30)}, 100, 30);
    EXPECT_EQ(run.acquired, 1);
    EXPECT_EQ(run.released, 1);
    EXPECT_EQ(device->error_message(), "");
    EXPECT_EQ(device->first_queue_size(), 3840);
    // One batch of 8 iterations ends every ray.
    ASSERT_EQ(device->launches.size(), 1u + 8u * 9u + 1u);
    EXPECT_EQ(device->reads, 1);
    for (size_t i = 0; i < device->launches.size(); ++i) {
      const WatchedSplitDevice::Launch &l = device->launches[i];
      const int stage = i == 0 ? 0 : i == device->launches.size() - 1 ? 10 : 1 + int(i - 1) % 9;
      EXPECT_EQ(l.stage, stage) << i;
      const size_t gx = stage == 10 ? 112 : stage == 8 ? 256 : 128;
      const size_t gy = stage == 10 ? 32 : 30;
      const size_t lx = stage == 10 ? 16 : 64, ly = stage == 10 ? 16 : 1;
      EXPECT_EQ(l.global[0], gx) << i;
      EXPECT_EQ(l.global[1], gy) << i;
      EXPECT_EQ(l.local[0], lx) << i;
      EXPECT_EQ(l.local[1], ly) << i;
    }
    const std::vector<float> pixels = frame.Pixels();
    for (int y = 0; y < frame.h; ++y)
      for (int x = 0; x < frame.w; ++x)
        ASSERT_EQ(pixels[size_t(y * frame.w + x)],
                  x >= 7 && x < 107 && y >= 5 && y < 35 ? 1.0f : 0.0f)
            << x << " " << y;
  }

  // A tile whose rays need 20 iterations takes batches of 8, 8 and 8 and
  // makes the next first batch 24 long; a tile done in its first batch makes
  // the next one 8 shorter, never below 8.
  void FirstBatches() {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 64, 8);
    const int waits[] = {20, 3, 3, 3};
    const unsigned int batches[][3] = {{8, 8, 8}, {24, 0, 0}, {16, 0, 0}, {8, 0, 0}};
    const unsigned int after[] = {24, 16, 8, 8};
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(t);
      frame.Wait(waits[t]);
      device->launches.clear();
      device->reads = 0;
      Trace(device.get(), frame, {vlt::make_int4(0, 0, 64, 8)}, 64, 8);
      unsigned int expected_reads = 0, iterations = 0;
      for (unsigned int b : batches[t]) {
        expected_reads += b > 0;
        iterations += b;
      }
      EXPECT_EQ(device->reads, int(expected_reads));
      size_t intersects = 0;
      for (const auto &l : device->launches) intersects += l.stage == 1;
      EXPECT_EQ(intersects, iterations);
      EXPECT_EQ(device->path_iterations(), after[t]);
      EXPECT_FALSE(device->first_tile());
    }
    EXPECT_EQ(frame.Pixels()[5 * frame.w + 5], 4.0f);
  }

  // A cancel during a batch ends the tile after that iteration: the ray
  // states are still read, nothing is summed, the tile is released and
  // first_tile is cleared.
  void Cancel() {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 64, 8);
    frame.Wait(3);
    const TaskRun run =
        Trace(device.get(), frame, {vlt::make_int4(0, 0, 64, 8)}, 64, 8, [] { return true; });
    EXPECT_EQ(run.released, 1);
    EXPECT_EQ(device->reads, 1);
    size_t intersects = 0, sums = 0;
    for (const auto &l : device->launches) {
      intersects += l.stage == 1;
      sums += l.stage == 10;
    }
    EXPECT_EQ(intersects, 1u);
    EXPECT_EQ(sums, 0u);
    EXPECT_FALSE(device->first_tile());
    EXPECT_EQ(frame.Pixels()[3 * frame.w + 3], 0.0f);
  }

  // A 256 x 256 tile when 10000 rays fit: 16 pieces of 64 x 64, row by row,
  // and the message on a background device.
  void Pieces() {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 256, 256);
    frame.Wait(3);
    // Memory for exactly 10000 rays of a 256 x 256 request with 4-byte
    // pixels, the 4-byte constant block and no arrays.
    const size_t fixed = 4 * 65536 + 65536 * 4 + 4 * 1024 + 4 + 5000345;
    device->set_allocatable_memory(fixed + 10000 * (4 + 2593));
    testing::internal::CaptureStderr();
    Trace(device.get(), frame, {vlt::make_int4(0, 0, 256, 256)}, 256, 256);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "Message : Tiles need to be split further inside path trace (due to "
                           "insufficient device-global-memory for split kernel to function) \n"
                           "The current tile of dimensions 256x256 is split into tiles of "
                           "dimension 64x64 for render \n"),
              1u)
        << err;
    EXPECT_EQ(device->buffer_rays(), 6400u);
    std::vector<size_t> sums;
    for (const auto &l : device->launches) {
      if (l.stage == 10) sums.push_back(l.global[0] * 1000 + l.global[1]);
    }
    EXPECT_EQ(sums, std::vector<size_t>(16, 64 * 1000 + 64));
    const std::vector<float> pixels = frame.Pixels();
    for (size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], 1.0f) << i;
  }
};

// Eleven stage programs, each with the split options and a cache file of
// its own; a second device reads them all and compiles nothing; a scene
// that needs what the stages lack is refused before any compile.
TEST_F(OpenCLSplitPoCL, LoadsElevenStagesAndRefusesWhatTheyLack) {
  vlt::DeviceRequestedFeatures features;
  std::unique_ptr<vlt::Device> made(vlt::device_opencl_create(info_, stats_, true));
  ASSERT_NE(dynamic_cast<vlt::OpenCLDeviceSplitKernel *>(made.get()), nullptr);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(made->load_kernels(features)) << made->error_message();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountOf(out, "Compiling base_kernel OpenCL kernel ...\n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Build flags: " + features.get_build_options() + "\n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Build flags: -D__SPLIT_KERNEL__ -D__WORK_STEALING__ " +
                             features.get_build_options() + "\n"),
            11u)
      << out;
  for (const char *stage : vlt::OpenCLDeviceSplitKernel::stage_names) {
    EXPECT_EQ(CountOf(out, std::string("Compiling ") + stage + " OpenCL kernel ...\n"), 1u)
        << stage;
    size_t files = 0;
    for (const std::string &f : CacheFiles())
      files += CountOf(vlt::path_filename(f), std::string("_") + stage + ".clbin");
    EXPECT_EQ(files, 1u) << stage;
  }
  EXPECT_EQ(CacheFiles().size(), 12u);

  auto second = std::make_unique<vlt::OpenCLDeviceSplitKernel>(info_, stats_, true);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(second->load_kernels(features)) << second->error_message();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(second->base_program(), nullptr);

  for (int lack = 0; lack < 3; ++lack) {
    vlt::DeviceRequestedFeatures needs;
    (lack == 0 ? needs.use_volume : lack == 1 ? needs.use_subsurface
                                              : needs.use_integrator_branched) = true;
    auto device = std::make_unique<vlt::OpenCLDeviceSplitKernel>(info_, stats_, true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->load_kernels(needs));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "\n"), 1u);
    const char *named[] = {"volumes", "subsurface scattering", "the branched path integrator"};
    EXPECT_EQ(device->error_message(), std::string("The OpenCL split kernel does not support ") +
                                           named[lack] + ", which this scene needs");
    EXPECT_EQ(device->base_program(), nullptr);
  }
}




// The tile loop over stages that count iterations: each part loads a
// device of its own from the cache files the first one wrote.
TEST_F(OpenCLSplitPoCL, TileLoop) {
  {
    SCOPED_TRACE("work sizes and order");
    WorkSizesAndOrder();
  }
  {
    SCOPED_TRACE("first batches");
    FirstBatches();
  }
  {
    SCOPED_TRACE("cancel");
    Cancel();
  }
  {
    SCOPED_TRACE("pieces");
    Pieces();
  }
}

// Faults of the tile loop: too little memory for 64 rays ends the task
// with one error (the count would wrap, the piece loop spin); a failed
// read of the ray states ends the tile; a later, larger task makes the
// buffers anew.
TEST_F(OpenCLSplitPoCL, TileLoopFaults) {
  {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 64, 8);
    frame.Wait(3);
    // No room for the fixed needs, and room for 63 rays: 4-byte pixels of a
    // 64 x 8 request, the 4-byte constant block, no arrays.
    const size_t fixed = 4 * 512 + 512 * 4 + 4 * 8 + 4 + 5000345;
    for (const size_t memory : {size_t(1000), fixed + 63 * (4 + 2593)}) {
      SCOPED_TRACE(memory);
      device->set_allocatable_memory(memory);
      testing::internal::CaptureStderr();
      const TaskRun run = Trace(device.get(), frame,
                                {vlt::make_int4(0, 0, 64, 8), vlt::make_int4(0, 0, 64, 8)}, 64, 8);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(run.acquired, 1);
      EXPECT_EQ(run.released, 1);
      EXPECT_EQ(CountOf(err, "insufficient device memory"), 1u) << err;
      EXPECT_TRUE(device->launches.empty());
    }
    EXPECT_NE(device->error_message().find("insufficient device memory"), std::string::npos);
  }
  {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 64, 8);
    frame.Wait(3);
    device->fail_reads = true;
    testing::internal::CaptureStderr();
    const TaskRun run = Trace(device.get(), frame,
                              {vlt::make_int4(0, 0, 64, 8), vlt::make_int4(0, 0, 64, 8)}, 64, 8);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.acquired, 2);
    EXPECT_EQ(run.released, 2);
    EXPECT_EQ(device->reads, 2);
    EXPECT_EQ(device->error_message(), "ray state read refused");
    EXPECT_EQ(frame.Pixels()[3 * frame.w + 3], 0.0f);
  }
  {
    auto device = Loaded();
    ASSERT_NE(device, nullptr);
    Frame frame(device.get(), 128, 16);
    frame.Wait(3);
    Trace(device.get(), frame, {vlt::make_int4(0, 0, 64, 8)}, 64, 8);
    EXPECT_EQ(device->buffer_rays(), 64u * 8u);
    Trace(device.get(), frame, {vlt::make_int4(0, 0, 128, 16)}, 128, 16);
    EXPECT_EQ(device->buffer_rays(), 128u * 16u);
    EXPECT_EQ(device->error_message(), "");
    EXPECT_EQ(frame.Pixels()[3 * frame.w + 3], 2.0f);
    EXPECT_EQ(frame.Pixels()[15 * frame.w + 127], 1.0f);
  }
}


}  // namespace

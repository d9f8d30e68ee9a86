#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_cpu.h"
#include "device/render_tile.h"
#include "util/debug.h"
#include "util/logging.h"
#include "util/system.h"
#include "util/task.h"

namespace vlt {
namespace {

// The worker pool for one test, with a fixed worker count.
struct Workers {
  explicit Workers(int n) { TaskScheduler::init(n); }
  ~Workers() { TaskScheduler::exit(); }
};

std::unique_ptr<CPUDevice> MakeDevice(Stats &stats) {
  DeviceInfo info;
  return std::unique_ptr<CPUDevice>(static_cast<CPUDevice *>(Device::create(info, stats, true)));
}

// Standard error of one call with renderer logging at verbosity 1.
template<typename F> std::string LoggedAtVerbosity1(F &&f) {
  logging_init("device_cpu_test");
  logging_start();
  logging_verbosity_set(1);
  testing::internal::CaptureStderr();
  f();
  std::string err = testing::internal::GetCapturedStderr();
  logging_init("device_cpu_test");
  return err;
}

TEST(CPUDeviceMemory, HostMemoryIsTheDeviceCopy) {
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);

  device_vector<float4> vec;
  float4 *host = vec.resize(100);
  host[7] = make_float4(1, 2, 3, 4);
  device->mem_alloc(vec, MEM_READ_ONLY);
  EXPECT_EQ(vec.device_pointer, vec.data_pointer);
  EXPECT_EQ(vec.device_size, 1600u);
  EXPECT_EQ(stats.mem_used.load(), 1600u);
  device->mem_copy_to(vec);
  device->mem_copy_from(vec, 0, 1, 100, 16);
  EXPECT_EQ(host[7].z, 3.0f);
  device->mem_zero(vec);
  EXPECT_EQ(host[7].z, 0.0f);
  device->mem_free(vec);
  EXPECT_EQ(vec.device_pointer, 0u);
  EXPECT_EQ(vec.device_size, 0u);
  EXPECT_EQ(stats.mem_used.load(), 0u);
  EXPECT_EQ(stats.mem_peak.load(), 1600u);

  // Never allocated, and empty: nothing is counted either way.
  device_vector<float4> never;
  never.resize(10);
  device->mem_free(never);
  device_vector<uchar4> empty;
  device->mem_alloc(empty, MEM_READ_WRITE);
  EXPECT_EQ(empty.device_pointer, 0u);
  device->mem_free(empty);
  EXPECT_EQ(stats.mem_used.load(), 0u);
}

TEST(CPUDeviceMemory, ConstantBlockOnlyUnderItsExactName) {
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);
  KernelConstants data;
  std::memset(&data, 0, sizeof(data));
  data.film.pass_stride = 8;
  for (const char *name : {"__DATA", "__Data", "data", "__data_"}) {
    device->const_copy_to(name, &data, sizeof(data));
    EXPECT_EQ(device->kernel_context.constants.film.pass_stride, 0) << name;
  }
  device->const_copy_to("__data", &data, sizeof(data));
  EXPECT_EQ(device->kernel_context.constants.film.pass_stride, 8);
}

TEST(CPUDeviceMemory, TextureBindsItsSlotAndLogs) {
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);
  device_vector<float4> image;
  image.resize(4, 2);
  std::string log = LoggedAtVerbosity1(
      [&] { device->tex_alloc("__tex_image_float4_007", image, 1, 2); });
  EXPECT_NE(log.find("Texture allocate: __tex_image_float4_007, 128 bytes."), std::string::npos)
      << log;

  const KernelImageSlot &slot = device->kernel_context.images[1031];
  EXPECT_EQ(slot.data, image.host());
  EXPECT_EQ(slot.width, 4);
  EXPECT_EQ(slot.height, 2);
  EXPECT_EQ(slot.interpolation, 1);
  EXPECT_EQ(slot.extension, 2);
  EXPECT_EQ(image.device_pointer, image.data_pointer);
  EXPECT_EQ(stats.mem_used.load(), 128u);

  // Freed, the binding stays until the name is bound again.
  device->tex_free(image);
  EXPECT_EQ(stats.mem_used.load(), 0u);
  EXPECT_EQ(slot.data, image.host());
}

TEST(CPUDeviceKernels, ConstructorNamesTheBuildItUses) {
  Stats stats;
  std::string log = LoggedAtVerbosity1([&] { MakeDevice(stats); });
  const std::string line = device_cpu_kernel_message(debug_flags(), system_cpu_capabilities());
  EXPECT_NE(log.find(line), std::string::npos) << log;

  // The switches act through the capability queries.
  CPUCapabilities all;
  all.sse2 = all.sse3 = all.ssse3 = all.sse41 = all.avx = all.avx2 = all.bmi1 = all.bmi2 = true;
  all.fma3 = all.f16c = all.sse = all.mmx = all.sse42 = true;
  struct Case {
    std::vector<const char *> switches;
    KernelIsa isa;
    const char *line;
  };
  const Case cases[] = {
      {{}, KERNEL_ISA_AVX2, "Will be using AVX2 kernels."},
      {{"VELTRA_CPU_NO_AVX2"}, KERNEL_ISA_AVX, "Will be using AVX kernels."},
      {{"VELTRA_CPU_NO_AVX2", "VELTRA_CPU_NO_AVX"}, KERNEL_ISA_SSE41, "Will be using SSE4.1 kernels."},
      {{"VELTRA_CPU_NO_AVX2", "VELTRA_CPU_NO_AVX", "VELTRA_CPU_NO_SSE41"}, KERNEL_ISA_SSE3,
       "Will be using SSE3kernels."},
      {{"VELTRA_CPU_NO_AVX2", "VELTRA_CPU_NO_AVX", "VELTRA_CPU_NO_SSE41", "VELTRA_CPU_NO_SSE3"},
       KERNEL_ISA_SSE2, "Will be using regular kernels."},
  };
  // A level listed above AVX2 checks the processor itself: where one runs,
  // it is the pick with no switch set.
  KernelIsa top = KERNEL_ISA_AVX2;
  for (int isa = KERNEL_ISA_COUNT - 1; isa > KERNEL_ISA_AVX2 && top == KERNEL_ISA_AVX2; isa--) {
    if (kernel_isa_runs_here(KernelIsa(isa))) {
      top = KernelIsa(isa);
    }
  }
  if (top != KERNEL_ISA_AVX2) {
    std::string name = kernel_entries(top)->name;
    for (char &ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(device_cpu_kernel_message(DebugFlags(), all), "Will be using " + name + " kernels.");
  }
  for (const Case &c : cases) {
    if (kernel_entries(c.isa) == nullptr || (c.switches.empty() && top != KERNEL_ISA_AVX2)) {
      continue;  // a build without this level (the sanitizer build), or one above it
    }
    for (const char *name : c.switches) setenv(name, "1", 1);
    const DebugFlags flags;
    for (const char *name : c.switches) unsetenv(name);
    EXPECT_EQ(device_cpu_kernel_message(flags, all), c.line);
  }
}

TEST(CPUDeviceTasks, PartsPerWorkerCount) {
  Workers workers(8);
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);

  struct Case {
    int type;
    int size;
    int parts;
  };
  // Shader points in parts of at most 256, film rows, path-trace copies.
  const Case cases[] = {{DeviceTask::SHADER, 1000, 8},   {DeviceTask::SHADER, 10000, 40},
                        {DeviceTask::SHADER, 5, 5},       {DeviceTask::FILM_CONVERT, 4, 4},
                        {DeviceTask::PATH_TRACE, 100, 8}};
  for (const Case &c : cases) {
    DeviceTask task(DeviceTask::Type(c.type));
    task.shader_w = c.size;
    task.w = 16;
    task.h = c.size;
    EXPECT_EQ(device->get_split_task_count(task), c.parts) << c.type << " " << c.size;
  }

  // Every part runs: one report per shader part and sample, one empty
  // acquire per path-trace part.
  std::vector<uint4> input(2 * 1000, make_uint4(0, uint(-1), 0, 0));
  std::vector<float4> output(2 * 1000);
  std::atomic<int> reports{0};
  DeviceTask shader(DeviceTask::SHADER);
  shader.shader_input = reinterpret_cast<uint64_t>(input.data());
  shader.shader_output = reinterpret_cast<uint64_t>(output.data());
  shader.shader_eval_type = 2;
  shader.shader_w = 1000;
  shader.num_samples = 3;
  shader.get_cancel = [] { return false; };
  shader.update_progress_sample = [&] { reports++; };
  device->task_add(shader);
  device->task_wait();
  EXPECT_EQ(reports.load(), 8 * 3);

  std::atomic<int> empty_acquires{0};
  DeviceTask path(DeviceTask::PATH_TRACE);
  path.acquire_tile = [&](Device *, RenderTile &) {
    empty_acquires++;
    return false;
  };
  path.release_tile = [](RenderTile &) {};
  path.get_cancel = [] { return false; };
  device->task_add(path);
  device->task_wait();
  EXPECT_EQ(empty_acquires.load(), 8);
}

// A shader task over points on no triangle, of samples each.
struct EmptyPoints {
  EmptyPoints(int points, int samples)
      : input(2 * size_t(points), make_uint4(0, uint(-1), 0, 0)), output(2 * size_t(points)) {
    task.shader_input = reinterpret_cast<uint64_t>(input.data());
    task.shader_output = reinterpret_cast<uint64_t>(output.data());
    task.shader_eval_type = 2;
    task.shader_w = points;
    task.num_samples = samples;
    task.get_cancel = [] { return false; };
    task.update_progress_sample = [this] { reports++; };
  }
  std::vector<uint4> input;
  std::vector<float4> output;
  std::atomic<int> reports{0};
  DeviceTask task{DeviceTask::SHADER};
};

TEST(CPUDeviceTasks, WaitingForTheOldestLeavesLaterTasksRunning) {
  Workers workers(4);
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);
  EmptyPoints first(8, 2), later(8, 1);
  // The later task's parts hold their workers until released; a wait that
  // took in the later task (or ran one of its parts) would never end, so
  // a watchdog releases them after a while and tells.
  std::atomic<bool> release{false}, watchdog_released{false};
  later.task.get_cancel = [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  };
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !release; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!release.exchange(true)) watchdog_released = true;
  });
  device->task_add(first.task);
  device->task_add(later.task);
  device->task_wait_oldest();
  // Every part of the first task ended: four parts, two samples each.
  EXPECT_EQ(first.reports.load(), 4 * 2);
  release = true;
  watchdog.join();
  EXPECT_FALSE(watchdog_released.load());
  device->task_wait();
  EXPECT_EQ(later.reports.load(), 4);
  // Nothing left to wait for.
  device->task_wait_oldest();
}

TEST(CPUDeviceTasks, WithoutWorkersTheWaiterRunsTheParts) {
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);
  EmptyPoints points(3, 2);
  device->task_add(points.task);
  device->task_wait_oldest();
  // No workers: the three points make one part.
  EXPECT_EQ(points.reports.load(), 2);
}

// One 4 x 3 tile of many samples, handed out once, into a buffer of
// four floats per pixel.
struct OneTile {
  explicit OneTile(CPUDevice &device) {
    KernelConstants data;
    std::memset(&data, 0, sizeof(data));
    data.film.pass_stride = 4;
    // Multi-jitter draws need no direction table; a zero camera makes no
    // ray, so each sample writes zero after the pixel set-up.
    data.integrator.sampling_pattern = 1;
    data.integrator.aa_samples = 1000;
    device.const_copy_to("__data", &data, sizeof(data));
    float *table = lookup.resize(1024);
    std::memset(table, 0, 1024 * sizeof(float));
    device.tex_alloc("__lookup_table", lookup, 0, 0);
    task.acquire_tile = [this](Device *, RenderTile &tile) {
      if (handed_out.exchange(true)) {
        return false;
      }
      tile.x = 10;
      tile.y = 20;
      tile.w = 4;
      tile.h = 3;
      tile.start_sample = 0;
      tile.num_samples = 1000;
      tile.offset = -(10 + 20 * 4);
      tile.stride = 4;
      tile.buffer = reinterpret_cast<uint64_t>(buffer.data());
      tile.rng_state = reinterpret_cast<uint64_t>(seeds.data());
      return true;
    };
    task.release_tile = [this](RenderTile &tile) { released_at = tile.sample; };
    task.update_progress_sample = [this] { reports++; };
    task.get_cancel = [this] { return reports.load() >= 3; };
  }
  std::vector<float> buffer = std::vector<float>(4 * 12, -1.0f);
  device_vector<float> lookup;
  std::vector<uint> seeds = std::vector<uint>(12, 0u);
  std::atomic<bool> handed_out{false};
  std::atomic<int> reports{0};
  int released_at = -1;
  DeviceTask task{DeviceTask::PATH_TRACE};
};

TEST(CPUDeviceTasks, PathTracePartSeesACancelWithinOneSample) {
  Workers workers(4);
  for (int isa = 0; isa < KERNEL_ISA_COUNT; isa++) {
    if (kernel_entries(KernelIsa(isa)) == nullptr) {
      continue;
    }
    Stats stats;
    std::unique_ptr<CPUDevice> device = MakeDevice(stats);
    device->pinned_isa = KernelIsa(isa);
    OneTile one(*device);
    device->task_add(one.task);
    device->task_wait();
    // The cancel shows after the third sample: that one is the last.
    EXPECT_EQ(one.reports.load(), 3) << isa;
    EXPECT_EQ(one.released_at, 3) << isa;
    // Every pixel was written by the samples it got.
    for (float v : one.buffer) {
      EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST(CPUDeviceLifetime, DestructionWaitsForRunningParts) {
  Workers workers(4);
  Stats stats;
  std::unique_ptr<CPUDevice> device = MakeDevice(stats);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ran_after{false};
  std::atomic<int> running{0};

  std::vector<uint4> input(2 * 8, make_uint4(0, uint(-1), 0, 0));
  std::vector<float4> output(2 * 8);
  DeviceTask task(DeviceTask::SHADER);
  task.shader_input = reinterpret_cast<uint64_t>(input.data());
  task.shader_output = reinterpret_cast<uint64_t>(output.data());
  task.shader_eval_type = 2;
  task.shader_w = 8;
  task.num_samples = 1000000;
  task.get_cancel = [&] {
    running++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (destroyed) ran_after = true;
    return false;
  };
  device->task_add(task);
  while (running.load() < 4) {
    std::this_thread::yield();
  }
  device.reset();
  destroyed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran_after.load());
}

}  // namespace
}  // namespace vlt

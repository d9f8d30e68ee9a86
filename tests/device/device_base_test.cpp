/*
 * Drives test::FakeDevice and checks what it logged and counted: call order, byte sizes, parts,
 * and texture calls in flight. Work goes in as a DeviceTask whose callbacks supply tiles and take
 * progress, while kernel hooks on the device stand for the rendering. The callbacks and hooks
 * capture test locals by reference, so task_wait or a join has to come before those results are
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_device.h"
#include "device/device.h"
#include "device/render_tile.h"
#include "util/time.h"

namespace vlt {
namespace {

TEST(DeviceBase, DisplayPixelsCopyByTheirElementSize) {
  test::FakeDevice device;
  device_vector<half4> half_pixels;
  device_vector<uchar4> byte_pixels;
  half_pixels.resize(16, 8);
  byte_pixels.resize(16, 8);
  device.pixels_alloc(half_pixels);
  device.pixels_copy_from(half_pixels, 2, 16, 3);
  // draw_pixels fetches the pixels itself before drawing, which accounts for the second copy pair
  // in the expected log.
  device.draw_pixels(byte_pixels, 0, 16, 8, 0, 0, 16, 8, false, DisplayDrawCallbacks());
  device.pixels_free(half_pixels);
  // The fake logs each pixel slot, then the base slot's memory call.
  const std::vector<std::string> ops = {"pixels_alloc",     "mem_alloc",
                                        "pixels_copy_from", "mem_copy_from",
                                        "pixels_copy_from", "mem_copy_from",
                                        "pixels_free",      "mem_free"};
  EXPECT_EQ(device.ops(), ops);
  EXPECT_EQ(device.mem_types[0], MEM_READ_WRITE);
  // calls runs parallel to the log, so 3 and 5 are the two mem_copy_from entries: three rows of
  // 8-byte half4 make 384 bytes, eight rows of 4-byte uchar4 make 512.
  EXPECT_EQ(device.calls[3].bytes, 16u * 3u * 8u);
  EXPECT_EQ(device.calls[5].bytes, 16u * 8u * 4u);
  EXPECT_EQ(device.live_memory(), 0u);

  // Base answers of a device without a shading system or tiles.
  EXPECT_EQ(device.shading_system_memory(), nullptr);
  EXPECT_TRUE(device.load_kernels(DeviceRequestedFeatures()));
  EXPECT_EQ(device.device_number(&device), 0);
  EXPECT_FALSE(device.have_error());
  device.fail_on("mem_zero");
  device.mem_zero(byte_pixels);
  EXPECT_TRUE(device.have_error());
}

// The fake runs path-trace parts as the CPU device does: every part pulls
// tiles until none is left, sample by sample, and releases each tile.
TEST(FakeDevice, RunsPathTraceAndFilmParts) {
  test::FakeDevice device(3);
  std::vector<RenderTile> queue(2);
  queue[0].w = 2;
  queue[0].h = 1;
  queue[0].start_sample = 8;
  queue[0].num_samples = 4;
  queue[1] = queue[0];
  queue[1].y = 1;
  DeviceTask task(DeviceTask::PATH_TRACE);
  // Returning false is what ends a part. With three parts and two tiles, at least one part gets no
  // tile at all.
  task.acquire_tile = [&](Device *, RenderTile &tile) {
    if (queue.empty()) return false;
    tile = queue.back();
    queue.pop_back();
    return true;
  };
  std::vector<int> progress_samples, released_samples;
  // These callbacks change plain vectors and ints without a lock, so the test counts on parts not
  // running at the same time.
  task.update_progress_sample = [&] { progress_samples.push_back(0); };
  task.release_tile = [&](RenderTile &tile) { released_samples.push_back(tile.sample); };
  task.get_cancel = [] { return false; };
  int traced = 0;
  device.path_kernel = [&](const RenderTile &, int, int, int sample) {
    EXPECT_GE(sample, 8);
    EXPECT_LT(sample, 12);
    traced++;
  };
  EXPECT_EQ(device.get_split_task_count(task), 3);
  device.task_add(task);
  device.task_wait();
  EXPECT_EQ(device.parts.size(), 3u);
  // Two tiles of two pixels with four samples each give 16 kernel calls, but progress comes once
  // per tile and sample, so 8. A tile is released with sample 12, one past its last sample, 8 + 4
  // - 1 = 11.
  EXPECT_EQ(traced, 2 * 2 * 4);
  EXPECT_EQ(progress_samples.size(), 8u);
  EXPECT_EQ(released_samples, (std::vector<int>{12, 12}));

  DeviceTask film(DeviceTask::FILM_CONVERT);
  film.x = 1;
  film.w = 2;
  film.h = 5;
  int converted = 0;
  device.film_kernel = [&](const DeviceTask &, int x, int) {
    EXPECT_TRUE(x == 1 || x == 2);
    converted++;
  };
  device.task_add(film);
  device.task_wait();
  EXPECT_EQ(converted, 10);
  // parts keeps growing across tasks: three from the path trace, three more from the film
  // conversion.
  EXPECT_EQ(device.parts.size(), 3u + 3u);
}

TEST(FakeDevice, CountsOverlappingTextureCalls) {
  test::FakeDevice device;
  device_vector<float> a, b;
  a.resize(4);
  b.resize(4);
  device.tex_alloc("__a", a, -1, 0);
  device.tex_free(a);
  EXPECT_EQ(device.max_concurrent_tex(), 1);

  // Each call waits inside until the other has started (or a few seconds
  // have gone by).
  std::atomic<int> inside{0};
  // Installed only after the calls made one at a time, which would otherwise sit out the timeout.
  // The counter never goes down, so whoever enters first is let go when the second arrives. If the
  // device ran the calls one after the other, the timeout would end the wait and the peak would
  // stay at 1.
  device.during_tex = [&] {
    inside++;
    const double start = time_seconds();
    while (inside.load() < 2 && time_seconds() - start < 5.0) {
      std::this_thread::yield();
    }
  };
  std::thread other([&] { device.tex_alloc("__b", b, -1, 0); });
  device.tex_alloc("__a", a, -1, 0);
  other.join();
  EXPECT_EQ(device.max_concurrent_tex(), 2);
  EXPECT_EQ(device.live_textures(), 2u);
}

}  // namespace
}  // namespace vlt

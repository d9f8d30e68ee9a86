/*
 * Runs MultiDevice over fake sub-devices that record the calls they receive. The owner's record
 * holds a handle of the multi-device, each sub-device has its own handle for the same memory, and
 * calls are translated between the two on the way down. Tasks are cut into bands of points or
 * rows, and results are collected again from whichever sub-device wrote them. Fakes with memory of
 * their own make a wrong source visible, since the other copies then lack the data. The last test
 * covers the list step that adds one combined entry for several devices of a kind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "device/device_multi.h"
#include "device/device_task.h"
#include "device/render_tile.h"
#include "util/logging.h"
#include "util/string.h"

namespace vlt {
namespace {

using test::FakeDevice;

// A multi-device over n fakes of one worker each, which the test can reach.
struct Multi {
  // The fakes are handed over as raw pointers: subs keeps a second set for the test to inspect,
  // and Multi deletes none of them itself. With own_memory set, a sub-device keeps a copy apart
  // from the host array, so data that was not transferred is really absent there.
  explicit Multi(int n, bool own_memory = false) {
    std::vector<Device *> made;
    for (int i = 0; i < n; i++) {
      subs.push_back(new FakeDevice(1));
      subs.back()->own_memory = own_memory;
      made.push_back(subs.back());
    }
    DeviceInfo info;
    info.type = DEVICE_MULTI;
    device.reset(new MultiDevice(info, stats, true, made));
  }
  // The handle sub-device i holds for the multi-device's handle.
  uint64_t handle(int i, uint64_t key) const { return device->devices[size_t(i)].lookup(key); }

  // Declared before device, so it is destroyed after it: the multi-device holds a reference to
  // these statistics while it is torn down.
  Stats stats;
  std::vector<FakeDevice *> subs;
  std::unique_ptr<MultiDevice> device;
};

// Reduces the recorded reads to (first row, row count) pairs, which is what the band checks
// compare.
std::vector<std::pair<int, int>> ReadRows(const FakeDevice &sub) {
  std::vector<std::pair<int, int>> rows;
  for (const FakeDevice::Read &r : sub.reads) rows.push_back({r.y, r.h});
  return rows;
}

TEST(MultiDevice, MirrorsMemoryUnderItsOwnHandles) {
  Multi m(3, true);
  device_vector<float> a, b, c;
  a.resize(250);  // 1000 bytes
  b.resize(10, 4);
  m.device->mem_alloc(a, MEM_READ_WRITE);
  m.device->mem_alloc(b, MEM_READ_ONLY);
  EXPECT_EQ(a.device_pointer, 1u);
  EXPECT_EQ(b.device_pointer, 2u);
  for (int i = 0; i < 3; i++) {
    // Own-memory fakes: every sub-device's handle is a copy of its own.
    EXPECT_NE(m.handle(i, 1), 0u);
    EXPECT_NE(m.handle(i, 1), a.data_pointer);
    // The last recorded type belongs to b, the second allocation, so the access mode has to reach
    // the sub-devices unchanged.
    EXPECT_EQ(m.subs[i]->mem_types.back(), MEM_READ_ONLY);
  }
  EXPECT_NE(m.handle(0, 1), m.handle(1, 1));
  // Memory is counted once for the multi-device and not once per sub-device: 1000 bytes for a and
  // 10 * 4 * 4 = 160 for b, although three copies exist.
  EXPECT_EQ(m.stats.mem_used, 1000u + 160u);

  // Every call sees the sub-device's handle and leaves the owner's.
  m.device->mem_copy_to(b);
  m.device->mem_zero(b);
  m.device->mem_copy_from(b, 0, 10, 4, sizeof(float));
  EXPECT_EQ(b.device_pointer, 2u);
  for (FakeDevice *sub : m.subs) {
    EXPECT_EQ(sub->ops(), (std::vector<std::string>{"mem_alloc", "mem_alloc", "mem_copy_to",
                                                    "mem_zero", "mem_copy_from"}));
  }

  // h = 10 over 3: bands of 3 rows, the last one takes the rest.
  b.resize(1, 10);
  m.device->mem_copy_from(b, 0, 1, 10, 4);
  EXPECT_EQ(ReadRows(*m.subs[0]).back(), std::make_pair(0, 3));
  EXPECT_EQ(ReadRows(*m.subs[1]).back(), std::make_pair(3, 3));
  EXPECT_EQ(ReadRows(*m.subs[2]).back(), std::make_pair(6, 4));

  // A freed record leaves every map and the statistics; its handle is
  // never given again.
  m.device->mem_free(a);
  EXPECT_EQ(a.device_pointer, 0u);
  EXPECT_EQ(m.stats.mem_used, 160u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m.handle(i, 1), 0u);
    // What remains alive on each fake is b alone.
    EXPECT_EQ(m.subs[i]->live_memory(), 1u);
  }
  // c was never resized, so it takes a handle but adds no bytes; the peak checked further down
  // stays at 1160.
  m.device->mem_alloc(c, MEM_READ_WRITE);
  EXPECT_EQ(c.device_pointer, 3u);
  EXPECT_EQ(m.device->next_key, 4u);

  // Display pixels are not counted; textures are, once.
  device_vector<uchar4> pixels;
  pixels.resize(4, 4);
  // The pixel buffer draws its handle from the same counter as ordinary memory, which is why it
  // gets 4 and the texture below gets 5.
  m.device->pixels_alloc(pixels);
  EXPECT_EQ(pixels.device_pointer, 4u);
  m.device->pixels_copy_from(pixels, 0, 4, 4);
  m.device->pixels_free(pixels);
  EXPECT_EQ(m.stats.mem_used, 160u);
  // The peak dates from when a and b were both alive, 1000 + 160 bytes; the pixels have not raised
  // it.
  EXPECT_EQ(m.stats.mem_peak, 1160u);
  EXPECT_EQ(m.handle(0, 4), 0u);

  device_vector<float> image;
  image.resize(256);
  logging_init(nullptr);
  logging_start();
  // Verbosity is raised before the capture, so that the allocation is the one call whose log is
  // collected. The expected text is built with the same number and size helpers, which keeps the
  // check independent of their formatting.
  logging_verbosity_set(1);
  testing::internal::CaptureStderr();
  m.device->tex_alloc("__image", image, 1, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  logging_init(nullptr);
  EXPECT_NE(log.find("Texture allocate: __image, " + string_human_readable_number(1024) +
                     " bytes. (" + string_human_readable_size(1024) + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(image.device_pointer, 5u);
  EXPECT_EQ(m.stats.mem_used, 160u + 1024u);
  for (FakeDevice *sub : m.subs) EXPECT_TRUE(sub->has_texture("__image"));
  m.device->tex_free(image);
  EXPECT_EQ(m.stats.mem_used, 160u);
  for (FakeDevice *sub : m.subs) EXPECT_EQ(sub->live_textures(), 0u);

  // A constant block has no record or handle to translate; it is simply passed on once to each
  // sub-device.
  float block[2] = {1.0f, 2.0f};
  m.device->const_copy_to("__data", block, sizeof(block));
  for (FakeDevice *sub : m.subs) ASSERT_EQ(sub->const_copies.size(), 1u);
  EXPECT_EQ(m.device->shading_system_memory(), nullptr);
}

TEST(MultiDevice, SplitsTasksOnePartPerSubDevice) {
  Multi m(2);
  device_vector<uint4> input;
  device_vector<float4> output, film;
  // Two input elements per point for 1001 points, one output element per point, and a film of 5 x
  // 7 = 35 pixels.
  input.resize(2002);
  output.resize(1001);
  film.resize(35);
  m.device->mem_alloc(input, MEM_READ_ONLY);
  m.device->mem_alloc(output, MEM_READ_WRITE);
  m.device->mem_alloc(film, MEM_READ_WRITE);

  // Points and film rows are divided by integer division with the remainder going to the last
  // part: 1001 / 2 gives 500 and 501, 7 / 2 gives 3 and 4. A path trace is not cut at all, since
  // sub-devices fetch tiles themselves, so both parts keep all 7 rows. The split count is the sum
  // over the sub-devices: 2 + 2 for the shader case, 1 + 1 for the others.
  const struct {
    DeviceTask::Type type;
    int first0, count0, first1, count1;  // shader points or film rows
    int split_count;
  } cases[] = {
      // 500 and 501 points, each two parts of at most 256 in the fake.
      {DeviceTask::SHADER, 0, 500, 500, 501, 4},
      {DeviceTask::FILM_CONVERT, 0, 3, 3, 4, 2},
      {DeviceTask::PATH_TRACE, 0, 7, 0, 7, 2},
  };
  for (const auto &c : cases) {
    DeviceTask task(c.type);
    task.shader_w = 1001;
    task.w = 5;
    task.h = 7;
    task.shader_input = input.device_pointer;
    task.shader_output = output.device_pointer;
    task.stride = 5;
    // Left 0 for shader tasks, so the case also covers a task with an unused handle among valid
    // ones.
    task.buffer = c.type == DeviceTask::SHADER ? 0 : film.device_pointer;
    EXPECT_EQ(m.device->get_split_task_count(task), c.split_count) << c.type;
    // Earlier cases left their parts recorded; without this the check for exactly one part would
    // fail from the second case on.
    for (FakeDevice *sub : m.subs) sub->tasks.clear();
    m.device->task_add(task);
    for (int i = 0; i < 2; i++) {
      FakeDevice &sub = *m.subs[size_t(i)];
      ASSERT_EQ(sub.tasks.size(), 1u) << c.type;
      const DeviceTask &part = sub.tasks[0];
      const int first = i == 0 ? c.first0 : c.first1, count = i == 0 ? c.count0 : c.count1;
      if (c.type == DeviceTask::SHADER) {
        EXPECT_EQ(part.shader_x, first);
        EXPECT_EQ(part.shader_w, count);
        // The part must carry the sub-device's own handle: the key in the original task means
        // nothing to it.
        EXPECT_EQ(part.shader_input, m.handle(i, input.device_pointer));
        EXPECT_EQ(part.shader_output, m.handle(i, output.device_pointer));
      }
      else {
        EXPECT_EQ(part.y, first) << c.type;
        EXPECT_EQ(part.h, count) << c.type;
        EXPECT_EQ(part.buffer, m.handle(i, film.device_pointer)) << c.type;
      }
      // A handle the task does not use stays 0.
      EXPECT_EQ(part.shader_output_luma, 0u);
      EXPECT_EQ(part.rgba_half, 0u);
    }
    m.device->task_cancel();
  }
  m.device->mem_free(input);
  m.device->mem_free(output);
  m.device->mem_free(film);
}

TEST(MultiDevice, TilesSubDevicesKernelsAndErrors) {
  Multi m(3);
  device_vector<float> buffer;
  device_vector<uint> rng;
  buffer.resize(64);
  rng.resize(64);
  m.device->mem_alloc(buffer, MEM_READ_WRITE);
  m.device->mem_alloc(rng, MEM_READ_WRITE);

  // Not part of the multi-device, so it stands for a caller whose device is not in the list.
  FakeDevice foreign;
  // Expected results of mapping a tile. For a listed sub-device the buffer key 1 and the rng key 2
  // become its own handles, and an rng handle of 0 stays 0. For a foreign or null device the
  // number is -1 and the tile keeps the multi-device's handles 1 and 2.
  const struct {
    Device *device;
    int number;
    uint64_t rng_in, buffer, rng_state;
  } tiles[] = {
      {m.subs[0], 0, 2, m.handle(0, 1), m.handle(0, 2)},
      {m.subs[2], 2, 0, m.handle(2, 1), 0},
      {&foreign, -1, 2, 1, 2},
      {nullptr, -1, 0, 1, 0},
  };
  for (const auto &c : tiles) {
    RenderTile tile;
    tile.w = tile.h = 2;
    tile.stride = 8;
    tile.buffer = buffer.device_pointer;
    tile.rng_state = c.rng_in;
    m.device->map_tile(c.device, tile);
    EXPECT_EQ(m.device->device_number(c.device), c.number);
    EXPECT_EQ(tile.buffer, c.buffer);
    EXPECT_EQ(tile.rng_state, c.rng_state);
  }

  // load_kernels asks in order and stops at the first refusal.
  m.subs[1]->kernels_load = false;
  EXPECT_FALSE(m.device->load_kernels(DeviceRequestedFeatures()));
  EXPECT_EQ(m.subs[0]->load_kernels_calls, 1);
  EXPECT_EQ(m.subs[1]->load_kernels_calls, 1);
  EXPECT_EQ(m.subs[2]->load_kernels_calls, 0);

  // The first sub-device in list order with an error gives it, and that
  // text stays once an earlier sub-device fails too.
  EXPECT_FALSE(m.device->have_error());
  // Sub-device 2 fails first in time, at mem_zero, and sub-device 1 second, at mem_copy_to. The
  // message reported is that of sub-device 1, so list order decides and not the order of failure.
  m.subs[2]->fail_on("mem_zero");
  m.subs[1]->fail_on("mem_copy_to");
  m.device->mem_zero(buffer);
  m.device->mem_copy_to(buffer);
  // Reading the message here matters for the second half: sub-device 0 fails only afterwards, and
  // although it comes earlier in the list its text must not replace the one already given.
  EXPECT_EQ(m.device->error_message(), "fake mem_copy_to failure");
  m.subs[0]->fail_on("mem_zero");
  m.device->mem_zero(buffer);
  EXPECT_EQ(m.subs[0]->error_message(), "fake mem_zero failure");
  EXPECT_EQ(m.device->error_message(), "fake mem_copy_to failure");
  m.device->mem_free(buffer);
  m.device->mem_free(rng);
}

// Nothing to make, or a sub-device that cannot be made: no multi-device,
// and one over no sub-devices divides nothing.
TEST(MultiDevice, NoOrUnmadeSubDevices) {
  Stats stats;
  DeviceInfo cpu, none;
  none.type = DEVICE_NONE;
  // An empty list, one good entry followed by one that cannot be made, and a bad entry alone. The
  // middle case shows that a partly built set is given up as a whole.
  const std::vector<std::vector<DeviceInfo>> lists = {{}, {cpu, none}, {none}};
  for (const auto &list : lists) {
    DeviceInfo info;
    info.type = DEVICE_MULTI;
    info.multi_devices.assign(list.begin(), list.end());
    EXPECT_EQ(Device::create(info, stats, true), nullptr) << list.size();
  }
  DeviceInfo info;
  info.type = DEVICE_MULTI;
  info.multi_devices = {cpu, cpu};
  std::unique_ptr<Device> two(Device::create(info, stats, true));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(static_cast<MultiDevice *>(two.get())->devices.size(), 2u);

  // A null entry marks the device as incomplete and leaves it with no sub-devices. The calls below
  // take row ranges or tasks that would be divided by the number of sub-devices, so each has to
  // cope with a count of 0.
  MultiDevice empty(info, stats, true, {nullptr});
  EXPECT_FALSE(empty.complete());
  device_vector<float> rows;
  rows.resize(4, 4);
  empty.mem_alloc(rows, MEM_READ_WRITE);
  empty.mem_copy_from(rows, 0, 4, 4, 4);
  empty.pixels_copy_from(rows, 0, 4, 4);
  empty.draw_pixels(rows, 0, 4, 4, 0, 0, 4, 4, false, DisplayDrawCallbacks());
  DeviceTask task(DeviceTask::FILM_CONVERT);
  task.w = task.h = 4;
  // No sub-device means no part, so the count is 0 and not 1.
  EXPECT_EQ(empty.get_split_task_count(task), 0);
  empty.task_add(task);
  empty.task_wait();
  empty.mem_free(rows);
  EXPECT_FALSE(empty.have_error());
}

// Sub-devices with memory of their own: each result is read back from the
// sub-device that computed it.
TEST(MultiDevice, ShaderOutputsComeFromTheirWriters) {
  // Parts are cut by points but read back by rows, and the two cuts can differ. With 5 points on 2
  // sub-devices the first computes points 0 and 1, which are rows 0 to 3 at two rows per point. An
  // even cut of the 10 rows would take row 4 from it as well, though the second sub-device wrote
  // that row. With 1 point on 2 sub-devices the first part is empty (1 / 2 = 0), so both rows have
  // to come from the second.
  const struct {
    int eval_type, points, subs;
  } cases[] = {
      {11, 5, 2},  // mean and spread per point: point 2 spans rows 4 and 5
      {11, 7, 3},
      {3, 5, 2},  // one value per point
      {11, 1, 2},
  };
  for (const auto &c : cases) {
    Multi m(c.subs, true);
    const int per_point = c.eval_type == 3 ? 1 : 2;
    for (FakeDevice *sub : m.subs) {
      // The kernel stores the point number in x and 1 in w. As the output is zeroed first, a row
      // fetched from a sub-device that did not compute it shows w = 0, even for point 0, where x
      // would match by chance.
      sub->kernel = [per_point](const DeviceTask &part, int x, int) {
        float4 *out = reinterpret_cast<float4 *>(part.shader_output);
        for (int k = 0; k < per_point; k++) out[x * per_point + k] = make_float4(float(x), k, 1, 1);
      };
    }
    device_vector<float4> output;
    output.resize(size_t(c.points * per_point));
    m.device->mem_alloc(output, MEM_READ_WRITE);
    m.device->mem_zero(output);
    DeviceTask task(DeviceTask::SHADER);
    task.shader_output = output.device_pointer;
    task.shader_eval_type = c.eval_type;
    task.shader_w = c.points;
    task.get_cancel = [] { return false; };
    m.device->task_add(task);
    m.device->task_wait();
    // Reads one element per row, so the row index equals the output index and a band boundary may
    // fall between the two rows of a point.
    m.device->mem_copy_from(output, 0, 1, int(output.size()), sizeof(float4));
    for (int i = 0; i < int(output.size()); i++) {
      EXPECT_EQ(output[size_t(i)].x, float(i / per_point)) << c.points << " row " << i;
      EXPECT_EQ(output[size_t(i)].w, 1.0f) << c.points << " row " << i;
    }
    m.device->mem_free(output);
  }
}

// A 5 x 3 frame traced in 2 x 2 tiles, converted to display bytes and read
// back: tiles that all went to sub-device 1, tiles of both, or a buffer
// uploaded whole and a film convert of one row.
TEST(MultiDevice, RenderRowsComeFromTheirWriters) {
  const int W = 5, H = 3;
  // Gives a different value for each pixel, from 1 at (0, 0) to 25 at (4, 2). None is 0, so
  // missing data stands out against the zero fill, and all fit a byte exactly after conversion.
  auto value = [](int x, int y) { return float(1 + x + 10 * y); };
  // The frame has 3 tile columns and 2 tile rows, so six entries assign the tiles row by row. In
  // the second case row 0 mixes pixels of sub-devices 0, 1 and 0, which means ownership cannot be
  // kept per row. The film convert splits 3 rows into 1 and 2: in the first case sub-device 0
  // converts row 0, which sub-device 1 traced. A one-row convert gives sub-device 0 no rows and
  // sub-device 1 the single one.
  const struct {
    std::vector<int> tile_subs;  // sub-device of each tile; empty: upload
    int film_y, film_h;
    bool draw;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1}, 0, 3, false},
      {{0, 1, 0, 1, 0, 1}, 0, 3, false},
      {{1, 0, 0, 1, 1, 0}, 0, 3, true},
      {{}, 1, 1, false},
      {{}, 1, 1, true},
  };
  for (const auto &c : cases) {
    Multi m(2, true);
    device_vector<float> buffer;
    device_vector<uchar4> rgba;
    float *host = buffer.resize(W * H * 4);
    rgba.resize(W, H);
    // Allocated and cleared before anything runs, so values found later must have come from the
    // kernels or from the explicit upload.
    std::fill(host, host + W * H * 4, 0.0f);
    m.device->mem_alloc(buffer, MEM_READ_WRITE);
    m.device->pixels_alloc(rgba);
    for (FakeDevice *sub : m.subs) {
      // Writes the first of the four floats of a pixel, into the memory of the sub-device that
      // runs the tile.
      sub->path_kernel = [&](const RenderTile &tile, int x, int y, int) {
        reinterpret_cast<float *>(tile.buffer)[(tile.offset + x + y * tile.stride) * 4] =
            value(x, y);
      };
      // Reads the traced pixels from the converting sub-device's own buffer. Rows traced elsewhere
      // therefore have to arrive there before the conversion starts.
      sub->film_kernel = [](const DeviceTask &part, int x, int y) {
        const int i = part.offset + x + y * part.stride;
        const float v = reinterpret_cast<const float *>(part.buffer)[i * 4];
        reinterpret_cast<uchar4 *>(part.rgba_byte)[i] = make_uchar4(uchar(v), 0, 0, 255);
      };
    }
    if (c.tile_subs.empty()) {
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) host[(x + y * W) * 4] = value(x, y);
      // The upload reaches both sub-devices, so after it either of them can supply a row; no tile
      // task runs in this branch.
      m.device->mem_copy_to(buffer);
    }
    else {
      std::vector<RenderTile> queues[2];
      int k = 0;
      for (int y = 0; y < H; y += 2) {
        // k runs over the tiles in the order used by tile_subs, across a row first and then down.
        for (int x = 0; x < W; x += 2, k++) {
          RenderTile tile;
          tile.x = x;
          tile.y = y;
          // Tiles at the edges shrink to the frame: the third column is 5 - 4 = 1 pixel wide and
          // the second tile row 3 - 2 = 1 pixel high.
          tile.w = std::min(2, W - x);
          tile.h = std::min(2, H - y);
          tile.num_samples = 1;
          tile.stride = W;
          tile.buffer = buffer.device_pointer;
          queues[c.tile_subs[size_t(k)]].push_back(tile);
        }
      }
      DeviceTask task(DeviceTask::PATH_TRACE);
      // Called by the sub-devices while they work. Each has one worker and takes tiles from its
      // own queue, so no two threads touch the same vector. Tiles come off the back, in reverse
      // order, which does not affect the result. The handle must be mapped before the tile is
      // returned, because the kernel uses it directly; false ends the sub-device's loop.
      task.acquire_tile = [&](Device *sub, RenderTile &tile) {
        std::vector<RenderTile> &queue = queues[m.device->device_number(sub)];
        if (queue.empty()) return false;
        tile = queue.back();
        queue.pop_back();
        m.device->map_tile(sub, tile);
        return true;
      };
      task.release_tile = [](RenderTile &) {};
      task.get_cancel = [] { return false; };
      m.device->task_add(task);
      // The conversion reads what the tiles wrote, so tracing has to be finished before the film
      // task is added.
      m.device->task_wait();
    }
    DeviceTask film(DeviceTask::FILM_CONVERT);
    film.y = c.film_y;
    film.w = W;
    film.h = c.film_h;
    film.stride = W;
    film.buffer = buffer.device_pointer;
    film.rgba_byte = rgba.device_pointer;
    m.device->task_add(film);
    m.device->task_wait();

    // Drawing and reading back are two routes to the host pixels, and both must leave the
    // converted rows in rgba for the comparison below.
    if (c.draw) {
      m.device->draw_pixels(rgba, c.film_y, W, c.film_h, 0, 0, W, c.film_h, false,
                            DisplayDrawCallbacks());
    }
    else {
      m.device->pixels_copy_from(rgba, c.film_y, W, c.film_h);
    }
    // Wipes the host copy, including what the upload cases placed there, so the comparison sees
    // data read back from the sub-devices.
    std::fill(host, host + W * H * 4, 0.0f);
    m.device->mem_copy_from(buffer, 0, W, H, 4 * sizeof(float));
    const std::string name = std::to_string(&c - cases);
    // Only converted rows are compared; in the one-row cases the other rows of rgba were not
    // written.
    for (int y = c.film_y; y < c.film_y + c.film_h; y++) {
      for (int x = 0; x < W; x++) {
        EXPECT_EQ(host[(x + y * W) * 4], value(x, y)) << name << ": " << x << ", " << y;
        EXPECT_EQ(rgba[size_t(x + y * W)].x, uchar(value(x, y))) << name << ": " << x << ", " << y;
      }
    }
    m.device->pixels_free(rgba);
    m.device->mem_free(buffer);
  }
}

TEST(MultiDeviceList, EntriesOfTwoOrMoreDevicesOfAKind) {
  // The description doubles as the id, so two cards of the same model also share an id in these
  // lists.
  auto gpu = [](DeviceType type, const std::string &description, bool display = false) {
    DeviceInfo info;
    info.type = type;
    info.description = description;
    info.id = description;
    info.display_device = display;
    return info;
  };
  DeviceInfo cpu;
  cpu.description = "Host";
  // One device of a kind yields no combined entry. Otherwise the words shared at the front of the
  // descriptions are written once and repeated models are counted: Card X 100, 200 and 200 become
  // "Card X 100 + 200 (2x)", with three sub-devices for two names. In these cases the entry comes
  // first, with suffix 0, when no card drives a display, and last, with suffix 2, when one does. A
  // single display card is enough to mark the entry as a display device.
  const struct {
    std::vector<DeviceInfo> devices;
    // The multi entry's position in the list (-1: none), id, description
    // and sub-device count.
    int at;
    std::string id, description;
    size_t subs;
    bool display;
  } cases[] = {
      {{gpu(DEVICE_CUDA, "Card X 100"), cpu}, -1, "", "", 0, false},
      {{gpu(DEVICE_CUDA, "Card X 100"), gpu(DEVICE_CUDA, "Card X 200"),
        gpu(DEVICE_CUDA, "Card X 200"), cpu},
       0, "CUDA_MULTI_0", "Card X 100 + 200 (2x)", 3, false},
      {{gpu(DEVICE_CUDA, "Alpha"), gpu(DEVICE_CUDA, "Alpha")}, 0, "CUDA_MULTI_0", "Alpha (2x)", 2,
       false},
      {{cpu, gpu(DEVICE_CUDA, "Card A", true), gpu(DEVICE_CUDA, "Card B")},
       3, "CUDA_MULTI_2", "Card A + B", 2, true},
      {{cpu, gpu(DEVICE_OPENCL, "Dev", true), gpu(DEVICE_OPENCL, "Dev", true)},
       3, "OPENCL_MULTI_2", "Dev (2x)", 2, true},
  };
  for (const auto &c : cases) {
    vector<DeviceInfo> devices(c.devices.begin(), c.devices.end());
    device_multi_info(devices);
    int found = -1;
    for (size_t i = 0; i < devices.size(); i++) {
      if (devices[i].type == DEVICE_MULTI) {
        EXPECT_EQ(found, -1) << c.id << ": one entry only";
        found = int(i);
      }
    }
    ASSERT_EQ(found, c.at) << c.id;
    if (found < 0) continue;
    const DeviceInfo &multi = devices[size_t(found)];
    // The single devices stay in the list; the combined entry is added to them and replaces none.
    EXPECT_EQ(devices.size(), c.devices.size() + 1);
    EXPECT_EQ(multi.id, c.id);
    EXPECT_EQ(multi.description, c.description);
    EXPECT_EQ(multi.multi_devices.size(), c.subs);
    EXPECT_EQ(multi.display_device, c.display);
    EXPECT_EQ(multi.num, 0);
  }
}

}  // namespace
}  // namespace vlt

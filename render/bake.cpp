#include "render/bake.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/device_task.h"
#include "render/integrator.h"
#include "render/scene.h"
#include "util/progress.h"

namespace vlt {

namespace {

uint float_bits(float f) {
  uint bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// Texels of later chunks kept in flight while the bake waits for the
// oldest: 256 parts, a few per worker on any machine, in about 4 MB.
constexpr size_t kTexelsQueuedBehindTheOldest = 65536;

// Spare chunks kept beyond this many are freed: tiny chunks can have
// thousands in flight.
constexpr size_t kMaxSpareChunks = 64;

// The host array of n elements, its old contents dropped: growing it keeps
// no copy of them.
template<typename T> T *resize_for_reuse(device_vector<T> &v, size_t n) {
  if (v.data.capacity() < n) {
    v.clear();
  }
  return v.resize(n);
}

}  // namespace

// One chunk's device copies and the progress reports of its parts.
struct BakeChunk {
  size_t offset = 0;
  size_t size = 0;
  device_vector<uint4> input;
  device_vector<float4> output;
  int64_t expected_reports = 0;
  // valid_before[i]: valid texels among the chunk's first i.
  std::vector<int> valid_before;
  // Its own cache line: every part bumps it after each sample.
  alignas(64) std::atomic<int64_t> reports{0};
};

// Bake data.

BakeData::BakeData(int object, size_t tri_offset, size_t num_pixels)
    : m_object(object),
      m_tri_offset(tri_offset),
      m_num_pixels(num_pixels),
      m_primitive(num_pixels, 0),
      m_u(num_pixels, 0.0f),
      m_v(num_pixels, 0.0f),
      m_dudx(num_pixels, 0.0f),
      m_dudy(num_pixels, 0.0f),
      m_dvdx(num_pixels, 0.0f),
      m_dvdy(num_pixels, 0.0f) {}

BakeData::~BakeData() {}

void BakeData::set(size_t i, int prim, float2 uv, float dudx, float dudy, float dvdx, float dvdy) {
  m_primitive[i] = prim == -1 ? -1 : int(m_tri_offset) + prim;
  m_u[i] = uv.x;
  m_v[i] = uv.y;
  m_dudx[i] = dudx;
  m_dudy[i] = dudy;
  m_dvdx[i] = dvdx;
  m_dvdy[i] = dvdy;
}

void BakeData::set_null(size_t i) { m_primitive[i] = -1; }

uint4 BakeData::data(size_t i) const {
  return make_uint4(uint(m_object), uint(m_primitive[i]), float_bits(m_u[i]), float_bits(m_v[i]));
}

uint4 BakeData::differentials(size_t i) const {
  return make_uint4(float_bits(m_dudx[i]), float_bits(m_dudy[i]), float_bits(m_dvdx[i]),
                    float_bits(m_dvdy[i]));
}

// 18 is the back-face probe of lightmap texels.
bool is_antialiased_eval_type(int type) { return type != 3 && type != 4 && type != 18; }

// Bake manager.

BakeManager::BakeManager()
    : need_update(true),
      num_samples(0),
      total_tasks(0),
      bake_data(nullptr),
      baking(false),
      shader_limit(0x40000) {}

BakeManager::~BakeManager() { delete bake_data; }

BakeData *BakeManager::init(int object, size_t tri_offset, size_t num_pixels) {
  bake_data = new BakeData(object, tri_offset, num_pixels);
  return bake_data;
}

void BakeManager::set_shader_limit(size_t width, size_t height) {
  const double size = double(width) * double(height);
  // A zero size would never advance the chunks.
  shader_limit = std::max<size_t>(size_t(std::pow(2.0, std::ceil(std::log2(size)))), 1);
}

bool BakeManager::bake(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress,
                       int shader_type, int pass_filter, BakeData *bake_data_, float4 result[],
                       float4 second[]) {
  const size_t num_pixels = bake_data_->size();
  const size_t limit = std::max<size_t>(shader_limit, 1);
  const bool antialiased = is_antialiased_eval_type(shader_type);
  progress.reset_sample();

  total_tasks = 0;
  for (size_t offset = 0; offset < num_pixels; offset += limit) {
    DeviceTask task(DeviceTask::SHADER);
    task.shader_w = int(std::min(limit, num_pixels - offset));
    total_tasks += device->get_split_task_count(task);
  }
  num_samples = antialiased ? scene->integrator->aa_samples : 1;
  int64_t valid = 0;
  for (size_t i = 0; i < num_pixels; i++) valid += bake_data_->is_valid(i) ? 1 : 0;
  total_work = valid * num_samples;
  work_done.store(0, std::memory_order_relaxed);

  if (num_pixels == 0) {
    baking = false;
    return true;
  }

  // Welford's sum of squared deviations over s samples becomes the
  // variance of the mean with 1 / (s (s - 1)); 64-bit, since s (s - 1)
  // leaves int32 from 46342 samples.
  const int64_t s = num_samples;
  const float variance_scale = s >= 2 ? 1.0f / float(s * (s - 1)) : 1.0f;

  // Chunks in flight: later chunks' parts are queued before the bake waits
  // for the oldest, so the workers never run dry at a chunk's end while it
  // collects that chunk's results. Small chunks keep more in flight, enough
  // that the queue outlasts a slow wake-up of the waiting thread.
  const size_t records = antialiased ? 2 : 1;
  std::deque<std::unique_ptr<BakeChunk>> in_flight;
  // An exception (out of memory) leaving while parts run must not free the
  // chunks under the workers that write them: stop and wait for them first.
  struct StopPartsOnUnwind {
    Device *device;
    int exceptions = std::uncaught_exceptions();
    ~StopPartsOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) {
        device->task_cancel();
        device->task_wait();
      }
    }
  } stop_parts{device};
  size_t in_flight_texels = 0;
  size_t next_offset = 0;
  auto want_more = [&]() {
    if (next_offset >= num_pixels || progress.get_cancel()) {
      return false;
    }
    return in_flight.size() < 2 ||
           in_flight_texels - in_flight.front()->size < kTexelsQueuedBehindTheOldest;
  };
  // A chunk whose device copies are freed goes back to the spares.
  auto retire = [&](std::unique_ptr<BakeChunk> chunk) {
    if (spare_chunks.size() < kMaxSpareChunks) {
      spare_chunks.push_back(std::move(chunk));
    }
  };
  auto launch = [&]() {
    std::unique_ptr<BakeChunk> chunk;
    if (spare_chunks.empty()) {
      chunk.reset(new BakeChunk);
    }
    else {
      chunk = std::move(spare_chunks.back());
      spare_chunks.pop_back();
    }
    chunk->offset = next_offset;
    chunk->size = std::min(limit, num_pixels - next_offset);
    next_offset += chunk->size;
    uint4 *input = resize_for_reuse(chunk->input, chunk->size * 2);
    chunk->valid_before.resize(chunk->size + 1);
    chunk->valid_before[0] = 0;
    for (size_t i = 0; i < chunk->size; i++) {
      input[i * 2] = bake_data_->data(chunk->offset + i);
      input[i * 2 + 1] = bake_data_->differentials(chunk->offset + i);
      chunk->valid_before[i + 1] =
          chunk->valid_before[i] + (bake_data_->is_valid(chunk->offset + i) ? 1 : 0);
    }
    resize_for_reuse(chunk->output, chunk->size * records);
    chunk->reports.store(0, std::memory_order_relaxed);

    // The kernel reads the scene as it is now.
    device->const_copy_to("__data", &dscene->data, sizeof(dscene->data));

    device->mem_alloc(chunk->input, MEM_READ_ONLY);
    device->mem_copy_to(chunk->input);
    device->mem_alloc(chunk->output, MEM_READ_WRITE);
    device->mem_zero(chunk->output);

    DeviceTask task(DeviceTask::SHADER);
    task.shader_input = chunk->input.device_pointer;
    task.shader_output = chunk->output.device_pointer;
    task.shader_eval_type = shader_type;
    task.shader_filter = pass_filter;
    task.shader_x = 0;
    task.offset = int(chunk->offset);
    task.shader_w = int(chunk->size);
    task.num_samples = num_samples;
    task.get_cancel = [&progress] { return progress.get_cancel(); };
    BakeChunk *counted = chunk.get();
    task.update_progress_range = [this, counted](int x, int w) {
      const std::vector<int> &before = counted->valid_before;
      work_done.fetch_add(before[size_t(x + w)] - before[size_t(x)], std::memory_order_relaxed);
    };
    task.update_progress_sample = [&progress, counted] {
      counted->reports.fetch_add(1, std::memory_order_relaxed);
      progress.increment_sample_update();
    };
    chunk->expected_reports = int64_t(device->get_split_task_count(task)) * num_samples;
    device->task_add(task);
    in_flight_texels += chunk->size;
    in_flight.push_back(std::move(chunk));
  };

  launch();
  bool complete = true;
  while (!in_flight.empty()) {
    while (want_more()) {
      launch();
    }
    device->task_wait_oldest();
    std::unique_ptr<BakeChunk> chunk = std::move(in_flight.front());
    in_flight.pop_front();
    in_flight_texels -= chunk->size;

    // A part that saw the cancel (or failed) left its last sample
    // unreported: only a chunk with every sample of every part is written.
    if (chunk->reports.load(std::memory_order_relaxed) != chunk->expected_reports) {
      complete = false;
    }
    if (complete) {
      device->mem_copy_from(chunk->output, 0, 1, int(chunk->output.size()), sizeof(float4));
    }
    device->mem_free(chunk->input);
    device->mem_free(chunk->output);
    if (!complete) {
      retire(std::move(chunk));
      break;
    }

    const float4 *output = chunk->output.host();
    for (size_t i = 0; i < chunk->size; i++) {
      const size_t texel = chunk->offset + i;
      if (!bake_data_->is_valid(texel)) {
        continue;
      }
      const size_t k = i * records;
      result[texel] = output[k];
      if (antialiased && second != nullptr) {
        second[texel] = s >= 2 ? output[k + 1] * variance_scale : output[k + 1];
      }
    }
    retire(std::move(chunk));
    if (progress.get_cancel()) {
      complete = false;
      break;
    }
  }

  if (!complete) {
    if (!progress.get_cancel()) {
      // Not cancelled: a part failed, and its error surfaces here.
      device->task_wait();
    }
    // The parts of a chunk still in flight stop after their sample.
    device->task_cancel();
    for (std::unique_ptr<BakeChunk> &chunk : in_flight) {
      device->mem_free(chunk->input);
      device->mem_free(chunk->output);
      retire(std::move(chunk));
    }
    baking = false;
    return false;
  }
  // Errors the parts raised surface here.
  device->task_wait();

  baking = false;
  return true;
}

void BakeManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/, Scene * /*scene*/,
                                Progress &progress) {
  if (!need_update) {
    return;
  }
  if (progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void BakeManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {
  spare_chunks.clear();
}

int BakeManager::shader_type_to_pass_filter(int type, int pass_filter) {
  const int component_flags = pass_filter & 0x7;
  switch (type) {
    case 10:
      return 0x100;
    case 11:
      return pass_filter;
    case 12:
      return 1;
    case 13:
      return 8 | component_flags;
    case 14:
      return 16 | component_flags;
    case 15:
      return 32 | component_flags;
    case 16:
      return 64 | component_flags;
    default:
      return 0;
  }
}

}  // namespace vlt

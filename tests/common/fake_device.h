#ifndef TESTS_COMMON_FAKE_DEVICE_H
#define TESTS_COMMON_FAKE_DEVICE_H

// A device for tests: it logs every memory, texture, pixel and constant
// call, keeps each constant copy, splits tasks as the CPU device does (one
// part per worker, shader parts of at most 256 points) and runs scripted
// kernels on the host arrays, which double as the device copies: shader
// points, film-convert pixels, and path-trace pixels of the tiles its parts
// acquire. It counts tex_* calls that overlap in time, and can fail a chosen
// call by setting its error text. With own_memory set it keeps device copies
// of its own, as a GPU does: the handles are their addresses, kernels write
// through them, and the host sees results only through mem_copy_from.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_task.h"
#include "device/render_tile.h"

namespace vlt {
namespace test {

class FakeDevice : public Device {
 public:
  struct Call {
    std::string op;
    // The array's name for tex_* and const_copy_to, else empty.
    std::string name;
    uint64_t bytes;
  };
  // The rows of a mem_copy_from.
  struct Read {
    int y, w, h, elem;
  };
  struct ConstCopy {
    std::string name;
    std::vector<char> bytes;
  };
  // Evaluates point x of a shader task part for one sample.
  typedef std::function<void(const DeviceTask &part, int x, int sample)> ShaderKernel;
  // Converts pixel (x, y) of a film-convert part.
  typedef std::function<void(const DeviceTask &part, int x, int y)> FilmKernel;
  // Traces one sample of pixel (x, y) of an acquired tile.
  typedef std::function<void(const RenderTile &tile, int x, int y, int sample)> PathKernel;

  explicit FakeDevice(int workers = 4, const DeviceInfo &info = DeviceInfo())
      : Device(info, stats_, true), workers(workers) {}

  // The first call with this op (and name, when given) sets the error text;
  // the call itself still happens.
  void fail_on(const std::string &op, const std::string &name = std::string()) {
    fail_op_ = op;
    fail_name_ = name;
  }

  void mem_alloc(device_memory &mem, MemoryType type) override {
    mem.device_pointer = own_copy(mem, false);
    mem.device_size = mem.memory_size();
    memory_[&mem] = mem.device_size;
    stats.mem_alloc(mem.device_size);
    log("mem_alloc", "", mem.device_size);
    mem_types.push_back(type);
  }
  void mem_copy_to(device_memory &mem) override {
    const auto it = copies_.find(&mem);
    if (it != copies_.end() && mem.data_pointer != 0) {
      std::memcpy(it->second.data(), reinterpret_cast<void *>(mem.data_pointer),
                  std::min<size_t>(it->second.size(), mem.memory_size()));
    }
    log("mem_copy_to", "", mem.memory_size());
  }
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override {
    reads.push_back({y, w, h, elem});
    const auto it = copies_.find(&mem);
    if (it != copies_.end() && mem.data_pointer != 0) {
      const size_t begin = size_t(y) * size_t(w) * size_t(elem);
      const size_t end = std::min<size_t>(begin + size_t(w) * size_t(h) * size_t(elem),
                                          std::min<size_t>(it->second.size(), mem.memory_size()));
      if (begin < end) {
        std::memcpy(reinterpret_cast<char *>(mem.data_pointer) + begin, it->second.data() + begin,
                    end - begin);
      }
    }
    log("mem_copy_from", "", uint64_t(w) * uint64_t(h) * uint64_t(elem));
  }
  void mem_zero(device_memory &mem) override {
    const auto it = copies_.find(&mem);
    if (it != copies_.end()) {
      std::fill(it->second.begin(), it->second.end(), char(0));
    }
    else if (mem.data_pointer != 0) {
      std::memset(reinterpret_cast<void *>(mem.data_pointer), 0, mem.memory_size());
    }
    log("mem_zero", "", mem.memory_size());
  }
  void mem_free(device_memory &mem) override {
    const auto it = memory_.find(&mem);
    if (it != memory_.end()) {
      stats.mem_free(it->second);
      memory_.erase(it);
      log("mem_free", "", mem.device_size);
    }
    copies_.erase(&mem);
    mem.device_pointer = 0;
    mem.device_size = 0;
  }
  void const_copy_to(const char *name, void *host, size_t size) override {
    const char *bytes = static_cast<const char *>(host);
    const_copies.push_back({name, std::vector<char>(bytes, bytes + size)});
    log("const_copy_to", name, size);
  }
  void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) override {
    TexCall counted(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    mem.device_pointer = own_copy(mem, true);
    mem.device_size = mem.memory_size();
    textures_[&mem] = name;
    allocated.push_back(name);
    log("tex_alloc", name, mem.device_size);
  }
  void tex_free(device_memory &mem) override {
    TexCall counted(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = textures_.find(&mem);
    if (it != textures_.end()) {
      log("tex_free", it->second, mem.device_size);
      textures_.erase(it);
    }
    copies_.erase(&mem);
    mem.device_pointer = 0;
    mem.device_size = 0;
  }
  // Logged, then the base slots (which log their mem_* calls).
  void pixels_alloc(device_memory &mem) override {
    log("pixels_alloc", "", mem.memory_size());
    Device::pixels_alloc(mem);
  }
  void pixels_copy_from(device_memory &mem, int y, int w, int h) override {
    log("pixels_copy_from", "", uint64_t(w) * uint64_t(h));
    Device::pixels_copy_from(mem, y, w, h);
  }
  void pixels_free(device_memory &mem) override {
    log("pixels_free", "", mem.device_size);
    Device::pixels_free(mem);
  }

  bool load_kernels(const DeviceRequestedFeatures & /*requested_features*/) override {
    load_kernels_calls++;
    return kernels_load;
  }

  int get_split_task_count(DeviceTask &task) override {
    return task.type == DeviceTask::SHADER ? task.get_subtask_count(workers, 256)
                                           : task.get_subtask_count(workers);
  }
  void task_add(DeviceTask &task) override {
    tasks.push_back(task);
    task.split(queue_, workers, task.type == DeviceTask::SHADER ? 256 : 0);
  }
  // Runs the queued parts in order, as a worker would. Shader parts: per
  // sample a cancel test, the points, then one progress report. Path-trace
  // parts: for every tile they acquire, per sample a cancel test, the
  // pixels, then a progress report with tile.sample advanced; the tile is
  // released also after a cancel. Film parts: every pixel.
  void task_wait() override {
    for (DeviceTask &part : queue_) {
      parts.push_back(part);
      if (part.type == DeviceTask::SHADER) {
        run_shader(part);
      }
      else if (part.type == DeviceTask::PATH_TRACE) {
        run_path_trace(part);
      }
      else if (part.type == DeviceTask::FILM_CONVERT) {
        for (int y = part.y; y < part.y + part.h; y++) {
          for (int x = part.x; x < part.x + part.w; x++) {
            if (film_kernel) {
              film_kernel(part, x, y);
            }
          }
        }
      }
    }
    queue_.clear();
  }
  void task_cancel() override { queue_.clear(); }

  // Device copies not yet freed (memory and textures).
  size_t live_memory() const { return memory_.size(); }
  size_t live_textures() const { return textures_.size(); }
  bool has_texture(const std::string &name) const {
    for (const auto &t : textures_) {
      if (t.second == name) return true;
    }
    return false;
  }
  // The logged ops, in order, as "op" or "op name".
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const Call &c : calls) {
      out.push_back(c.name.empty() ? c.op : c.op + " " + c.name);
    }
    return out;
  }

  // The most tex_alloc / tex_free calls seen running at once.
  int max_concurrent_tex() const { return max_tex_calls_.load(); }

  int workers;
  bool own_memory = false;
  // What load_kernels answers, and how often it was asked.
  bool kernels_load = true;
  int load_kernels_calls = 0;
  ShaderKernel kernel;
  FilmKernel film_kernel;
  PathKernel path_kernel;
  // Runs inside every tex_* call, before its bookkeeping: a test can hold a
  // call open here to see whether another one starts meanwhile.
  std::function<void()> during_tex;
  std::vector<Call> calls;
  std::vector<Read> reads;
  std::vector<ConstCopy> const_copies;
  // Names handed to tex_alloc, in order.
  std::vector<std::string> allocated;
  std::vector<MemoryType> mem_types;
  // Copies of the tasks given to task_add and of the parts that ran.
  std::vector<DeviceTask> tasks;
  std::vector<DeviceTask> parts;
  // Set when a tex_alloc or tex_free began while another was running:
  // devices are not thread-safe, so callers must serialise them.
  std::atomic<bool> tex_calls_overlapped{false};

 private:
  // Counts a tex_* call while it runs.
  struct TexCall {
    explicit TexCall(FakeDevice &device) : device(device) {
      const int now = ++device.tex_calls_;
      if (now > 1) device.tex_calls_overlapped = true;
      int seen = device.max_tex_calls_.load();
      while (seen < now && !device.max_tex_calls_.compare_exchange_weak(seen, now)) {
      }
      if (device.during_tex) {
        device.during_tex();
      }
      // Widens the window in which an unserialised caller would overlap.
      std::this_thread::yield();
    }
    ~TexCall() { --device.tex_calls_; }
    FakeDevice &device;
  };

  void run_shader(DeviceTask &part) {
    for (int sample = 0; sample < part.num_samples; sample++) {
      if (part.get_cancel()) {
        break;
      }
      for (int x = part.shader_x; x < part.shader_x + part.shader_w; x++) {
        if (kernel) {
          kernel(part, x, sample);
        }
      }
      part.update_progress(nullptr);
    }
  }

  void run_path_trace(DeviceTask &part) {
    RenderTile tile;
    while (part.acquire_tile(this, tile)) {
      for (int sample = tile.start_sample; sample < tile.start_sample + tile.num_samples;
           sample++) {
        if (part.get_cancel() && !part.need_finish_queue) {
          break;
        }
        for (int y = tile.y; y < tile.y + tile.h; y++) {
          for (int x = tile.x; x < tile.x + tile.w; x++) {
            if (path_kernel) {
              path_kernel(tile, x, y, sample);
            }
          }
        }
        tile.sample = sample + 1;
        part.update_progress(&tile);
      }
      part.release_tile(tile);
    }
  }

  // The handle of a new device copy: the host address, or with own_memory
  // the address of a copy of the fake's own, filled from the host when
  // asked (textures upload at allocation).
  uint64_t own_copy(device_memory &mem, bool fill) {
    if (!own_memory) {
      return mem.data_pointer;
    }
    std::vector<char> &copy = copies_[&mem];
    copy.assign(size_t(mem.memory_size()), char(0));
    if (fill && mem.data_pointer != 0) {
      std::memcpy(copy.data(), reinterpret_cast<void *>(mem.data_pointer), copy.size());
    }
    return copy.empty() ? 0 : reinterpret_cast<uint64_t>(copy.data());
  }

  void log(const char *op, const std::string &name, uint64_t bytes) {
    calls.push_back({op, name, bytes});
    if (!fail_op_.empty() && fail_op_ == op && (fail_name_.empty() || fail_name_ == name)) {
      error_msg = "fake " + fail_op_ + " failure";
      fail_op_.clear();
    }
  }

  Stats stats_;
  std::mutex mutex_;
  std::atomic<int> tex_calls_{0};
  std::atomic<int> max_tex_calls_{0};
  std::string fail_op_, fail_name_;
  std::map<device_memory *, uint64_t> memory_;
  std::map<device_memory *, std::string> textures_;
  std::map<device_memory *, std::vector<char>> copies_;
  std::list<DeviceTask> queue_;
};

}  // namespace test
}  // namespace vlt

#endif  // TESTS_COMMON_FAKE_DEVICE_H

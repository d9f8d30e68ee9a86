#ifndef TESTS_COMMON_FAKE_DEVICE_H
#define TESTS_COMMON_FAKE_DEVICE_H

// A device for tests: it logs every memory, texture and constant call,
// keeps each constant copy, splits shader tasks as the CPU device does
// (one part per worker, at most 256 points each) and runs a scripted kernel
// on the host arrays, which double as the device copies. It can fail a
// chosen call by setting its error text.

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_task.h"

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
  struct ConstCopy {
    std::string name;
    std::vector<char> bytes;
  };
  // Evaluates point x of a shader task part for one sample.
  typedef std::function<void(const DeviceTask &part, int x, int sample)> ShaderKernel;

  explicit FakeDevice(int workers = 4, const DeviceInfo &info = DeviceInfo())
      : Device(info, stats_, true), workers(workers) {}

  // The first call with this op (and name, when given) sets the error text;
  // the call itself still happens.
  void fail_on(const std::string &op, const std::string &name = std::string()) {
    fail_op_ = op;
    fail_name_ = name;
  }

  void mem_alloc(device_memory &mem, MemoryType type) override {
    mem.device_pointer = mem.data_pointer;
    mem.device_size = mem.memory_size();
    memory_[&mem] = mem.device_size;
    stats.mem_alloc(mem.device_size);
    log("mem_alloc", "", mem.device_size);
    mem_types.push_back(type);
  }
  void mem_copy_to(device_memory &mem) override { log("mem_copy_to", "", mem.memory_size()); }
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override {
    log("mem_copy_from", "", uint64_t(w) * uint64_t(h) * uint64_t(elem));
  }
  void mem_zero(device_memory &mem) override {
    if (mem.data_pointer != 0) {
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
    mem.device_pointer = 0;
    mem.device_size = 0;
  }
  void const_copy_to(const char *name, void *host, size_t size) override {
    const char *bytes = static_cast<const char *>(host);
    const_copies.push_back({name, std::vector<char>(bytes, bytes + size)});
    log("const_copy_to", name, size);
  }
  void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) override {
    const TexCall call(*this);
    mem.device_pointer = mem.data_pointer;
    mem.device_size = mem.memory_size();
    textures_[&mem] = name;
    allocated.push_back(name);
    log("tex_alloc", name, mem.device_size);
  }
  void tex_free(device_memory &mem) override {
    const TexCall call(*this);
    const auto it = textures_.find(&mem);
    if (it != textures_.end()) {
      log("tex_free", it->second, mem.device_size);
      textures_.erase(it);
    }
    mem.device_pointer = 0;
    mem.device_size = 0;
  }

  int get_split_task_count(DeviceTask &task) override {
    return task.type == DeviceTask::SHADER ? task.get_subtask_count(workers, 256)
                                           : task.get_subtask_count(workers);
  }
  void task_add(DeviceTask &task) override {
    tasks.push_back(task);
    task.split(queue_, workers, task.type == DeviceTask::SHADER ? 256 : 0);
  }
  // Runs the queued parts in order, as a worker would: per sample a cancel
  // test, the points, then one progress report.
  void task_wait() override {
    for (DeviceTask &part : queue_) {
      parts.push_back(part);
      if (part.type != DeviceTask::SHADER) {
        continue;
      }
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

  int workers;
  ShaderKernel kernel;
  std::vector<Call> calls;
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
  struct TexCall {
    explicit TexCall(FakeDevice &device) : device(device) {
      if (device.tex_calls_running_.fetch_add(1) != 0) device.tex_calls_overlapped = true;
      // Widens the window in which an unserialised caller would overlap.
      std::this_thread::yield();
    }
    ~TexCall() { device.tex_calls_running_.fetch_sub(1); }
    FakeDevice &device;
  };

  void log(const char *op, const std::string &name, uint64_t bytes) {
    calls.push_back({op, name, bytes});
    if (!fail_op_.empty() && fail_op_ == op && (fail_name_.empty() || fail_name_ == name)) {
      error_msg = "fake " + fail_op_ + " failure";
      fail_op_.clear();
    }
  }

  Stats stats_;
  std::atomic<int> tex_calls_running_{0};
  std::string fail_op_, fail_name_;
  std::map<device_memory *, uint64_t> memory_;
  std::map<device_memory *, std::string> textures_;
  std::list<DeviceTask> queue_;
};

}  // namespace test
}  // namespace vlt

#endif  // TESTS_COMMON_FAKE_DEVICE_H

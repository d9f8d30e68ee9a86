#ifndef DEVICE_DEVICE_CUDA_H
#define DEVICE_DEVICE_CUDA_H

// One NVIDIA GPU as a renderer device: one driver context, the kernel module
// loaded into it, device memory, bindless textures and the kernel launches.
// Every driver call runs inside a context scope (bind_context ..
// release_context) on the calling thread.

#include <map>
#include <string>

#include "device/cuda_driver.h"
#include "device/device.h"
#include "device/device_memory.h"
#include "device/device_task.h"
#include "device/render_tile.h"
#include "util/task.h"

namespace vlt {

class CUDADevice : public Device {
 public:
  CUDADevice(const DeviceInfo &info, Stats &stats, bool background);
  ~CUDADevice() override;

  void mem_alloc(device_memory &mem, MemoryType type) override;
  void mem_copy_to(device_memory &mem) override;
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override;
  void mem_zero(device_memory &mem) override;
  void mem_free(device_memory &mem) override;
  void const_copy_to(const char *name, void *host, size_t size) override;
  void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) override;
  void tex_free(device_memory &mem) override;

  bool load_kernels(const DeviceRequestedFeatures &requested_features) override;
  int get_split_task_count(DeviceTask & /*task*/) override { return 1; }
  void task_add(DeviceTask &task) override;
  void task_wait() override;
  void task_cancel() override;

  // The background flag: the program never shares a context with OpenGL.
  bool is_background() const { return background; }

  // Reporting: the first message becomes the error text, every message goes
  // to standard error, the documentation hint follows the first.
  void check_result(CUresult result, const char *call);
  bool report_result(CUresult result, const char *call);
  void report_error(const std::string &message);

  void bind_context();
  void release_context();

  void launch_square_blocks(CUfunction function, const char *name, int w, int h, void **args);
  void path_trace(RenderTile &tile, int sample, bool branched);
  void film_convert(DeviceTask &task, uint64_t buffer, uint64_t rgba_byte, uint64_t rgba_half);
  void shader(DeviceTask &task);
  void load_bindless_table();

  // The texture-object id stored for an image id, 0 for none.
  unsigned int bindless_entry(size_t id) {
    return id < bindless_table.size() ? bindless_table.host()[id] : 0;
  }
  size_t bindless_entries() const { return bindless_table.size(); }

 private:

  void thread_run(DeviceTask &task);
  void print_error_hint();
  bool device_supported();

  DedicatedTaskPool task_pool;
  CUdevice cuDevice = 0;
  CUcontext cuContext = nullptr;
  CUmodule cuModule = nullptr;
  std::map<uint64_t, bool> array_textures;
  std::map<uint64_t, unsigned int> texture_objects;
  // Image id of each array that has a texture object, to clear its entry.
  std::map<uint64_t, size_t> texture_image_ids;
  int cuDevId = 0;
  bool hint_pending = true;
  device_vector<unsigned int> bindless_table;
  bool bindless_table_changed = false;
};

}  // namespace vlt

#endif  // DEVICE_DEVICE_CUDA_H

#ifndef VLT_DEVICE_DEVICE_H
#define VLT_DEVICE_DEVICE_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "device/device_memory.h"
#include "util/vector.h"

namespace vlt {

// Fixed 32-bit signed: values outside the table are still valid values.
enum DeviceType : int32_t {
  DEVICE_NONE = 0,
  DEVICE_CPU = 1,
  DEVICE_OPENCL = 2,
  DEVICE_CUDA = 3,
  // Named only: no device of this kind is ever made or listed.
  DEVICE_NETWORK = 4,
  DEVICE_MULTI = 5,
};

// Description of one usable device; a value type copied into lists, the
// session settings and every device.
struct DeviceInfo {
  DeviceType type = DEVICE_CPU;
  std::string description;
  // Unique key in the device list: "CPU", "CUDA_%d", "OPENCL_%d", ...
  std::string id = "CPU";
  // Index within its kind; 0 for the CPU and for multi-devices.
  int num = 0;
  bool display_device = false;
  bool advanced_shading = true;
  bool pack_images = false;
  bool has_bindless_textures = false;
  bool use_split_kernel = false;
  // Sub-device descriptions of a DEVICE_MULTI entry, in order.
  vector<DeviceInfo> multi_devices;
};

// The kernel features a caller asks of a device's kernels.
struct DeviceRequestedFeatures {
  bool experimental = false;
  int max_closure = 0;
  // Highest shader node group to compile in.
  int max_nodes_group = 0;
  // Node feature bits (NODE_FEATURE_*).
  int nodes_features = 0;
  bool use_hair = false;
  bool use_object_motion = false;
  bool use_camera_motion = false;
  bool use_baking = false;
  bool use_subsurface = false;
  bool use_volume = false;
  bool use_integrator_branched = false;
  bool use_patch_evaluation = false;

  // The kernel compiler's defines for these features, blank-separated and
  // never ending in a blank; the GPU devices build and name their kernels
  // with it.
  std::string get_build_options() const;
};

// Twelve lines, each ended and flushed: "Experimental features: Off", ...
std::ostream &operator<<(std::ostream &os, const DeviceRequestedFeatures &features);

enum NodeFeature {
  NODE_FEATURE_VOLUME = 1,
  NODE_FEATURE_HAIR = 2,
  NODE_FEATURE_BUMP = 4,
  NODE_FEATURE_BUMP_STATE = 8,
};

class DeviceTask;
class RenderTile;

// Optional hooks around drawing display pixels; an empty one is skipped.
struct DisplayDrawCallbacks {
  std::function<void()> bind_shader;
  std::function<void()> unbind_shader;
};

// A compute device: device copies of host arrays, the named scene arrays and
// images, the constant block, and the tasks that run on them. Errors are
// recorded in error_msg, never thrown.
class Device {
 public:
  virtual ~Device() {}

  virtual const std::string &error_message() { return error_msg; }
  bool have_error() { return !error_message().empty(); }

  virtual void mem_alloc(device_memory &mem, MemoryType type) = 0;
  virtual void mem_copy_to(device_memory &mem) = 0;
  // Makes rows y .. y + h - 1 of w elements of elem bytes available on the
  // host.
  virtual void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) = 0;
  virtual void mem_zero(device_memory &mem) = 0;
  virtual void mem_free(device_memory &mem) = 0;
  virtual void const_copy_to(const char *name, void *host, size_t size) = 0;
  // Makes the named array available to the kernel. interpolation and
  // extension are the image slot codes, passed on unchanged (-1 and 0 for
  // plain arrays).
  virtual void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) {}
  virtual void tex_free(device_memory &mem) {}
  virtual void pixels_alloc(device_memory &mem) { mem_alloc(mem, MEM_READ_WRITE); }
  // half4 display pixels are 8 bytes, uchar4 ones 4.
  virtual void pixels_copy_from(device_memory &mem, int y, int w, int h) {
    mem_copy_from(mem, y, w, h, mem.data_type == TYPE_HALF ? 8 : 4);
  }
  virtual void pixels_free(device_memory &mem) { mem_free(mem); }
  virtual void *shading_system_memory() { return nullptr; }
  virtual bool load_kernels(const DeviceRequestedFeatures & /*requested_features*/) { return true; }
  // Parts that task_add will make of this task.
  virtual int get_split_task_count(DeviceTask &task) = 0;
  virtual void task_add(DeviceTask &task) = 0;
  virtual void task_wait() = 0;
  // Waits for the parts of the oldest task added since the last task_wait
  // and not waited for yet; later tasks' parts go on running meanwhile, so
  // a caller can keep the device busy by adding the next task first. The
  // base waits for every task. task_wait still follows, for errors.
  virtual void task_wait_oldest() { task_wait(); }
  // Drops queued parts and waits for running ones.
  virtual void task_cancel() = 0;
  // The program always runs without a display and never draws, so the base
  // leaves the OpenGL drawing out: it only brings the rows to the host.
  virtual void draw_pixels(device_memory &rgba, int y, int w, int h, int dx, int dy, int width,
                           int height, bool transparent, const DisplayDrawCallbacks &draw_params) {
    pixels_copy_from(rgba, y, w, h);
  }
  virtual void map_tile(Device * /*sub_device*/, RenderTile & /*tile*/) {}
  virtual int device_number(Device * /*sub_device*/) { return 0; }

  // A new device of the description's kind, owned by the caller; null for a
  // kind that cannot be made here (NONE, NETWORK, a GPU kind without its
  // driver, or a kind not built yet).
  static Device *create(DeviceInfo &info, Stats &stats, bool background);

  // The devices usable on this machine, CPU first; built on first use and
  // after tag_update. Never fails.
  static vector<DeviceInfo> &available_devices();
  static vector<DeviceType> &available_types();
  static std::string string_from_type(DeviceType type);
  static DeviceType type_from_string(const char *name);
  static void tag_update();
  // Whether the OpenCL driver is consulted at all (default true). Waking an
  // OpenCL runtime costs start-up time and threads, and some abort under a
  // memory limit, so a program that cannot use it may switch it off first.
  static void set_opencl_discovery(bool enabled);
  // Standard output carries status records: the devices' progress lines
  // (kernel compiles) go to standard error instead.
  static void set_messages_to_stderr(bool to_stderr);
  static void free_memory();
  // "CPU device capabilities: SSE2 ... AVX2\n", then a section per GPU kind
  // whose driver loaded.
  static std::string device_capabilities();

 protected:
  // For derived devices only.
  Device(const DeviceInfo &info, Stats &stats, bool background)
      : background(background), info(info), stats(stats) {}

 protected:
  bool background;
  std::string error_msg;
  // OpenGL buffer name of draw_pixels; 0 = none.
  unsigned int vertex_buffer = 0;

 public:
  DeviceInfo info;
  Stats &stats;
};

// Tests only: Device::create makes a description whose id is registered
// through its maker, so that a whole bake can run over a test's device (also
// as a sub-device). Nothing outside tests registers, so no id from the
// command line or a file reaches a maker. An empty maker removes the id.
typedef std::function<Device *(DeviceInfo &info, Stats &stats, bool background)> DeviceTestMaker;
void device_set_test_maker(const std::string &id, const DeviceTestMaker &maker);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_H

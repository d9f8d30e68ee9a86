#ifndef VLT_DEVICE_DEVICE_H
#define VLT_DEVICE_DEVICE_H

#include <string>

#include "device/device_memory.h"
#include "util/vector.h"

namespace vlt {

enum DeviceType {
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
};

enum NodeFeature {
  NODE_FEATURE_VOLUME = 1,
  NODE_FEATURE_HAIR = 2,
  NODE_FEATURE_BUMP = 4,
  NODE_FEATURE_BUMP_STATE = 8,
};

// A compute device. The operations that move data and run work are added
// with the devices that implement them; the base does nothing.
class Device {
 public:
  Device(const DeviceInfo &info, Stats &stats, bool background)
      : background(background), info(info), stats(stats) {}
  virtual ~Device() {}

  virtual const std::string &error_message() { return error_msg; }
  bool have_error() { return !error_message().empty(); }

  // Makes the named array available to the kernel. interpolation and
  // extension are the image slot codes, passed on unchanged (-1 and 0 for
  // plain arrays).
  virtual void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) {}
  // Frees the device copy.
  virtual void tex_free(device_memory &mem) {}

  // The devices usable on this machine, CPU first; built on first use and
  // after tag_update. Never fails.
  static vector<DeviceInfo> &available_devices();
  static vector<DeviceType> &available_types();
  static std::string string_from_type(DeviceType type);
  static DeviceType type_from_string(const char *name);
  static void tag_update();
  static void free_memory();

 protected:
  bool background;
  std::string error_msg;

 public:
  DeviceInfo info;
  Stats &stats;
};

// Inserts the CPU entry at the front of the list.
void device_cpu_info(vector<DeviceInfo> &devices);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_H

#ifndef VLT_DEVICE_DEVICE_H
#define VLT_DEVICE_DEVICE_H

#include <string>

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

class Device {
 public:
  // The devices usable on this machine, CPU first; built on first use and
  // after tag_update. Never fails.
  static vector<DeviceInfo> &available_devices();
  static vector<DeviceType> &available_types();
  static std::string string_from_type(DeviceType type);
  static DeviceType type_from_string(const char *name);
  static void tag_update();
  static void free_memory();
};

// Inserts the CPU entry at the front of the list.
void device_cpu_info(vector<DeviceInfo> &devices);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_H

#include "device/device.h"

#include <cstring>

#include "util/system.h"

namespace vlt {
namespace {

vector<DeviceType> g_types;
vector<DeviceInfo> g_devices;
bool g_need_types_update = true;
bool g_need_devices_update = true;

}  // namespace

void device_cpu_info(vector<DeviceInfo> &devices) {
  DeviceInfo info;
  info.type = DEVICE_CPU;
  info.description = system_cpu_brand_string();
  info.id = "CPU";
  info.num = 0;
  info.advanced_shading = true;
  info.pack_images = false;
  devices.insert(devices.begin(), info);
}

vector<DeviceType> &Device::available_types() {
  if (g_need_types_update) {
    g_types.clear();
    g_types.push_back(DEVICE_CPU);
    g_types.push_back(DEVICE_MULTI);
    g_need_types_update = false;
  }
  return g_types;
}

vector<DeviceInfo> &Device::available_devices() {
  if (g_need_devices_update) {
    g_devices.clear();
    device_cpu_info(g_devices);
    g_need_devices_update = false;
  }
  return g_devices;
}

std::string Device::string_from_type(DeviceType type) {
  switch (type) {
    case DEVICE_CPU:
      return "cpu";
    case DEVICE_OPENCL:
      return "opencl";
    case DEVICE_CUDA:
      return "cuda";
    case DEVICE_NETWORK:
      return "network";
    case DEVICE_MULTI:
      return "multi";
    default:
      return "";
  }
}

DeviceType Device::type_from_string(const char *name) {
  if (name == nullptr) return DEVICE_NONE;
  if (std::strcmp(name, "cpu") == 0) return DEVICE_CPU;
  if (std::strcmp(name, "cuda") == 0) return DEVICE_CUDA;
  if (std::strcmp(name, "opencl") == 0) return DEVICE_OPENCL;
  if (std::strcmp(name, "network") == 0) return DEVICE_NETWORK;
  if (std::strcmp(name, "multi") == 0) return DEVICE_MULTI;
  return DEVICE_NONE;
}

void Device::tag_update() {
  g_need_types_update = true;
  g_need_devices_update = true;
}

void Device::free_memory() {
  tag_update();
  vector<DeviceType>().swap(g_types);
  vector<DeviceInfo>().swap(g_devices);
}

}  // namespace vlt

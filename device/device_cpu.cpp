#include <string>

#include "device/device_intern.h"
#include "util/system.h"

namespace vlt {

// The CPU device itself is not built yet: no device of this kind is made.
Device *device_cpu_create(DeviceInfo & /*info*/, Stats & /*stats*/, bool /*background*/) {
  return nullptr;
}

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

std::string device_cpu_capabilities(bool sse2, bool sse3, bool sse41, bool avx, bool avx2) {
  std::string text;
  text += sse2 ? "SSE2 " : "";
  text += sse3 ? "SSE3 " : "";
  text += sse41 ? "SSE41 " : "";
  text += avx ? "AVX " : "";
  text += avx2 ? "AVX2" : "";
  if (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

std::string device_cpu_capabilities() {
  const bool sse2 = system_cpu_support_sse2();
  const bool sse3 = system_cpu_support_sse3();
  const bool sse41 = system_cpu_support_sse41();
  const bool avx = system_cpu_support_avx();
  const bool avx2 = system_cpu_support_avx2();
  return device_cpu_capabilities(sse2, sse3, sse41, avx, avx2);
}

}  // namespace vlt

#ifndef VLT_DEVICE_DEVICE_INTERN_H
#define VLT_DEVICE_DEVICE_INTERN_H

// Entry points of each device kind, called by the factory, the device lists
// and the capability report.

#include <string>

#include "device/device.h"

namespace vlt {

Device *device_cpu_create(DeviceInfo &info, Stats &stats, bool background);
// Inserts the CPU entry at the front of the list.
void device_cpu_info(vector<DeviceInfo> &devices);
// The instruction-set levels the CPU kernel may use, e.g. "SSE2 SSE3 SSE41".
std::string device_cpu_capabilities();
// The same text for the given answers of the system_cpu_support_* queries.
std::string device_cpu_capabilities(bool sse2, bool sse3, bool sse41, bool avx, bool avx2);

// True once the kind's driver has loaded; later calls give the first answer.
bool device_cuda_init();
void device_cuda_info(vector<DeviceInfo> &devices);
Device *device_cuda_create(DeviceInfo &info, Stats &stats, bool background);
std::string device_cuda_capabilities();

bool device_opencl_init();
void device_opencl_info(vector<DeviceInfo> &devices);
Device *device_opencl_create(DeviceInfo &info, Stats &stats, bool background);
std::string device_opencl_capabilities();

// Several GPUs of one kind as one device (device_multi.h); entries need two
// devices of a kind.
Device *device_multi_create(DeviceInfo &info, Stats &stats, bool background);
void device_multi_info(vector<DeviceInfo> &devices);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_INTERN_H

#ifndef VLT_RENDER_DEVICE_SCENE_H
#define VLT_RENDER_DEVICE_SCENE_H

// What the managers build for the device: the named arrays, the image slots
// and the constant block, apart from the scene so that code which only
// fills or reads them needs no scene manager.

#include "device/device_memory.h"
#include "util/types.h"

namespace vlt {
#include "kernel/kernel_arrays.h"
#include "kernel/kernel_types.h"
}

namespace vlt {

// The named device arrays, the image slots and the constant block of a
// scene. Managers fill the host arrays; the device receives each under its
// kernel name ("__" + member name).
class DeviceScene {
 public:
  DeviceScene() = default;

#define KERNEL_ARRAY(type, name) device_vector<type> name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY

  // One vector per image slot of each pixel kind; the image manager names
  // them.
  device_vector<uchar4> tex_byte4_image[KERNEL_IMAGE_SLOTS];
  device_vector<float4> tex_float4_image[KERNEL_IMAGE_SLOTS];
  device_vector<float> tex_float_image[KERNEL_IMAGE_SLOTS];
  device_vector<uchar> tex_byte_image[KERNEL_IMAGE_SLOTS];
  device_vector<half4> tex_half4_image[KERNEL_IMAGE_SLOTS];
  device_vector<half> tex_half_image[KERNEL_IMAGE_SLOTS];

  // Zeroed by the scene, never cleared after.
  KernelConstants data;
};

}  // namespace vlt

#endif  // VLT_RENDER_DEVICE_SCENE_H

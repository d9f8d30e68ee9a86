#ifndef VLT_DEVICE_RENDER_TILE_H
#define VLT_DEVICE_RENDER_TILE_H

#include <cstdint>

namespace vlt {

class RenderBuffers;

// The unit of path-trace work the session hands to a device; all zero when
// made.
class RenderTile {
 public:
  // Rectangle in full-frame pixels.
  int x = 0, y = 0, w = 0, h = 0;
  // The samples start_sample .. start_sample + num_samples - 1 of this pass.
  int start_sample = 0;
  int num_samples = 0;
  // The sample the device is on, written by the device.
  int sample = 0;
  // Resolution divider of the pass; 1 = full resolution.
  int resolution = 0;
  // Full-frame pixel (px, py) is buffer pixel offset + px + py * stride.
  int offset = 0, stride = 0;
  // Device handles of the float buffer and of the seeds.
  uint64_t buffer = 0;
  uint64_t rng_state = 0;
  // Not owned.
  RenderBuffers *buffers = nullptr;
};

}  // namespace vlt

#endif  // VLT_DEVICE_RENDER_TILE_H

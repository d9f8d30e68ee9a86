#ifndef VLT_DEVICE_SESSION_PARAMS_H
#define VLT_DEVICE_SESSION_PARAMS_H

#include <climits>
#include <string>

#include "device/device.h"
#include "device/tile_order.h"
#include "util/types.h"

namespace vlt {

// Render session settings.
struct SessionParams {
  DeviceInfo device;
  // No interactive display: no drawing, the render loop never waits for it.
  bool background = false;
  // One buffer per tile, all tiles refined sample by sample.
  bool progressive_refine = false;
  // When not empty, the session writes its final image here.
  std::string output_path;
  bool progressive = false;
  bool experimental = false;
  int samples = INT_MAX;
  int2 tile_size = make_int2(64, 64);
  TileOrder tile_order = TILE_ORDER_CENTER;
  // Pixel budget side of the first progressive pass.
  int start_resolution = INT_MAX;
  // Worker threads; 0 = one per logical processor.
  int threads = 0;
  bool display_buffer_linear = false;
  // Seconds.
  double cancel_timeout = 0.1;
  double reset_timeout = 0.1;
  double text_timeout = 1.0;
  double progressive_update_timeout = 1.0;
  // Read by no session operation; 1 is the node-program back end.
  int shadingsystem = 1;
};

}  // namespace vlt

#endif  // VLT_DEVICE_SESSION_PARAMS_H

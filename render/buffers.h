#ifndef VLT_RENDER_BUFFERS_H
#define VLT_RENDER_BUFFERS_H

// The pixels of a render: the float passes with their per-pixel seeds, and
// the 8-bit or half-float display pixels that film conversion makes.

#include <string>

#include "device/device.h"
#include "device/device_memory.h"
#include "render/film.h"
#include "util/array.h"
#include "util/types.h"

namespace vlt {

// A rectangle of the full frame and the passes stored per pixel.
class BufferParams {
 public:
  // Holds the combined pass alone.
  BufferParams();

  // Any of the six sizes or the pass list differs.
  bool modified(const BufferParams &other) const;
  // Full-frame pixel (px, py) is buffer pixel offset + px + py * stride.
  void get_offset_stride(int &offset, int &stride) const;
  // Floats per pixel: the passes' components, raised to a multiple of 4.
  int get_passes_size() const;

  int width = 0;
  int height = 0;
  int full_x = 0;
  int full_y = 0;
  int full_width = 0;
  int full_height = 0;
  array<Pass> passes;
};

class RenderBuffers {
 public:
  explicit RenderBuffers(Device *device);
  ~RenderBuffers();

  // Frees the old copies, then sizes and allocates both vectors on device:
  // the float buffer zeroed, the seeds hashed from full-frame coordinates.
  // A refused host allocation throws std::bad_alloc.
  void reset(Device *device, const BufferParams &params);
  void device_free();
  // False when the float buffer has no device copy.
  bool copy_from_device();
  // One pass of the host copy as plain pixels of the given component count,
  // scaled for sample count and exposure as the pass asks. False when the
  // pass is not stored.
  bool get_pass_rect(PassType type, float exposure, int sample, int components, float *pixels);

  BufferParams params;
  // width x height pixels of get_passes_size() floats, row after row.
  device_vector<float> buffer;
  device_vector<uint> rng_state;

 private:
  // Not owned.
  Device *device;
};

// Display pixels: one of the two vectors is in use, as half_float says.
class DisplayBuffer {
 public:
  DisplayBuffer(Device *device, bool linear = false);
  ~DisplayBuffer();

  void reset(Device *device, const BufferParams &params);
  void device_free();

  void draw_set(int width, int height);
  bool draw_ready() const;
  void draw(Device *device, const DisplayDrawCallbacks &draw_params);
  // Writes the converted 8-bit pixels, bottom row first, under a temporary
  // name that is renamed to filename once the file is complete. False when
  // no file was written: nothing converted yet, half-float pixels, or an
  // image-library or file-system failure (logged with the path).
  bool write(Device *device, const std::string &filename);

  device_memory &rgba_data();

  BufferParams params;
  // How much of the display holds converted pixels; 0 = nothing yet.
  int draw_width = 0;
  int draw_height = 0;
  bool transparent = true;
  bool half_float;
  device_vector<uchar4> rgba_byte;
  device_vector<half4> rgba_half;

 private:
  // Not owned.
  Device *device;
};

}  // namespace vlt

#endif  // VLT_RENDER_BUFFERS_H

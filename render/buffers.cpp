/*
 * Holds a render's accumulated float passes and its display pixels, and turns them into plain
 * pixel arrays or an image file. BufferParams gives the layout by which both buffer classes are
 * sized, and find_pass locates a pass inside a pixel by adding up component counts. The passes go
 * through reset, rendering on the device, copy_from_device and then get_pass_rect, which reads the
 * host copy alone. The display goes through reset, conversion into rgba_data, draw_set with the
 * converted size, and then draw or write, which both refuse a size of 0.
 */
#include "render/buffers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <OpenImageIO/imageio.h>

#include "render/integrator.h"
#include "util/logging.h"
#include "util/path.h"

namespace vlt {

namespace {

float saturate(float t) {
  // The negated test also catches NaN, which compares false with everything and so becomes 0.
  if (!(t > 0.0f)) {
    return 0.0f;
  }
  return t >= 1.0f ? 1.0f : t;
}

// Channels whose divisor is 0 take the others' value, so that a missing
// colour does not show as a black hole.
float3 safe_divide_even_color(float3 a, float3 b) {
  float x = b.x != 0.0f ? a.x / b.x : 0.0f;
  float y = b.y != 0.0f ? a.y / b.y : 0.0f;
  float z = b.z != 0.0f ? a.z / b.z : 0.0f;
  // With a = (1, 3, 2) and b = (0, 1, 2), y is 3 and z is 1, so x becomes their mean, 2. With a
  // single usable divisor its quotient fills the other two channels, and with none the result is
  // black.
  if (b.x == 0.0f) {
    if (b.y == 0.0f) {
      x = z;
      y = z;
    }
    else if (b.z == 0.0f) {
      x = y;
      z = y;
    }
    else {
      x = (y + z) * 0.5f;
    }
  }
  else if (b.y == 0.0f) {
    if (b.z == 0.0f) {
      y = x;
      z = x;
    }
    else {
      y = (x + z) * 0.5f;
    }
  }
  else if (b.z == 0.0f) {
    z = (x + y) * 0.5f;
  }
  return make_float3(x, y, z);
}

// The stored pass of that type and its float offset inside a pixel; null
// when it is not stored.
const Pass *find_pass(const array<Pass> &passes, uint type, int &offset) {
  // When the type is not found, offset ends as the sum of all components, so callers must test the
  // pointer before they use it.
  offset = 0;
  for (const Pass &pass : passes) {
    if (pass.type == type) {
      return &pass;
    }
    offset += pass.components;
  }
  return nullptr;
}

}  // namespace

// BufferParams.

BufferParams::BufferParams() { Pass::add(PASS_COMBINED, passes); }

bool BufferParams::modified(const BufferParams &other) const {
  return width != other.width || height != other.height || full_x != other.full_x ||
         full_y != other.full_y || full_width != other.full_width ||
         full_height != other.full_height || !Pass::equals(passes, other.passes);
}

void BufferParams::get_offset_stride(int &offset, int &stride) const {
  // Chosen so that the rectangle's first pixel lands on index 0. With full_x 10, full_y 2 and
  // width 100 the offset is -210, and full-frame pixel (13, 2) gives -210 + 13 + 200 = 3.
  offset = -(full_x + full_y * width);
  stride = width;
}

int BufferParams::get_passes_size() const {
  int size = 0;
  for (const Pass &pass : passes) {
    size += pass.components;
  }
  // Adding 3 and clearing the low two bits rounds up: 7 becomes 8, and 8 stays 8.
  return (size + 3) & ~3;
}

// RenderBuffers.

RenderBuffers::RenderBuffers(Device *device) : device(device) {}

// The device must outlive this object, because the memory is released through the stored pointer.
RenderBuffers::~RenderBuffers() { device_free(); }

void RenderBuffers::device_free() {
  if (buffer.device_pointer != 0) {
    device->mem_free(buffer);
    buffer.clear();
  }
  if (rng_state.device_pointer != 0) {
    device->mem_free(rng_state);
    rng_state.clear();
  }
}

void RenderBuffers::reset(Device *device_, const BufferParams &params_) {
  params = params_;
  device_free();

  // The product is formed in size_t because it can exceed an int: 16 floats for 16384 x 16384
  // pixels is 4294967296.
  buffer.resize(size_t(params.get_passes_size()) * size_t(params.width) * size_t(params.height));
  device_->mem_alloc(buffer, MEM_READ_WRITE);
  device_->mem_zero(buffer);

  uint *seeds = rng_state.resize(params.width, params.height);
  for (int y = 0; y < params.height; y++) {
    for (int x = 0; x < params.width; x++) {
      // Hashing full-frame coordinates gives a pixel the same seed however the frame is cut into
      // rectangles.
      seeds[size_t(y) * params.width + x] =
          hash_int_pair(uint(params.full_x + x), uint(params.full_y + y));
    }
  }
  device_->mem_alloc(rng_state, MEM_READ_WRITE);
  device_->mem_copy_to(rng_state);
}

bool RenderBuffers::copy_from_device() {
  if (buffer.device_pointer == 0) {
    return false;
  }
  device->mem_copy_from(buffer, 0, params.width, params.height,
                        params.get_passes_size() * int(sizeof(float)));
  return true;
}

// Expects copy_from_device to have run, room in pixels for width * height * components floats, and
// a component count of 1, 3 or 4. For a filtered pass, sample must not be 0.
bool RenderBuffers::get_pass_rect(PassType type, float exposure, int sample, int components,
                                  float *pixels) {
  int offset;
  const Pass *pass = find_pass(params.passes, type, offset);
  if (pass == nullptr) {
    return false;
  }
  // A filtered pass holds a sum over samples. A sum of 8 after 4 samples at exposure 2 comes out
  // as 8 * 0.25 * 2 = 4.
  const float scale = pass->filter ? 1.0f / float(sample) : 1.0f;
  const float scale_exposure = pass->exposure ? scale * exposure : scale;

  const int pass_stride = params.get_passes_size();
  const size_t size = size_t(params.width) * size_t(params.height);
  const float *in = buffer.host() + offset;
  float *out = pixels;

  if (components == 1) {
    for (size_t i = 0; i < size; i++, in += pass_stride, out++) {
      const float c = in[0];
      if (type == PASS_DEPTH) {
        // A stored depth of exactly 0 is reported as very far away, not as lying at the camera.
        out[0] = c == 0.0f ? 1e10f : c * scale_exposure;
      }
      else if (type == PASS_MIST) {
        out[0] = saturate(c * scale_exposure);
      }
      else {
        out[0] = c * scale_exposure;
      }
    }
  }
  else if (components == 3) {
    if (type == PASS_SHADOW) {
      for (size_t i = 0; i < size; i++, in += pass_stride, out += 3) {
        // The fourth stored float is the divisor for the three colours, so neither sample count
        // nor exposure enters. Where it is 0 the stored values pass through unchanged.
        const float k = in[3] > 0.0f ? 1.0f / in[3] : 1.0f;
        out[0] = in[0] * k;
        out[1] = in[1] * k;
        out[2] = in[2] * k;
      }
    }
    else if (pass->divide_type != PASS_NONE) {
      int divide_offset;
      const Pass *divide_pass = find_pass(params.passes, pass->divide_type, divide_offset);
      // The film always lists a pass together with the pass it is divided by.
      CHECK(divide_pass != nullptr);
      const float *divide = buffer.host() + divide_offset;
      for (size_t i = 0; i < size; i++, in += pass_stride, divide += pass_stride, out += 3) {
        // The sample count is left out because it cancels when both passes are sums over the same
        // samples: 6 / 3 equals (6 / 4) / (3 / 4).
        const float3 c = make_float3(in[0] * exposure, in[1] * exposure, in[2] * exposure);
        const float3 d = make_float3(divide[0], divide[1], divide[2]);
        const float3 v = safe_divide_even_color(c, d);
        out[0] = v.x;
        out[1] = v.y;
        out[2] = v.z;
      }
    }
    else {
      for (size_t i = 0; i < size; i++, in += pass_stride, out += 3) {
        out[0] = in[0] * scale_exposure;
        out[1] = in[1] * scale_exposure;
        out[2] = in[2] * scale_exposure;
      }
    }
  }
  else if (components == 4) {
    if (type == PASS_SHADOW) {
      for (size_t i = 0; i < size; i++, in += pass_stride, out += 4) {
        const float k = in[3] > 0.0f ? 1.0f / in[3] : 1.0f;
        out[0] = in[0] * k;
        out[1] = in[1] * k;
        out[2] = in[2] * k;
        out[3] = 1.0f;
      }
    }
    else if (type == PASS_MOTION) {
      int weight_offset;
      const Pass *weight_pass = find_pass(params.passes, PASS_MOTION_WEIGHT, weight_offset);
      CHECK(weight_pass != nullptr);
      const float *weight = buffer.host() + weight_offset;
      for (size_t i = 0; i < size; i++, in += pass_stride, weight += pass_stride, out += 4) {
        // A pixel without weight gets zero motion.
        const float k = weight[0] > 0.0f ? 1.0f / weight[0] : 0.0f;
        out[0] = in[0] * k;
        out[1] = in[1] * k;
        out[2] = in[2] * k;
        out[3] = in[3] * k;
      }
    }
    else {
      for (size_t i = 0; i < size; i++, in += pass_stride, out += 4) {
        out[0] = in[0] * scale_exposure;
        out[1] = in[1] * scale_exposure;
        out[2] = in[2] * scale_exposure;
        // Alpha is coverage, so exposure must not brighten it: a sum of 3 over 4 samples gives
        // 0.75 at whatever exposure.
        out[3] = saturate(in[3] * scale);
      }
    }
  }
  return true;
}

// DisplayBuffer.

DisplayBuffer::DisplayBuffer(Device *device, bool linear) : half_float(linear), device(device) {}

DisplayBuffer::~DisplayBuffer() { device_free(); }

void DisplayBuffer::device_free() {
  if (rgba_byte.device_pointer != 0) {
    device->pixels_free(rgba_byte);
    rgba_byte.clear();
  }
  if (rgba_half.device_pointer != 0) {
    device->pixels_free(rgba_half);
    rgba_half.clear();
  }
}

void DisplayBuffer::reset(Device *device_, const BufferParams &params_) {
  // Zeroing the drawn size marks the new pixels as unconverted, so draw and write refuse them
  // until draw_set is called.
  draw_width = 0;
  draw_height = 0;
  params = params_;
  device_free();
  if (half_float) {
    rgba_half.resize(params.width, params.height);
    device_->pixels_alloc(rgba_half);
  }
  else {
    rgba_byte.resize(params.width, params.height);
    device_->pixels_alloc(rgba_byte);
  }
}

void DisplayBuffer::draw_set(int width, int height) {
  draw_width = width;
  draw_height = height;
}

bool DisplayBuffer::draw_ready() const { return draw_width != 0 && draw_height != 0; }

void DisplayBuffer::draw(Device *device_, const DisplayDrawCallbacks &draw_params) {
  if (draw_width != 0 && draw_height != 0) {
    device_->draw_pixels(rgba_data(), 0, draw_width, draw_height, params.full_x, params.full_y,
                         params.width, params.height, transparent, draw_params);
  }
}

// Follows the same flag as reset, which allocates just the matching vector, so half_float must not
// change between reset and use.
device_memory &DisplayBuffer::rgba_data() {
  if (half_float) {
    return rgba_half;
  }
  return rgba_byte;
}

bool DisplayBuffer::write(Device *device_, const std::string &filename) {
  if (draw_width == 0 || draw_height == 0) {
    LOG(ERROR) << "No image to write to " << filename << ": nothing converted yet.";
    return false;
  }
  if (half_float) {
    LOG(ERROR) << "No image to write to " << filename << ": the display holds half floats.";
    return false;
  }
  // The copy and the row arithmetic below rely on the drawn size, which draw_set accepts
  // unchecked.
  CHECK_LE(size_t(draw_width) * size_t(draw_height), rgba_byte.size());
  device_->pixels_copy_from(rgba_byte, 0, draw_width, draw_height);

  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(filename, nullptr, "");
  if (!out) {
    LOG(ERROR) << "Failed to write image " << filename << ": " << OIIO::geterror();
    return false;
  }
  // On the calling thread: the library's pool may not start under a memory limit.
  out->threads(1);
  // The library picks the format from the target's name and writes a
  // temporary of our own beside it, renamed over the target when whole.
  std::string temporary;
  const int fd = path_create_temporary(filename, &temporary);
  if (fd < 0) {
    LOG(ERROR) << "Failed to write image " << filename << ": " << std::strerror(errno);
    return false;
  }
  // The call was needed to reserve the name; the image library opens the file again by path.
  close(fd);
  const OIIO::ImageSpec spec(draw_width, draw_height, 4, OIIO::TypeDesc::UINT8);
  if (!out->open(temporary, spec)) {
    LOG(ERROR) << "Failed to write image " << filename << ": " << out->geterror();
    std::remove(temporary.c_str());
    return false;
  }
  // Display row 0 is the bottom of the image: start at the last row and step
  // backwards.
  const OIIO::stride_t row_bytes = OIIO::stride_t(draw_width) * 4;
  // Rows are packed at the drawn width. For 4 x 3 pixels a row is 16 bytes, so writing starts at
  // byte 32 and goes on to 16 and 0.
  const uchar *last_row = reinterpret_cast<const uchar *>(rgba_byte.host()) +
                          size_t(draw_height - 1) * size_t(row_bytes);
  bool ok = out->write_image(OIIO::TypeDesc::UINT8, last_row, OIIO::AutoStride, -row_bytes);
  // close comes first in the expression so that it runs even after a failed write. It can fail
  // itself while finishing the file, and that counts as failure too.
  ok = out->close() && ok;
  if (!ok) {
    LOG(ERROR) << "Failed to write image " << filename << ": " << out->geterror();
    std::remove(temporary.c_str());
    return false;
  }
  // The rename comes after a successful close, so an existing image under filename stays intact
  // through the earlier failures.
  if (std::rename(temporary.c_str(), filename.c_str()) != 0) {
    LOG(ERROR) << "Failed to write image " << filename << ": " << std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vlt

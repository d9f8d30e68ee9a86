#ifndef VLT_RENDER_IMAGE_H
#define VLT_RENDER_IMAGE_H

// The scene's image textures: one record per image key, shared by all its
// users, held in a fixed number of slots per pixel kind. Slot ids are what
// the node program names; the device update loads the pixels of every slot
// that needs it and frees the slots nobody uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <OpenImageIO/oiioversion.h>

#include "util/types.h"
#include "util/vector.h"

OIIO_NAMESPACE_BEGIN
class ImageInput;
OIIO_NAMESPACE_END

namespace vlt {

class Device;
class DeviceScene;
class Progress;
struct DeviceInfo;
template<typename T> class device_vector;

class ImageManager {
 public:
  enum ImageDataType {
    IMAGE_DATA_TYPE_FLOAT4 = 0,
    IMAGE_DATA_TYPE_BYTE4 = 1,
    IMAGE_DATA_TYPE_HALF4 = 2,
    IMAGE_DATA_TYPE_FLOAT = 3,
    IMAGE_DATA_TYPE_BYTE = 4,
    IMAGE_DATA_TYPE_HALF = 5,
    IMAGE_DATA_NUM_TYPES
  };

  struct ImageRecord {
    std::string filename;
    // Host data delivered through the callbacks instead of a file; not owned.
    void *builtin_data;
    // False loads the colour unassociated and forces alpha to one.
    bool use_alpha;
    bool need_load;
    bool animated;
    float frame;
    // 0 linear, 1 closest, other values cubic.
    int interpolation;
    // 0 repeat, 1 extend, 2 clip.
    int extension;
    int users;
  };

  typedef std::function<void(const std::string &filename, void *builtin_data, bool &is_float,
                             int &width, int &height, int &depth, int &components)>
      BuiltinInfoCallback;
  typedef std::function<bool(const std::string &filename, void *builtin_data, uchar *pixels)>
      BuiltinBytePixelsCallback;
  typedef std::function<bool(const std::string &filename, void *builtin_data, float *pixels)>
      BuiltinFloatPixelsCallback;

  // Slot limits and start ids follow the device type (a multi-device's
  // first sub-device).
  explicit ImageManager(const DeviceInfo &info);
  // Records are released by device_free first.
  ~ImageManager();
  ImageManager(const ImageManager &) = delete;
  ImageManager &operator=(const ImageManager &) = delete;

  // A slot id, or -1 when the kind is full. is_float is set for float
  // kinds only (callers start it false); is_linear always.
  int add_image(const std::string &filename, void *builtin_data, bool animated, float frame,
                bool &is_float, bool &is_linear, int interpolation, int extension,
                bool use_alpha);
  // Drops one user; the slot is freed by the next device update once none
  // is left.
  void remove_image(int slot);
  // The same for the first record with that key; nothing when none has it.
  void remove_image(const std::string &filename, void *builtin_data, int interpolation,
                    int extension);
  void mark_image_for_reload(const std::string &filename, void *builtin_data, int interpolation,
                             int extension);
  // The kind a file or built-in image loads as; a file that cannot be
  // opened is byte4.
  ImageDataType detect_data_type(const std::string &filename, void *builtin_data,
                                 bool &is_linear);

  void set_pack_images(bool pack_images_) { pack_images = pack_images_; }
  void set_external_texture_system(void *texture_system) {
    external_texture_system = texture_system;
  }
  // True when the frame changed and some image is animated.
  bool set_animation_frame(int frame);

  void device_update(Device *device, DeviceScene *dscene, Progress &progress);
  void device_update_image_slot(Device *device, DeviceScene *dscene, int slot,
                                Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void device_free_builtin(Device *device, DeviceScene *dscene);

  static const char *kind_name(int kind);
  // "__tex_image_<kind>_<id>", the id written with at least three digits.
  static std::string texture_name(int kind, int slot);
  // Closest interpolation 1; repeat 2, extend 4, anything else 8.
  static uint packed_image_flags(const ImageRecord &record);

  int slot_id_of(int kind, int index) const { return slot_starts[kind] + index; }
  // The highest kind whose start is at most the id.
  void kind_of_slot_id(int slot, int &kind, int &index) const;

  // Users of a slot id, 0 when it holds no image.
  int users(int slot) const;
  // The record of a slot id, or null.
  const ImageRecord *image(int slot) const;

  bool need_update;
  BuiltinInfoCallback builtin_info_callback;
  BuiltinBytePixelsCallback builtin_byte_pixels_callback;
  BuiltinFloatPixelsCallback builtin_float_pixels_callback;
  int slot_limits[IMAGE_DATA_NUM_TYPES];
  int slot_starts[IMAGE_DATA_NUM_TYPES];
  // Bytes the pixels of all slots may hold together, with the packed copy
  // on devices that pack their images. An image that would pass it is not
  // loaded and is reported as a load failure.
  uint64_t memory_budget;
  static constexpr uint64_t kDefaultMemoryBudget = uint64_t(3) << 30;

  // Files that failed to load since the last call, each with the reason,
  // in the order met; the renderer samples them as the missing-image
  // texel. For the application to report once per file.
  std::vector<std::pair<std::string, std::string>> take_load_failures();

 private:
  void release_image_slot(Device *device, DeviceScene *dscene, int kind, int index);
  void device_load_image(Device *device, DeviceScene *dscene, int kind, int index,
                         Progress &progress);
  void device_pack_images(Device *device, DeviceScene *dscene, Progress &progress);
  bool loadable(const ImageRecord *record) const;
  // Claims bytes for the pixels of a slot in place of what it held; false,
  // with the reason, when the slots would then hold more than the budget.
  bool claim_memory(const ImageRecord &record, int kind, uint64_t bytes, std::string &why);
  void set_held_memory(int kind, int index, uint64_t bytes);

  // Opens the file (the reader comes back in `reader`) or asks the host for
  // the built-in image's size; false when neither works or the channel
  // count is not 1 to 4. `why` tells the reason of a failure.
  bool open_image_source(const ImageRecord &record, int kind,
                         std::unique_ptr<OIIO::ImageInput> &reader, int &width, int &height,
                         int &depth, int &components, std::string &why);
  // Pixel loaders of the one- and four-channel kinds of each storage type.
  template<typename Texel>
  bool load_byte_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                        std::string &why);
  template<typename Texel>
  bool load_float_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                         std::string &why);
  template<typename Texel>
  bool load_half_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                        std::string &why);
  template<typename Storage, typename Texel>
  bool load_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                   std::string &why);

  // Held around every tex_alloc and tex_free of a slot: loads run on the
  // workers.
  std::mutex device_lock;
  std::mutex failures_lock;
  std::mutex memory_lock;
  // Bytes held by each slot's pixels, and their sum.
  vector<uint64_t> held_memory[IMAGE_DATA_NUM_TYPES];
  uint64_t held_memory_total;
  std::vector<std::pair<std::string, std::string>> load_failures;
  int current_frame;
  vector<ImageRecord *> images[IMAGE_DATA_NUM_TYPES];
  void *external_texture_system;
  bool pack_images;
};

// Widens `count` pixels of `components` channels, packed at the start of
// `pixels`, to four channels in place, last pixel first so that no value is
// overwritten before it is read: grey g gives (g, g, g, one), grey-alpha
// (g, g, g, a), RGB (r, g, b, one). CMYK (bytes only) scales each colour by
// K / 255 and sets alpha to one.
template<typename T>
void expand_image_channels(T *pixels, size_t count, int components, bool cmyk, T one) {
  for (size_t i = count; i-- > 0;) {
    T *out = pixels + i * 4;
    if (cmyk) {
      const int k = int(out[3]);
      for (int c = 0; c < 3; c++) {
        out[c] = T(int(out[c]) * k / 255);
      }
      out[3] = one;
      continue;
    }
    const T *in = pixels + i * size_t(components);
    switch (components) {
      case 1: {
        const T g = in[0];
        out[0] = out[1] = out[2] = g;
        out[3] = one;
        break;
      }
      case 2: {
        const T g = in[0], a = in[1];
        out[0] = out[1] = out[2] = g;
        out[3] = a;
        break;
      }
      case 3: {
        const T r = in[0], g = in[1], b = in[2];
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = one;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vlt

#endif  // VLT_RENDER_IMAGE_H

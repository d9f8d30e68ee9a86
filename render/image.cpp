/*
 * Tracks the images a scene uses, sharing one record among matching requests, and keeps the
 * device's texture slots in step with those records. add_image picks a pixel kind, finds or
 * creates a record and returns a slot id that encodes kind and index; remove_image only lowers the
 * user count. The device work waits for device_update, which releases records without users and
 * loads those flagged need_load on a task pool. need_update gates that pass, so adding, dropping
 * the last user and marking for reload raise it.
 */
#include "render/image.h"
#include "util/image_limits.h"

#include <OpenImageIO/imageio.h>

#include <cstdio>

#include "device/device.h"
#include "render/device_scene.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

namespace {

// Each start is the sum of the limits before it, which gives every kind its own range of slot ids.
// An empty kind shares its start with the one after it: on OpenCL half4 has no slots, so it and
// float both start at 2048.
struct SlotLayout {
  int limits[ImageManager::IMAGE_DATA_NUM_TYPES];
  int starts[ImageManager::IMAGE_DATA_NUM_TYPES];
};

// Kinds in the order float4, byte4, half4, float, byte, half.
const SlotLayout kBindlessSlots = {{1024, 1024, 1024, 1024, 1024, 1024},
                                   {0, 1024, 2048, 3072, 4096, 5120}};
// Older CUDA cards bind a fixed number of textures.
const SlotLayout kCudaSlots = {{5, 85, 0, 0, 0, 0}, {0, 5, 90, 90, 90, 90}};
const SlotLayout kOpenclSlots = {{1024, 1024, 0, 1024, 1024, 0},
                                 {0, 1024, 2048, 2048, 3072, 4096}};
const SlotLayout kNoSlots = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};

const SlotLayout &slot_layout(const DeviceInfo &info) {
  // The first sub-device alone decides the layout of a multi device. With an empty list the multi
  // type itself reaches the default case, which has no slots.
  const DeviceInfo &device = (info.type == DEVICE_MULTI && !info.multi_devices.empty())
                                 ? info.multi_devices[0]
                                 : info;
  switch (device.type) {
    case DEVICE_CPU:
      return kBindlessSlots;
    case DEVICE_CUDA:
      return device.has_bindless_textures ? kBindlessSlots : kCudaSlots;
    case DEVICE_OPENCL:
      return kOpenclSlots;
    default:
      return kNoSlots;
  }
}

// Frame and alpha use are not part of the identity; add_image changes them on the shared record
// and requests a reload.
bool same_image(const ImageManager::ImageRecord *record, const std::string &filename,
                void *builtin_data, int interpolation, int extension) {
  return record != nullptr && record->filename == filename &&
         record->builtin_data == builtin_data && record->interpolation == interpolation &&
         record->extension == extension;
}

// The limit line goes to standard output, which also carries the status
// records: a control character in a file name must not end or forge one.
std::string printable(std::string text) {
  for (char &c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast keeps UTF-8 names intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      c = '?';
    }
  }
  return text;
}

}  // namespace

ImageManager::ImageManager(const DeviceInfo &info)
    : need_update(true),
      memory_budget(kDefaultMemoryBudget),
      held_memory_total(0),
      current_frame(0),
      external_texture_system(nullptr),
      pack_images(false) {
  const SlotLayout &layout = slot_layout(info);
  for (int kind = 0; kind < IMAGE_DATA_NUM_TYPES; kind++) {
    slot_limits[kind] = layout.limits[kind];
    slot_starts[kind] = layout.starts[kind];
    // The index inside a kind also picks an element of the DeviceScene image arrays, which hold
    // KERNEL_IMAGE_SLOTS elements each.
    CHECK_LE(slot_limits[kind], KERNEL_IMAGE_SLOTS);
  }
}

ImageManager::~ImageManager() {
  // Without a device_free (a scene that never met a device) only the host
  // records remain.
  for (auto &list : images) {
    for (ImageRecord *record : list) {
      delete record;
    }
  }
}

const char *ImageManager::kind_name(int kind) {
  static const char *names[IMAGE_DATA_NUM_TYPES] = {"float4", "byte4", "half4",
                                                    "float",  "byte",  "half"};
  return (kind >= 0 && kind < IMAGE_DATA_NUM_TYPES) ? names[kind] : "byte4";
}

// Pads the slot to three digits, so 7, 42 and 123 end the name as 007, 042 and 123.
std::string ImageManager::texture_name(int kind, int slot) {
  char name[64];
  const char *format = slot >= 100 ? "__tex_image_%s_%d"
                       : slot < 10 ? "__tex_image_%s_00%d"
                                   : "__tex_image_%s_0%d";
  snprintf(name, sizeof(name), format, kind_name(kind), slot);
  return name;
}

// Bit 0 stands for interpolation 1, and exactly one of 2, 4 and 8 is added for the extension.
// Interpolation 1 with extension 0 gives 3; an extension other than 0 or 1 gives 8.
uint ImageManager::packed_image_flags(const ImageRecord &record) {
  uint flags = record.interpolation == 1 ? 1 : 0;
  flags += record.extension == 0 ? 2 : record.extension == 1 ? 4 : 8;
  return flags;
}

void ImageManager::kind_of_slot_id(int slot, int &kind, int &index) const {
  kind = 0;
  // Scanning from the highest kind down passes over empty kinds that share a start. On OpenCL, id
  // 2048 stops at float with index 0 and never reaches half4. A negative id matches nothing and
  // leaves kind 0 with a negative index, which callers have to reject.
  for (int k = IMAGE_DATA_NUM_TYPES - 1; k >= 0; k--) {
    if (slot_starts[k] <= slot) {
      kind = k;
      break;
    }
  }
  index = slot - slot_starts[kind];
}

const ImageManager::ImageRecord *ImageManager::image(int slot) const {
  if (slot < 0) {
    return nullptr;
  }
  int kind, index;
  kind_of_slot_id(slot, kind, index);
  const vector<ImageRecord *> &list = images[kind];
  return size_t(index) < list.size() ? list[index] : nullptr;
}

int ImageManager::users(int slot) const {
  const ImageRecord *record = image(slot);
  return record != nullptr ? record->users : 0;
}

// Decides from the image's description without reading pixels. A file that cannot be probed or
// opened is reported as byte4 with is_linear false.
ImageManager::ImageDataType ImageManager::detect_data_type(const std::string &filename,
                                                           void *builtin_data,
                                                           bool &is_linear) {
  is_linear = false;
  bool is_float = false, is_half = false;
  int channels = 4;

  if (builtin_data != nullptr) {
    if (!builtin_info_callback) {
      return IMAGE_DATA_TYPE_BYTE4;
    }
    int width = 0, height = 0, depth = 0;
    builtin_info_callback(filename, builtin_data, is_float, width, height, depth, channels);
    if (is_float) {
      is_linear = true;
      return channels > 1 ? IMAGE_DATA_TYPE_FLOAT4 : IMAGE_DATA_TYPE_FLOAT;
    }
    return channels > 1 ? IMAGE_DATA_TYPE_BYTE4 : IMAGE_DATA_TYPE_BYTE;
  }

  // The loader reports the file once it fails to load it.
  std::string why;
  if (!image_file_probe_allowed(filename, &why)) {
    return IMAGE_DATA_TYPE_BYTE4;
  }
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(filename);
  if (!in) {
    OIIO::geterror();
    return IMAGE_DATA_TYPE_BYTE4;
  }
  in->threads(1);
  OIIO::ImageSpec spec;
  if (!in->open(filename, spec)) {
    in->geterror();
    return IMAGE_DATA_TYPE_BYTE4;
  }
  bool wide = spec.format.size() > 1;
  // 16-bit integer samples keep more precision in a half float's 11 bits
  // than any display shows, at half the memory of float.
  auto sixteen_bits = [](const OIIO::TypeDesc &format) {
    return format.aggregate == OIIO::TypeDesc::SCALAR && format.arraylen == 0 &&
           (format.basetype == OIIO::TypeDesc::UINT16 || format.basetype == OIIO::TypeDesc::INT16);
  };
  bool integer16 = sixteen_bits(spec.format);
  // One channel wider than a byte makes the whole image wide, but a single channel that is not a
  // 16-bit integer rules out integer16.
  for (const OIIO::TypeDesc &format : spec.channelformats) {
    wide = wide || format.size() > 1;
    integer16 = integer16 && sixteen_bits(format);
  }
  is_float = is_linear = wide;
  is_half = spec.format == OIIO::TypeDesc::HALF || integer16;
  channels = spec.nchannels;
  if (is_float) {
    const std::string colorspace = spec.get_string_attribute("oiio:ColorSpace");
    const std::string format = in->format_name();
    // A colour space stated by the file wins; the format name counts only when there is none. A
    // 16-bit RGB PNG without one is wide, loses is_linear here and, through integer16, ends up as
    // half4.
    if (colorspace == "sRGB" || colorspace == "GammaCorrected" ||
        (colorspace.empty() && (format == "png" || format == "tiff" || format == "dpx" ||
                                format == "jpeg2000"))) {
      is_linear = false;
    }
  }
  in->close();
  in->geterror();

  if (is_half) {
    return channels > 1 ? IMAGE_DATA_TYPE_HALF4 : IMAGE_DATA_TYPE_HALF;
  }
  if (is_float) {
    return channels > 1 ? IMAGE_DATA_TYPE_FLOAT4 : IMAGE_DATA_TYPE_FLOAT;
  }
  return channels > 1 ? IMAGE_DATA_TYPE_BYTE4 : IMAGE_DATA_TYPE_BYTE;
}

// Returns the slot id, or -1 when the kind is full. is_float is only ever raised, so the caller
// has to initialise it.
int ImageManager::add_image(const std::string &filename, void *builtin_data, bool animated,
                            float frame, bool &is_float, bool &is_linear, int interpolation,
                            int extension, bool use_alpha) {
  int kind = detect_data_type(filename, builtin_data, is_linear);
  if (kind == IMAGE_DATA_TYPE_FLOAT4 || kind == IMAGE_DATA_TYPE_FLOAT) {
    is_float = true;
  }
  // Kinds without slots on this device fall back to a four-channel kind.
  if ((kind == IMAGE_DATA_TYPE_HALF4 || kind == IMAGE_DATA_TYPE_FLOAT ||
       kind == IMAGE_DATA_TYPE_HALF) &&
      slot_limits[kind] == 0) {
    kind = IMAGE_DATA_TYPE_FLOAT4;
  }
  else if (kind == IMAGE_DATA_TYPE_BYTE && slot_limits[kind] == 0) {
    kind = IMAGE_DATA_TYPE_BYTE4;
  }

  // The search comes after the fallback, since records are stored under the final kind.
  vector<ImageRecord *> &list = images[kind];
  for (size_t index = 0; index < list.size(); index++) {
    ImageRecord *record = list[index];
    if (!same_image(record, filename, builtin_data, interpolation, extension)) {
      continue;
    }
    if (record->frame != frame) {
      record->frame = frame;
      record->need_load = true;
    }
    if (record->use_alpha != use_alpha) {
      record->use_alpha = use_alpha;
      record->need_load = true;
    }
    // A reload nobody schedules would leave the old pixels in place.
    if (record->need_load) {
      need_update = true;
    }
    record->users++;
    return slot_id_of(kind, int(index));
  }

  // The first hole left by a released image is reused before the list grows, so the ids of other
  // images stay unchanged. The limit is tested only when there is no hole.
  size_t index = 0;
  while (index < list.size() && list[index] != nullptr) {
    index++;
  }
  if (index == list.size()) {
    if (int(list.size()) >= slot_limits[kind]) {
      printf("ImageManager::add_image: Reached %s image limit (%d), skipping '%s'\n",
             kind_name(kind), slot_limits[kind], printable(filename).c_str());
      fflush(stdout);
      return -1;
    }
    list.push_back(nullptr);
  }
  list[index] = new ImageRecord{filename, builtin_data, use_alpha, true,     animated,
                                frame,    interpolation, extension, 1};
  need_update = true;
  return slot_id_of(kind, int(index));
}

// Dropping the last user frees nothing yet: the record and its texture stay until the next device
// update, and an add_image before then picks them up again. The test for a positive count keeps
// surplus calls from driving it below zero.
void ImageManager::remove_image(int slot) {
  ImageRecord *record = const_cast<ImageRecord *>(image(slot));
  if (record != nullptr && record->users > 0 && --record->users == 0) {
    need_update = true;
  }
}

void ImageManager::remove_image(const std::string &filename, void *builtin_data,
                                int interpolation, int extension) {
  for (int kind = 0; kind < IMAGE_DATA_NUM_TYPES; kind++) {
    const vector<ImageRecord *> &list = images[kind];
    for (size_t index = 0; index < list.size(); index++) {
      if (same_image(list[index], filename, builtin_data, interpolation, extension)) {
        remove_image(slot_id_of(kind, int(index)));
        return;
      }
    }
  }
}

void ImageManager::mark_image_for_reload(const std::string &filename, void *builtin_data,
                                         int interpolation, int extension) {
  // The break leaves only the inner loop, so a match is marked in the list of each kind.
  for (auto &list : images) {
    for (ImageRecord *record : list) {
      if (same_image(record, filename, builtin_data, interpolation, extension)) {
        record->need_load = true;
        // Else the next device update would skip the reload.
        need_update = true;
        break;
      }
    }
  }
}

// True only when the frame changed and at least one record is animated. No record is marked for
// reload here; add_image does that when it is called with a different frame.
bool ImageManager::set_animation_frame(int frame) {
  if (frame == current_frame) {
    return false;
  }
  current_frame = frame;
  for (auto &list : images) {
    for (ImageRecord *record : list) {
      if (record != nullptr && record->animated) {
        return true;
      }
    }
  }
  return false;
}

// With an external texture system set, only builtin images are loaded here; file images keep
// need_load and get no device texture from this class.
bool ImageManager::loadable(const ImageRecord *record) const {
  return record->need_load &&
         (external_texture_system == nullptr || record->builtin_data != nullptr);
}

void ImageManager::device_update(Device *device, DeviceScene *dscene, Progress &progress) {
  if (!need_update) {
    return;
  }
  TaskPool pool;
  for (int kind = 0; kind < IMAGE_DATA_NUM_TYPES; kind++) {
    for (size_t index = 0; index < images[kind].size(); index++) {
      ImageRecord *record = images[kind][index];
      if (record == nullptr) {
        continue;
      }
      if (record->users == 0) {
        release_image_slot(device, dscene, kind, int(index));
      }
      else if (loadable(record)) {
        // Kind and index are copied because the loops move on, while progress is held by
        // reference; wait_work below returns before it can go out of scope.
        pool.push([this, device, dscene, kind, index, &progress](int) {
          device_load_image(device, dscene, kind, int(index), progress);
        });
      }
    }
  }
  pool.wait_work();
  // Loads skipped by a cancel keep need_load; the next update runs them.
  if (progress.get_cancel()) {
    return;
  }
  if (pack_images) {
    device_pack_images(device, dscene, progress);
  }
  need_update = false;
}

// Handles one slot on the calling thread. need_update stays as it is and no packing takes place,
// so a pending full update still runs.
void ImageManager::device_update_image_slot(Device *device, DeviceScene *dscene, int slot,
                                            Progress &progress) {
  int kind, index;
  kind_of_slot_id(slot, kind, index);
  if (index < 0 || size_t(index) >= images[kind].size() || images[kind][index] == nullptr) {
    return;
  }
  ImageRecord *record = images[kind][index];
  if (record->users == 0) {
    release_image_slot(device, dscene, kind, index);
  }
  else if (loadable(record)) {
    device_load_image(device, dscene, kind, index, progress);
  }
}

namespace {

template<typename T>
void release_texture(Device *device, std::mutex &lock, device_vector<T> &tex) {
  // A zero device pointer means there is nothing on the device to free. The lock covers only the
  // device call, as loads pushed earlier by device_update may still be running; the host copy is
  // cleared outside it.
  if (tex.device_pointer != 0) {
    std::lock_guard<std::mutex> guard(lock);
    device->tex_free(tex);
  }
  tex.clear();
}

}  // namespace

void ImageManager::release_image_slot(Device *device, DeviceScene *dscene, int kind, int index) {
  // Bound by reference, so setting it to null at the end empties the list entry itself. The entry
  // is not erased, because that would shift later indices and change their slot ids.
  ImageRecord *&record = images[kind][index];
  if (record == nullptr) {
    return;
  }
  switch (kind) {
    case IMAGE_DATA_TYPE_FLOAT4:
      release_texture(device, device_lock, dscene->tex_float4_image[index]);
      break;
    case IMAGE_DATA_TYPE_BYTE4:
      release_texture(device, device_lock, dscene->tex_byte4_image[index]);
      break;
    case IMAGE_DATA_TYPE_HALF4:
      release_texture(device, device_lock, dscene->tex_half4_image[index]);
      break;
    case IMAGE_DATA_TYPE_FLOAT:
      release_texture(device, device_lock, dscene->tex_float_image[index]);
      break;
    case IMAGE_DATA_TYPE_BYTE:
      release_texture(device, device_lock, dscene->tex_byte_image[index]);
      break;
    case IMAGE_DATA_TYPE_HALF:
      release_texture(device, device_lock, dscene->tex_half_image[index]);
      break;
  }
  set_held_memory(kind, index, 0);
  delete record;
  record = nullptr;
}

// Releases every record whatever its user count. Once the lists are cleared, slot ids given out
// earlier resolve to null in image() until new images take their places.
void ImageManager::device_free(Device *device, DeviceScene *dscene) {
  for (int kind = 0; kind < IMAGE_DATA_NUM_TYPES; kind++) {
    for (size_t index = 0; index < images[kind].size(); index++) {
      release_image_slot(device, dscene, kind, int(index));
    }
    images[kind].clear();
  }
  device->tex_free(dscene->tex_image_byte4_packed);
  device->tex_free(dscene->tex_image_float4_packed);
  device->tex_free(dscene->tex_image_byte_packed);
  device->tex_free(dscene->tex_image_float_packed);
  device->tex_free(dscene->tex_image_packed_info);
  dscene->tex_image_byte4_packed.clear();
  dscene->tex_image_float4_packed.clear();
  dscene->tex_image_byte_packed.clear();
  dscene->tex_image_float_packed.clear();
  dscene->tex_image_packed_info.clear();
}

// Drops builtin images even if they still have users and leaves file images loaded. The lists keep
// their length, so the remaining slot ids stay valid.
void ImageManager::device_free_builtin(Device *device, DeviceScene *dscene) {
  for (int kind = 0; kind < IMAGE_DATA_NUM_TYPES; kind++) {
    for (size_t index = 0; index < images[kind].size(); index++) {
      const ImageRecord *record = images[kind][index];
      if (record != nullptr && record->builtin_data != nullptr) {
        release_image_slot(device, dscene, kind, int(index));
      }
    }
  }
}

}  // namespace vlt

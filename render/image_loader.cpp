// Loading the pixels of one image slot, and the packed form of all slots
// for devices that take their images as a few large arrays.

#include <OpenImageIO/imageio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "device/device.h"
#include "render/device_scene.h"
#include "render/image.h"
#include "util/image_limits.h"
#include "util/image_read.h"
#include "util/logging.h"
#include "util/path.h"
#include "util/progress.h"

namespace vlt {

namespace {

// The value of a full channel in each storage type, and its file format.
template<typename Storage> struct StorageTraits;
// The channel count is not part of these traits: load_pixels derives it from the texel size, so
// one specialisation serves both the one- and the four-channel kind.
template<> struct StorageTraits<uchar> {
  static uchar one() { return 255; }
  static OIIO::TypeDesc format() { return OIIO::TypeDesc::UINT8; }
};
template<> struct StorageTraits<float> {
  static float one() { return 1.0f; }
  static OIIO::TypeDesc format() { return OIIO::TypeDesc::FLOAT; }
};
// Half floats are their 16 bits.
template<> struct StorageTraits<half> {
  // 0x3c00 is 1.0 as a 16-bit float: sign 0, exponent bits 15 (the bias) and an empty mantissa.
  // Writing 1 here would give the smallest denormal instead.
  static half one() { return 0x3c00; }
  static OIIO::TypeDesc format() { return OIIO::TypeDesc::HALF; }
};

// The magenta texel of a slot whose image failed to load.
template<typename Texel> Texel missing_texel();
template<> uchar4 missing_texel<uchar4>() { return make_uchar4(255, 0, 255, 255); }
template<> float4 missing_texel<float4>() { return make_float4(1.0f, 0.0f, 1.0f, 1.0f); }
template<> half4 missing_texel<half4>() { return make_half4(0x3c00, 0, 0x3c00, 0x3c00); }
// One channel cannot hold magenta, so the one-channel kinds show a full value instead.
template<> uchar missing_texel<uchar>() { return 255; }
template<> float missing_texel<float>() { return 1.0f; }
template<> half missing_texel<half>() { return 0x3c00; }

// The library's messages may span lines; the log line must not.
std::string one_line(const std::string &text) {
  // A run of breaks becomes one separator, because the space that ends "; " blocks the next:
  // "a\r\nb" gives "a; b". Breaks at the start add nothing.
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') {
        out += "; ";
      }
    }
    else {
      out += c;
    }
  }
  // A message that ends in a line break would otherwise end in "; ". This strips the separator
  // again, and a text with nothing left reads "unknown error".
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) {
    out.pop_back();
  }
  return out.empty() ? std::string("unknown error") : out;
}

// The half kinds match neither this test nor is_float_kind, which is how open_image_source finds
// that they have no pixel callback.
bool is_byte_kind(int kind) {
  return kind == ImageManager::IMAGE_DATA_TYPE_BYTE4 || kind == ImageManager::IMAGE_DATA_TYPE_BYTE;
}

bool is_float_kind(int kind) {
  return kind == ImageManager::IMAGE_DATA_TYPE_FLOAT4 ||
         kind == ImageManager::IMAGE_DATA_TYPE_FLOAT;
}

}  // namespace

// On success with a file the reader is left open and the caller must read from it and close it.
// For a built-in image it stays null, and load_pixels uses that to tell the two sources apart.
bool ImageManager::open_image_source(const ImageRecord &record, int kind,
                                     std::unique_ptr<OIIO::ImageInput> &reader, int &width,
                                     int &height, int &depth, int &components, std::string &why) {
  // A host callback that sets nothing leaves components at 0, so the channel check at the end
  // rejects the image.
  width = height = depth = components = 0;
  if (record.filename.empty()) {
    why = "no file name";
    return false;
  }
  if (record.builtin_data != nullptr) {
    // Checked before asking for the size, so that load_pixels can call the callback of its storage
    // type without testing it again.
    const bool have_pixels = is_byte_kind(kind)    ? bool(builtin_byte_pixels_callback)
                             : is_float_kind(kind) ? bool(builtin_float_pixels_callback)
                                                   : false;
    if (!builtin_info_callback || !have_pixels) {
      why = "no callback for built-in pixels";
      return false;
    }
    // Required by the callback's signature but not used: the slot's kind already decides the
    // storage type.
    bool is_float = false;
    builtin_info_callback(record.filename, record.builtin_data, is_float, width, height, depth,
                          components);
  }
  else {
    // Asked before the library is given the path, so a refused file is never opened here.
    if (!image_file_probe_allowed(record.filename, &why)) {
      return false;
    }
    reader = OIIO::ImageInput::create(record.filename);
    if (!reader) {
      // No reader exists yet to hold the message, so it comes from the library's global error.
      // Once there is a reader, its own geterror has the reason.
      why = OIIO::geterror();
      return false;
    }
    // On the calling thread: the library's pool may not start under a memory limit.
    reader->threads(1);
    OIIO::ImageSpec config;
    // By default the library hands out colour multiplied by alpha. As alpha is later forced to one
    // for these images, the colour has to arrive unmultiplied.
    if (!record.use_alpha) {
      config.attribute("oiio:UnassociatedAlpha", 1);
    }
    OIIO::ImageSpec spec;
    if (!reader->open(record.filename, spec, config)) {
      why = reader->geterror();
      reader.reset();
      return false;
    }
    width = spec.width;
    height = spec.height;
    depth = spec.depth;
    components = spec.nchannels;
  }
  // Applies to both sources. Four is the widest texel, and expand_image_channels has no case
  // beyond it.
  if (components < 1 || components > 4) {
    why = std::to_string(components) + " channels";
    if (reader) {
      reader->close();
      reader.reset();
    }
    return false;
  }
  return true;
}

// The steps run in a fixed order: open the source, check its channels and size, claim the memory,
// allocate, fill, then widen to four channels. A false return may leave the claim and a partly
// filled `tex` behind; device_load_image resets both.
template<typename Storage, typename Texel>
bool ImageManager::load_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                               std::string &why) {
  // For example uchar4 over uchar gives 4 / 1 = 4, and float over float gives 4 / 4 = 1.
  constexpr int channels = int(sizeof(Texel) / sizeof(Storage));
  static_assert(channels == 1 || channels == 4, "one- and four-channel kinds only");
  std::unique_ptr<OIIO::ImageInput> reader;
  int width, height, depth, components;
  if (!open_image_source(record, kind, reader, width, height, depth, components, why)) {
    return false;
  }
  // The kind came from an earlier look at the source, which may have
  // changed since; more channels than a texel holds would overrun it.
  // The header's size is checked before anything is allocated for it.
  std::string refused;
  // Can only be true for the one-channel kinds, since open_image_source lets through at most four
  // channels. Fewer channels than the texel has are fine and are widened below.
  if (components > channels) {
    refused = std::to_string(components) + " channels in a one-channel image";
  }
  else if (!image_size_allowed(width, height, depth == 0 ? 1 : depth)) {
    // Each refusal fills `refused` instead of returning, so that the reader is closed in one
    // place.
    refused = "size " + std::to_string(width) + " x " + std::to_string(height) + " x " +
              std::to_string(depth) + " outside the image limit";
  }
  else if (reader) {
    struct stat st;
    // A file whose size cannot be read counts as 0 bytes.
    const uint64_t file_bytes = stat(record.filename.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    refused = image_file_size_refusal(reader->spec(), reader->format_name(), file_bytes);
  }
  if (refused.empty()) {
    // The multiplication is done in 64 bits, and a depth of 0 counts as one layer. It uses the
    // texel size, not the file's channels: a 100 x 100 RGB byte image claims 40000 bytes, as it is
    // held with four channels.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) *
                           uint64_t(depth == 0 ? 1 : depth) * sizeof(Texel);
    // The result is not needed here: a refused claim leaves its reason in `refused`, which is
    // tested next.
    claim_memory(record, kind, bytes, refused);
  }
  if (!refused.empty()) {
    why = refused;
    if (reader) {
      reader->close();
    }
    return false;
  }

  Texel *texels = tex.resize(size_t(width), size_t(height), size_t(depth));
  if (texels == nullptr) {
    why = "out of memory";
    return false;
  }
  Storage *pixels = reinterpret_cast<Storage *>(texels);
  bool cmyk = false;
  if (reader) {
    // Rows are spaced by the file's channel count, not the texel's, because expand_image_channels
    // expects the pixels packed at the start of the buffer. Two RGB byte pixels fill bytes 0 to 5
    // and are then widened to 8.
    const OIIO::stride_t scanline =
        OIIO::stride_t(width) * components * OIIO::stride_t(sizeof(Storage));
    // Rows bottom-up for 2D images: the file's last row comes first.
    char *first = reinterpret_cast<char *>(pixels);
    OIIO::stride_t y_stride = OIIO::AutoStride;
    // With 3 rows of 30 bytes, reading starts at byte 60 and steps by -30, so the rows land at 60,
    // 30 and 0. Volumes keep the file's order.
    if (depth <= 1) {
      first += (height - 1) * scanline;
      y_stride = -scanline;
    }
    const bool read = image_read_checked(*reader, components, StorageTraits<Storage>::format(),
                                         first, OIIO::AutoStride, y_stride, OIIO::AutoStride, &why);
    // A four-channel JPEG holds CMYK, not RGBA, so its fourth channel must be folded into the
    // colours: 200 with K 128 becomes 200 * 128 / 255 = 100.
    cmyk = sizeof(Storage) == 1 && components == 4 &&
           std::strcmp(reader->format_name(), "jpeg") == 0;
    reader->close();
    // Fetching the message clears it from the reader. The text is dropped, since
    // image_read_checked was given `why` for the reason.
    reader->geterror();
    if (!read) {
      return false;
    }
  }
  else {
    bool filled;
    // Has to be decided at compile time: the branches for other storage types would not compile,
    // as half pixels do not convert to the float pointer the callback takes.
    if constexpr (sizeof(Storage) == 1) {
      filled = builtin_byte_pixels_callback(record.filename, record.builtin_data,
                                            reinterpret_cast<uchar *>(pixels));
    }
    else if constexpr (std::is_same<Storage, float>::value) {
      filled = builtin_float_pixels_callback(record.filename, record.builtin_data, pixels);
    }
    else {
      // Built-in images are never detected as half.
      filled = false;
    }
    if (!filled) {
      why = "the host delivered no pixels";
      return false;
    }
  }

  // One-channel kinds are complete at this point, as their source has exactly one channel.
  if (channels == 4) {
    const Storage one = StorageTraits<Storage>::one();
    const size_t count = tex.size();
    expand_image_channels(pixels, count, components, cmyk, one);
    // Comes after the widening, which for grey-alpha and RGBA sources leaves the source's alpha in
    // place.
    if (!record.use_alpha) {
      for (size_t i = 0; i < count; i++) {
        pixels[i * 4 + 3] = one;
      }
    }
  }
  return true;
}

// This and the two loaders below only fix the storage type. They give device_load_image one member
// pointer per kind, with the texel as the sole template argument.
template<typename Texel>
bool ImageManager::load_byte_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                                    std::string &why) {
  return load_pixels<uchar>(record, kind, tex, why);
}

template<typename Texel>
bool ImageManager::load_float_pixels(const ImageRecord &record, int kind,
                                     device_vector<Texel> &tex, std::string &why) {
  return load_pixels<float>(record, kind, tex, why);
}

template<typename Texel>
bool ImageManager::load_half_pixels(const ImageRecord &record, int kind, device_vector<Texel> &tex,
                                    std::string &why) {
  return load_pixels<half>(record, kind, tex, why);
}

namespace {

// MiB once there is one, so that a small budget still reads right.
std::string memory_text(uint64_t bytes) {
  // Rounds up, so 1048577 bytes read as 2 MiB.
  if (bytes < (uint64_t(1) << 20)) {
    return std::to_string(bytes) + " bytes";
  }
  return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20) + " MiB";
}

}  // namespace

// The claim replaces what the slot held, so reloading an image does not count it twice. A refusal
// leaves the books unchanged, and the caller clears the slot's old entry.
bool ImageManager::claim_memory(const ImageRecord &record, int kind, uint64_t bytes,
                                std::string &why) {
  const vector<ImageRecord *> &list = images[kind];
  size_t index = 0;
  // The slot is found by the record's address. A record that is not in the list is checked against
  // the budget but not entered.
  while (index < list.size() && list[index] != &record) {
    index++;
  }
  // Devices that pack their images hold each packed kind twice: in its
  // slot and in the packed array (half kinds are never packed).
  const bool packed = pack_images && kind != IMAGE_DATA_TYPE_HALF4 && kind != IMAGE_DATA_TYPE_HALF;
  if (packed) {
    // Stops at the largest value instead of wrapping round to a small one that would pass the
    // check.
    bytes = bytes > UINT64_MAX / 2 ? UINT64_MAX : bytes * 2;
  }
  // Held over both the check and the entry. Otherwise two workers could each see room for their
  // image and together pass the budget.
  std::lock_guard<std::mutex> guard(memory_lock);
  vector<uint64_t> &held = held_memory[kind];
  const uint64_t before = index < held.size() ? held[index] : 0;
  const uint64_t others = held_memory_total - before;
  // Subtracts instead of adding, so the sum cannot overflow; the first test keeps the subtraction
  // from going below zero. With a budget of 100 and 60 held by others, 50 is refused because 60 >
  // 50, while 40 just fits.
  if (bytes > memory_budget || others > memory_budget - bytes) {
    why = "needs " + memory_text(bytes) + " of image memory beside the " + memory_text(others) +
          " already loaded, more than the " + memory_text(memory_budget) + " allowed";
    return false;
  }
  if (index < list.size()) {
    if (held.size() <= index) {
      held.resize(index + 1, 0);
    }
    held[index] = bytes;
    held_memory_total = others + bytes;
  }
  return true;
}

// Sets a slot's entry without a budget check and moves the sum by the difference: a total of 100
// with 30 in this slot becomes 70 when `bytes` is 0.
void ImageManager::set_held_memory(int kind, int index, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(memory_lock);
  vector<uint64_t> &held = held_memory[kind];
  if (size_t(index) >= held.size()) {
    // A slot without an entry already counts as 0, so the list need not grow.
    if (bytes == 0) {
      return;
    }
    held.resize(size_t(index) + 1, 0);
  }
  held_memory_total = held_memory_total - held[index] + bytes;
  held[index] = bytes;
}

std::vector<std::pair<std::string, std::string>> ImageManager::take_load_failures() {
  std::lock_guard<std::mutex> guard(failures_lock);
  std::vector<std::pair<std::string, std::string>> taken;
  // The swap empties the list under the same lock, so a failure added by a worker is handed out
  // once and not lost.
  taken.swap(load_failures);
  return taken;
}

// Loads one slot and always leaves it with valid pixels unless it returns early: a failure is
// recorded and replaced by a single texel.
void ImageManager::device_load_image(Device *device, DeviceScene *dscene, int kind, int index,
                                     Progress &progress) {
  // Both early returns leave need_load set, as nothing has been loaded.
  if (progress.get_cancel()) {
    return;
  }
  ImageRecord *record = images[kind][index];
  if (external_texture_system != nullptr && record->builtin_data == nullptr) {
    return;
  }
  progress.set_status("Updating Images", "Loading " + path_filename(record->filename));
  const std::string name = texture_name(kind, slot_id_of(kind, index));

  // Generic because every kind has its own texel type; the switch below pairs each slot array with
  // the loader that matches it.
  auto load = [&](auto &tex, auto loader) {
    // The device copy goes first, before the loader resizes the host array it was made from.
    if (tex.device_pointer != 0) {
      std::lock_guard<std::mutex> guard(device_lock);
      device->tex_free(tex);
    }
    std::string why;
    bool loaded;
    try {
      loaded = (this->*loader)(*record, kind, tex, why);
    }
    catch (const std::bad_alloc &) {
      // Running out of memory costs only this image, which then takes the same path as an
      // unreadable file.
      loaded = false;
      why = "out of memory";
    }
    if (!loaded) {
      VLOG(1) << "Image '" << record->filename << "' not loaded (" << one_line(why)
              << "), using the missing-image texel";
      {
        std::lock_guard<std::mutex> guard(failures_lock);
        load_failures.emplace_back(record->filename, one_line(why));
      }
      // Gives back what the slot held, whether claimed just now or by an earlier load, so that
      // other images can use it. The replacement texel is not counted.
      set_held_memory(kind, index, 0);
      *tex.resize(1, 1) = missing_texel<std::remove_reference_t<decltype(tex[0])>>();
    }
    // When images are packed, the pixels stay on the host here and device_pack_images uploads them
    // later.
    if (!pack_images) {
      std::lock_guard<std::mutex> guard(device_lock);
      device->tex_alloc(name.c_str(), tex, record->interpolation, record->extension);
    }
  };
  switch (kind) {
    case IMAGE_DATA_TYPE_FLOAT4:
      load(dscene->tex_float4_image[index], &ImageManager::load_float_pixels<float4>);
      break;
    case IMAGE_DATA_TYPE_BYTE4:
      load(dscene->tex_byte4_image[index], &ImageManager::load_byte_pixels<uchar4>);
      break;
    case IMAGE_DATA_TYPE_HALF4:
      load(dscene->tex_half4_image[index], &ImageManager::load_half_pixels<half4>);
      break;
    case IMAGE_DATA_TYPE_FLOAT:
      load(dscene->tex_float_image[index], &ImageManager::load_float_pixels<float>);
      break;
    case IMAGE_DATA_TYPE_BYTE:
      load(dscene->tex_byte_image[index], &ImageManager::load_byte_pixels<uchar>);
      break;
    case IMAGE_DATA_TYPE_HALF:
      load(dscene->tex_half_image[index], &ImageManager::load_half_pixels<half>);
      break;
  }
  // Also cleared after a failure, so a bad file is not tried again until something sets the flag.
  record->need_load = false;
}

namespace {

// Concatenates the slots of one kind in slot order and writes each image's
// {width, height, offset in texels, flags} at its slot id.
template<typename Texel>
void pack_kind(const ImageManager &manager, const vector<ImageManager::ImageRecord *> &list,
               int kind, device_vector<Texel> *slots, device_vector<Texel> &packed,
               device_vector<uint4> &info) {
  // The first pass only adds up sizes, so the packed array is allocated once. Slots of 4 x 4 and 2
  // x 2 texels give a size of 20 and offsets 0 and 16.
  size_t size = 0;
  for (size_t index = 0; index < list.size(); index++) {
    if (list[index] != nullptr) {
      size += slots[index].size();
    }
  }
  Texel *out = packed.resize(size);
  size_t offset = 0;
  for (size_t index = 0; index < list.size(); index++) {
    if (list[index] == nullptr) {
      continue;
    }
    const device_vector<Texel> &tex = slots[index];
    // Indexed by slot id, not by position among the used slots, so a free slot leaves a gap. The
    // caller must have sized `info` for the highest id.
    info[size_t(manager.slot_id_of(kind, int(index)))] =
        make_uint4(uint(tex.data_width), uint(tex.data_height), uint(offset),
                   ImageManager::packed_image_flags(*list[index]));
    // A slot may hold no pixels, for example a file image left to the external texture system. It
    // still gets its entry, with nothing to copy.
    if (tex.size() > 0) {
      std::memcpy(static_cast<void *>(out + offset), tex.data.data(), tex.memory_size());
    }
    offset += tex.size();
  }
}

}  // namespace

// Reads the slots' host pixels, so it must run after their loads have finished. Half kinds take no
// part.
void ImageManager::device_pack_images(Device *device, DeviceScene *dscene, Progress &progress) {
  (void)progress;
  // Sized by the highest packed slot id, not by the sum of the limits:
  // slot ids follow the start ids, which only match that sum on OpenCL.
  const int packed_kinds[] = {IMAGE_DATA_TYPE_BYTE4, IMAGE_DATA_TYPE_FLOAT4, IMAGE_DATA_TYPE_BYTE,
                              IMAGE_DATA_TYPE_FLOAT};
  size_t info_size = 0;
  for (int kind : packed_kinds) {
    for (size_t index = 0; index < images[kind].size(); index++) {
      if (images[kind][index] != nullptr) {
        // The highest used id plus one: if the last used slot has id 7, there are 8 entries. With
        // no images the size is 0.
        info_size = std::max(info_size, size_t(slot_id_of(kind, int(index))) + 1);
      }
    }
  }
  // Must be sized and cleared before the pack_kind calls, which write their entries straight into
  // it.
  uint4 *info = dscene->tex_image_packed_info.resize(info_size);
  // Free slots get no entry; zeros keep the upload the same from run to run.
  if (info != nullptr) {
    std::memset(static_cast<void *>(info), 0, info_size * sizeof(uint4));
  }

  pack_kind(*this, images[IMAGE_DATA_TYPE_BYTE4], IMAGE_DATA_TYPE_BYTE4, dscene->tex_byte4_image,
            dscene->tex_image_byte4_packed, dscene->tex_image_packed_info);
  pack_kind(*this, images[IMAGE_DATA_TYPE_FLOAT4], IMAGE_DATA_TYPE_FLOAT4,
            dscene->tex_float4_image, dscene->tex_image_float4_packed,
            dscene->tex_image_packed_info);
  pack_kind(*this, images[IMAGE_DATA_TYPE_BYTE], IMAGE_DATA_TYPE_BYTE, dscene->tex_byte_image,
            dscene->tex_image_byte_packed, dscene->tex_image_packed_info);
  pack_kind(*this, images[IMAGE_DATA_TYPE_FLOAT], IMAGE_DATA_TYPE_FLOAT, dscene->tex_float_image,
            dscene->tex_image_float_packed, dscene->tex_image_packed_info);

  // Takes the common base type, so one lambda serves arrays of every texel type.
  auto upload = [&](const char *name, device_memory &mem) {
    if (mem.data_size == 0) {
      return;
    }
    if (mem.device_pointer != 0) {
      std::lock_guard<std::mutex> guard(device_lock);
      device->tex_free(mem);
    }
    // One setting covers the whole array; each image's own interpolation and extension travel in
    // the flags of its info entry.
    device->tex_alloc(name, mem, -1, 0);
  };
  upload("__tex_image_byte4_packed", dscene->tex_image_byte4_packed);
  upload("__tex_image_float4_packed", dscene->tex_image_float4_packed);
  upload("__tex_image_byte_packed", dscene->tex_image_byte_packed);
  upload("__tex_image_float_packed", dscene->tex_image_float_packed);
  upload("__tex_image_packed_info", dscene->tex_image_packed_info);
}

}  // namespace vlt

#ifndef VLT_RENDER_IMAGE_H
#define VLT_RENDER_IMAGE_H

// The scene's image manager: one id per registered image key, counted
// users, and a fixed number of slots per pixel kind. This form keeps the
// registration side only; the kind and colour space of a file are told to
// it (set_image_info) instead of read from the file.

#include <string>

#include "util/string.h"
#include "util/vector.h"

namespace vlt {

enum ImageDataType {
  IMAGE_DATA_TYPE_FLOAT4 = 0,
  IMAGE_DATA_TYPE_BYTE4 = 1,
  IMAGE_DATA_TYPE_HALF4 = 2,
  IMAGE_DATA_TYPE_FLOAT = 3,
  IMAGE_DATA_TYPE_BYTE = 4,
  IMAGE_DATA_TYPE_HALF = 5,
  IMAGE_DATA_NUM_TYPES
};

class ImageManager {
 public:
  ImageManager();
  ~ImageManager();
  ImageManager(const ImageManager &) = delete;
  ImageManager &operator=(const ImageManager &) = delete;

  // An id, or -1 when the kind's slots are all taken. is_float is set for
  // float kinds only (callers start it false); is_linear always.
  int add_image(const std::string &filename, void *builtin_data, bool animated, float frame,
                bool &is_float, bool &is_linear, int interpolation, int extension,
                bool use_alpha);
  // Drops one user of the image with that key; nothing when none has it.
  void remove_image(const std::string &filename, void *builtin_data, int interpolation,
                    int extension);

  // What loading would find out about a file; unknown files are 8-bit RGBA
  // in a colour space that needs decoding.
  void set_image_info(const std::string &filename, ImageDataType type, bool is_linear);
  // Slots of a kind; 0 sends its images to the four-channel kind. Ids count
  // through the kinds in order, so set the limits before the first image.
  void set_max_images(ImageDataType type, int count);
  int max_images(ImageDataType type) const { return max_images_[type]; }

  // Frees the slots whose last user has gone.
  void device_update();

  // Users of an id, 0 when it holds no image.
  int users(int id) const;
  bool need_update = true;

  static const char *type_name(ImageDataType type);

 private:
  struct Image {
    std::string filename;
    void *builtin_data;
    int interpolation;
    int extension;
    bool animated;
    float frame;
    bool use_alpha;
    bool need_load;
    int users;
  };
  struct Info {
    std::string filename;
    ImageDataType type;
    bool is_linear;
  };

  int first_id(int type) const;
  ImageDataType effective_type(ImageDataType type) const;

  vector<Image *> images_[IMAGE_DATA_NUM_TYPES];
  int max_images_[IMAGE_DATA_NUM_TYPES];
  vector<Info> infos_;
};

}  // namespace vlt

#endif  // VLT_RENDER_IMAGE_H

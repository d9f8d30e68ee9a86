#include "render/image.h"

#include <cstdio>

namespace vlt {

ImageManager::ImageManager() {
  for (int i = 0; i < IMAGE_DATA_NUM_TYPES; i++) {
    max_images_[i] = 1024;
  }
}

ImageManager::~ImageManager() {
  for (auto &images : images_) {
    for (Image *img : images) {
      delete img;
    }
  }
}

const char *ImageManager::type_name(ImageDataType type) {
  static const char *names[IMAGE_DATA_NUM_TYPES] = {"float4", "byte4", "half4",
                                                    "float",  "byte",  "half"};
  return names[type];
}

void ImageManager::set_image_info(const std::string &filename, ImageDataType type,
                                  bool is_linear) {
  for (Info &info : infos_) {
    if (info.filename == filename) {
      info.type = type;
      info.is_linear = is_linear;
      return;
    }
  }
  infos_.push_back({filename, type, is_linear});
}

void ImageManager::set_max_images(ImageDataType type, int count) { max_images_[type] = count; }

int ImageManager::first_id(int type) const {
  int id = 0;
  for (int i = 0; i < type; i++) {
    id += max_images_[i];
  }
  return id;
}

ImageDataType ImageManager::effective_type(ImageDataType type) const {
  if (max_images_[type] > 0) {
    return type;
  }
  return type == IMAGE_DATA_TYPE_BYTE ? IMAGE_DATA_TYPE_BYTE4 : IMAGE_DATA_TYPE_FLOAT4;
}

int ImageManager::add_image(const std::string &filename, void *builtin_data, bool animated,
                            float frame, bool &is_float, bool &is_linear, int interpolation,
                            int extension, bool use_alpha) {
  ImageDataType type = IMAGE_DATA_TYPE_BYTE4;
  is_linear = false;
  for (const Info &info : infos_) {
    if (info.filename == filename) {
      type = info.type;
      is_linear = info.is_linear;
    }
  }
  if (type == IMAGE_DATA_TYPE_FLOAT4 || type == IMAGE_DATA_TYPE_FLOAT) {
    is_float = true;
  }
  type = effective_type(type);

  vector<Image *> &images = images_[type];
  for (size_t slot = 0; slot < images.size(); slot++) {
    Image *img = images[slot];
    if (img != nullptr && img->filename == filename && img->builtin_data == builtin_data &&
        img->interpolation == interpolation && img->extension == extension) {
      if (img->frame != frame || img->use_alpha != use_alpha) {
        img->frame = frame;
        img->use_alpha = use_alpha;
        img->need_load = true;
        need_update = true;
      }
      img->users++;
      return first_id(type) + int(slot);
    }
  }

  size_t slot = 0;
  while (slot < images.size() && images[slot] != nullptr) {
    slot++;
  }
  if (int(slot) >= max_images_[type]) {
    printf("ImageManager::add_image: Reached %s image limit (%d), skipping '%s'\n",
           type_name(type), max_images_[type], filename.c_str());
    fflush(stdout);
    return -1;
  }
  if (slot == images.size()) {
    images.push_back(nullptr);
  }
  images[slot] = new Image{filename, builtin_data, interpolation, extension, animated,
                           frame,    use_alpha,    true,          1};
  need_update = true;
  return first_id(type) + int(slot);
}

void ImageManager::remove_image(const std::string &filename, void *builtin_data,
                                int interpolation, int extension) {
  for (auto &images : images_) {
    for (Image *img : images) {
      if (img != nullptr && img->filename == filename && img->builtin_data == builtin_data &&
          img->interpolation == interpolation && img->extension == extension) {
        if (img->users > 0 && --img->users == 0) {
          need_update = true;
        }
        return;
      }
    }
  }
}

void ImageManager::device_update() {
  for (auto &images : images_) {
    for (Image *&img : images) {
      if (img != nullptr && img->users == 0) {
        delete img;
        img = nullptr;
      }
    }
  }
  need_update = false;
}

int ImageManager::users(int id) const {
  for (int type = 0; type < IMAGE_DATA_NUM_TYPES; type++) {
    const int slot = id - first_id(type);
    if (slot >= 0 && slot < max_images_[type]) {
      const vector<Image *> &images = images_[type];
      return (size_t(slot) < images.size() && images[slot] != nullptr) ? images[slot]->users : 0;
    }
  }
  return 0;
}

}  // namespace vlt

#ifndef VLT_RENDER_FILM_H
#define VLT_RENDER_FILM_H

// The film: exposure, the render passes that fix the render-buffer pixel
// layout, the pixel filter (an importance table in the lookup tables) and
// the mist range.

#include "util/array.h"
#include "util/node.h"
#include "util/types.h"
#include "util/vector.h"

// The values are the kernel's own (kernel/kernel_types.h).
namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class Device;
class DeviceScene;
class Scene;

enum PassType {
  PASS_NONE = 0,
  PASS_COMBINED = FILM_PASS_COMBINED,
  PASS_DEPTH = FILM_PASS_DEPTH,
  PASS_NORMAL = FILM_PASS_NORMAL,
  PASS_UV = FILM_PASS_UV,
  PASS_OBJECT_ID = FILM_PASS_OBJECT_ID,
  PASS_MATERIAL_ID = FILM_PASS_MATERIAL_ID,
  PASS_DIFFUSE_COLOR = FILM_PASS_DIFFUSE_COLOR,
  PASS_GLOSSY_COLOR = FILM_PASS_GLOSSY_COLOR,
  PASS_TRANSMISSION_COLOR = FILM_PASS_TRANSMISSION_COLOR,
  PASS_DIFFUSE_INDIRECT = FILM_PASS_DIFFUSE_INDIRECT,
  PASS_GLOSSY_INDIRECT = FILM_PASS_GLOSSY_INDIRECT,
  PASS_TRANSMISSION_INDIRECT = FILM_PASS_TRANSMISSION_INDIRECT,
  PASS_DIFFUSE_DIRECT = FILM_PASS_DIFFUSE_DIRECT,
  PASS_GLOSSY_DIRECT = FILM_PASS_GLOSSY_DIRECT,
  PASS_TRANSMISSION_DIRECT = FILM_PASS_TRANSMISSION_DIRECT,
  PASS_EMISSION = FILM_PASS_EMISSION,
  PASS_BACKGROUND = FILM_PASS_BACKGROUND,
  PASS_AO = FILM_PASS_AO,
  PASS_SHADOW = FILM_PASS_SHADOW,
  PASS_MOTION = FILM_PASS_MOTION,
  PASS_MOTION_WEIGHT = FILM_PASS_MOTION_WEIGHT,
  PASS_MIST = FILM_PASS_MIST,
  PASS_SUBSURFACE_DIRECT = FILM_PASS_SUBSURFACE_DIRECT,
  PASS_SUBSURFACE_INDIRECT = FILM_PASS_SUBSURFACE_INDIRECT,
  PASS_SUBSURFACE_COLOR = FILM_PASS_SUBSURFACE_COLOR,
  // Keeps the kernel's light components apart; takes no room.
  PASS_LIGHT = FILM_PASS_LIGHT,
};

enum FilterType {
  FILTER_BOX = 0,
  FILTER_GAUSSIAN = 1,
  FILTER_BLACKMAN_HARRIS = 2,
};

class Pass {
 public:
  // Adds the pass and, recursively, the pass it is divided by; keeps the
  // list sorted by components (more first), then by type.
  static void add(PassType type, array<Pass> &passes);
  static bool contains(const array<Pass> &passes, PassType type);
  // Same length and the same type at every index.
  static bool equals(const array<Pass> &A, const array<Pass> &B);

  uint type;
  int components;
  bool filter;
  bool exposure;
  uint divide_type;
};

// The 1024-entry importance table of a pixel filter.
vector<float> filter_table(FilterType type, float width);

class Film : public Node {
 public:
  explicit Film(NodeCreation c);
  ~Film();

  static const NodeType *node_type;
  static void define_node_type();

  void device_update(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene, Scene *scene);

  bool modified(const Film &film);
  void tag_passes_update(Scene *scene, const array<Pass> &passes_);
  void tag_update(Scene *scene);

  float exposure;
  array<Pass> passes;
  float pass_alpha_threshold;

  int filter_type;
  float filter_width;
  size_t filter_table_offset;

  float mist_start;
  float mist_depth;
  float mist_falloff;

  bool use_light_exclusion;
  bool use_sample_clamp;

  bool need_update;
};

}  // namespace vlt

#endif  // VLT_RENDER_FILM_H

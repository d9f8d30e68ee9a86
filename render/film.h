#ifndef VLT_RENDER_FILM_H
#define VLT_RENDER_FILM_H

// The film: exposure, the render passes that fix the render-buffer pixel
// layout, the pixel filter (an importance table in the lookup tables) and
// the mist range.

#include "util/array.h"
#include "util/node.h"
#include "util/vector.h"

namespace vlt {

class Device;
class DeviceScene;
class Scene;

enum PassType {
  PASS_NONE = 0,
  PASS_COMBINED = (1 << 0),
  PASS_DEPTH = (1 << 1),
  PASS_NORMAL = (1 << 2),
  PASS_UV = (1 << 3),
  PASS_OBJECT_ID = (1 << 4),
  PASS_MATERIAL_ID = (1 << 5),
  PASS_DIFFUSE_COLOR = (1 << 6),
  PASS_GLOSSY_COLOR = (1 << 7),
  PASS_TRANSMISSION_COLOR = (1 << 8),
  PASS_DIFFUSE_INDIRECT = (1 << 9),
  PASS_GLOSSY_INDIRECT = (1 << 10),
  PASS_TRANSMISSION_INDIRECT = (1 << 11),
  PASS_DIFFUSE_DIRECT = (1 << 12),
  PASS_GLOSSY_DIRECT = (1 << 13),
  PASS_TRANSMISSION_DIRECT = (1 << 14),
  PASS_EMISSION = (1 << 15),
  PASS_BACKGROUND = (1 << 16),
  PASS_AO = (1 << 17),
  PASS_SHADOW = (1 << 18),
  PASS_MOTION = (1 << 19),
  PASS_MOTION_WEIGHT = (1 << 20),
  PASS_MIST = (1 << 21),
  PASS_SUBSURFACE_DIRECT = (1 << 22),
  PASS_SUBSURFACE_INDIRECT = (1 << 23),
  PASS_SUBSURFACE_COLOR = (1 << 24),
  // Keeps the kernel's light components apart; takes no room.
  PASS_LIGHT = (1 << 25),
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

#ifndef VLT_RENDER_CURVES_H
#define VLT_RENDER_CURVES_H

// Scene-wide hair settings and their constant-block section; the manager
// owns no device memory.

#include "util/types.h"

// The flag bits are shared with the kernel.
namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class Device;
class DeviceScene;
class Progress;
class Scene;

class CurveSystemManager {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }
  void tag_update_mesh() { need_mesh_update = true; }

  bool modified(const CurveSystemManager &other) const;
  bool modified_mesh(const CurveSystemManager &other) const;

  int primitive = 1;
  int curve_shape = 1;
  int line_method = 1;
  int triangle_method = 0;
  int resolution = 3;
  int subdivisions = 3;
  float minimum_width = 0.0f;
  float maximum_width = 0.0f;
  bool use_curves = true;
  bool use_encasing = true;
  bool use_backfacing = false;
  bool use_tangent_normal_geometry = false;
  bool need_update = true;
  bool need_mesh_update = false;
};

}  // namespace vlt

#endif  // VLT_RENDER_CURVES_H

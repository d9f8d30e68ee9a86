#ifndef VLT_RENDER_CURVES_H
#define VLT_RENDER_CURVES_H

// Hair settings and their constant-block section. The settings come with
// the hair work; here the manager takes its place in the scene's update
// order.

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

  bool need_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_CURVES_H

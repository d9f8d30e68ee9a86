#ifndef VLT_RENDER_CAMERA_H
#define VLT_RENDER_CAMERA_H

// The scene camera. Its settings and upload come with the camera work;
// here it takes its place in the scene's update order.

namespace vlt {

class Device;
class DeviceScene;
class Scene;

class Camera {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene);
  void device_update_volume(Device *device, DeviceScene *dscene, Scene *scene);
  void device_free(Device *device, DeviceScene *dscene, Scene *scene);
  void tag_update() { need_update = true; }

  float shuttertime = 1.0f;
  bool need_update = true;
  bool need_device_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_CAMERA_H

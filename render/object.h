#ifndef VLT_RENDER_OBJECT_H
#define VLT_RENDER_OBJECT_H

// Renderer objects (instances of meshes) and the manager of their device
// data. Transforms, flags and their upload come with the object work; here
// the manager takes its place in the scene's update order.

namespace vlt {

class Device;
class DeviceScene;
class Mesh;
class Progress;
class Scene;

class Object {
 public:
  // Not owned: the scene's mesh list owns it.
  Mesh *mesh = nullptr;
};

class ObjectManager {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_flags(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress,
                           bool bounds_valid = true);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  bool need_update = true;
  bool need_flags_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_OBJECT_H

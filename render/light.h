#ifndef VLT_RENDER_LIGHT_H
#define VLT_RENDER_LIGHT_H

// Lights and the manager of the light records and distribution. The
// records and the distribution come with the light work; here the manager
// takes its place in the scene's update order.

namespace vlt {

class Device;
class DeviceScene;
class Progress;
class Scene;
class Shader;

enum LightType {
  LIGHT_POINT = 0,
  LIGHT_DISTANT = 1,
  LIGHT_BACKGROUND = 2,
  LIGHT_AREA = 3,
  LIGHT_SPOT = 4,
  LIGHT_TRIANGLE = 5,
};

class Light {
 public:
  LightType type = LIGHT_POINT;
  // Null: the scene's default light shader.
  Shader *shader = nullptr;
  // Samples per shading point with the branched integrator.
  int samples = 1;
};

class LightManager {
 public:
  bool has_background_light(Scene *scene);

  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  bool need_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_LIGHT_H

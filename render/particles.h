#ifndef VLT_RENDER_PARTICLES_H
#define VLT_RENDER_PARTICLES_H

// Particle systems and the manager of "__particles". The particle records
// come with the particle work; here the manager takes its place in the
// scene's update order.

namespace vlt {

class Device;
class DeviceScene;
class Progress;
class Scene;

class ParticleSystem {};

class ParticleSystemManager {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  bool need_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_PARTICLES_H

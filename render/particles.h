#ifndef VLT_RENDER_PARTICLES_H
#define VLT_RENDER_PARTICLES_H

// Particle systems and the manager that packs every particle of the scene
// into "__particles", five float4 per record after a leading empty one.

#include "util/array.h"
#include "util/types.h"

namespace vlt {

class Device;
class DeviceScene;
class Progress;
class Scene;

struct Particle {
  int index;
  float age;
  float lifetime;
  float3 location;
  float4 rotation;
  float size;
  float3 velocity;
  float3 angular_velocity;
};

class ParticleSystem {
 public:
  void tag_update(Scene *scene);

  array<Particle> particles;
};

class ParticleSystemManager {
 public:
  void device_update(Device *device, DeviceScene *dscene, Scene *scene, Progress &progress);
  void device_update_particles(Device *device, DeviceScene *dscene, Scene *scene,
                               Progress &progress);
  void device_free(Device *device, DeviceScene *dscene);
  void tag_update(Scene *scene) { need_update = true; }

  bool need_update = true;
};

}  // namespace vlt

#endif  // VLT_RENDER_PARTICLES_H

/*
 * Rebuilds the scene's particle texture from scratch when need_update is set. device_update frees
 * the old buffer, has device_update_particles pack and upload a new one, and leaves the flag set
 * if a cancel shows, so the next call repeats a cancelled run.
 */
#include "render/particles.h"

#include "render/scene.h"
#include "util/logging.h"
#include "util/progress.h"

namespace vlt {

void ParticleSystem::tag_update(Scene *scene) { scene->particle_system_manager->need_update = true; }

void ParticleSystemManager::device_update_particles(Device *device, DeviceScene *dscene,
                                                    Scene *scene, Progress &progress) {
  // Starts at 1 for the empty leading record: systems with 3 and 2 particles give 6 records, the
  // first system filling 1 to 3 and the second 4 and 5.
  size_t num_particles = 1;
  for (const ParticleSystem *psys : scene->particle_systems) {
    num_particles += psys->particles.size();
  }
  float4 *particles = dscene->particles.resize(PARTICLE_RECORD_ROWS * num_particles);
  if (particles == nullptr) {
    return;
  }
  for (int k = 0; k < 5; k++) {
    particles[k] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  }
  size_t i = 1;
  for (const ParticleSystem *psys : scene->particle_systems) {
    for (const Particle &pa : psys->particles) {
      float4 *rec = particles + PARTICLE_RECORD_ROWS * i;
      rec[0] = make_float4(float(pa.index), pa.age, pa.lifetime, pa.size);
      rec[1] = pa.rotation;
      // Velocity is split across rows 2 and 3, and angular velocity across rows 3 and 4, so a
      // reader must reassemble them the same way.
      rec[2] = make_float4(pa.location.x, pa.location.y, pa.location.z, pa.velocity.x);
      rec[3] = make_float4(pa.velocity.y, pa.velocity.z, pa.angular_velocity.x,
                           pa.angular_velocity.y);
      rec[4] = make_float4(pa.angular_velocity.z, 0.0f, 0.0f, 0.0f);
      i++;
      // Leaves before the upload, so a half-filled buffer does not reach the device.
      if (progress.get_cancel()) {
        return;
      }
    }
  }
  device->tex_alloc("__particles", dscene->particles, -1, 0);
}

void ParticleSystemManager::device_update(Device *device, DeviceScene *dscene, Scene *scene,
                                          Progress &progress) {
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << scene->particle_systems.size() << " particle systems.";
  device_free(device, dscene);
  progress.set_status("Updating Particle Systems", "Copying Particles to device");
  device_update_particles(device, dscene, scene, progress);
  if (progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void ParticleSystemManager::device_free(Device *device, DeviceScene *dscene) {
  device->tex_free(dscene->particles);
  dscene->particles.clear();
}

}  // namespace vlt

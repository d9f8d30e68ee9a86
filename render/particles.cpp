#include "render/particles.h"

#include "util/progress.h"

namespace vlt {

void ParticleSystemManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/,
                                          Scene * /*scene*/, Progress &progress) {
  if (!need_update || progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void ParticleSystemManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

}  // namespace vlt

#include "render/light.h"

#include "render/scene.h"
#include "util/progress.h"

namespace vlt {

bool LightManager::has_background_light(Scene *scene) {
  for (Light *light : scene->lights) {
    if (light->type == LIGHT_BACKGROUND) {
      return true;
    }
  }
  return false;
}

void LightManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/, Scene * /*scene*/,
                                 Progress &progress) {
  if (!need_update || progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void LightManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

}  // namespace vlt

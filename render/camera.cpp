#include "render/camera.h"

namespace vlt {

void Camera::device_update(Device * /*device*/, DeviceScene * /*dscene*/, Scene * /*scene*/) {
  if (!need_update) {
    return;
  }
  need_update = false;
  need_device_update = false;
}

void Camera::device_update_volume(Device * /*device*/, DeviceScene * /*dscene*/,
                                  Scene * /*scene*/) {}

void Camera::device_free(Device * /*device*/, DeviceScene * /*dscene*/, Scene * /*scene*/) {}

}  // namespace vlt

#include "render/object.h"

#include "util/progress.h"

namespace vlt {

void ObjectManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/,
                                  Scene * /*scene*/, Progress &progress) {
  if (!need_update || progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void ObjectManager::device_update_flags(Device * /*device*/, DeviceScene * /*dscene*/,
                                        Scene * /*scene*/, Progress & /*progress*/,
                                        bool /*bounds_valid*/) {
  if (!need_update && !need_flags_update) {
    return;
  }
  need_flags_update = false;
}

void ObjectManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

}  // namespace vlt

#include "render/mesh.h"

#include "util/progress.h"

namespace vlt {

void MeshManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/, Scene * /*scene*/,
                                Progress &progress) {
  if (!need_update || progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void MeshManager::device_update_flags(Device * /*device*/, DeviceScene * /*dscene*/,
                                      Scene * /*scene*/, Progress &progress) {
  if (!need_update && !need_flags_update) {
    return;
  }
  need_flags_update = false;
}

void MeshManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

}  // namespace vlt

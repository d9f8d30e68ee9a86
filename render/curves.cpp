#include "render/curves.h"

#include "util/progress.h"

namespace vlt {

void CurveSystemManager::device_update(Device * /*device*/, DeviceScene * /*dscene*/,
                                       Scene * /*scene*/, Progress &progress) {
  if (!need_update || progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void CurveSystemManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

}  // namespace vlt

#ifndef VLT_RENDER_TABLES_H
#define VLT_RENDER_TABLES_H

// Every float table the kernel samples (pixel filter, shutter, microfacet)
// packed into the one array "__lookup_table", handed out by offset.

#include <cstddef>
#include <list>

#include "util/vector.h"

namespace vlt {

class Device;
class DeviceScene;

// An owner's offset when it has no table.
static const size_t TABLE_OFFSET_INVALID = ~size_t(0);

class LookupTables {
 public:
  struct Table {
    size_t offset;
    size_t size;
  };

  LookupTables();

  // Uploads the array when a table was added or removed since the last call.
  void device_update(Device *device, DeviceScene *dscene);
  void device_free(Device *device, DeviceScene *dscene);

  // First fit over ranges of whole 256-float blocks; returns the offset in
  // floats. The array only grows.
  size_t add_table(DeviceScene *dscene, const vector<float> &data);
  // Resets *offset to none when a range starts there.
  void remove_table(size_t *offset);

  bool need_update;
  // Sorted by offset, never overlapping.
  std::list<Table> lookup_tables;
};

}  // namespace vlt

#endif  // VLT_RENDER_TABLES_H

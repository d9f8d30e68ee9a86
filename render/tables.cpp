/*
 * Packs float tables into one host array and uploads it as a whole. add_table and remove_table
 * edit the sorted range list and set need_update; device_update then replaces the device copy.
 */
#include "render/tables.h"

#include <cstring>

#include "device/device.h"
#include "render/device_scene.h"
#include "util/logging.h"

namespace vlt {

static const size_t TABLE_CHUNK_SIZE = 256;

LookupTables::LookupTables() : need_update(true) {}

void LookupTables::device_update(Device *device, DeviceScene *dscene) {
  if (!need_update) {
    return;
  }
  VLOG(1) << "Total " << lookup_tables.size() << " lookup tables.";

  device->tex_free(dscene->lookup_table);
  if (!lookup_tables.empty()) {
    device->tex_alloc("__lookup_table", dscene->lookup_table, -1, 0);
  }
  need_update = false;
}

void LookupTables::device_free(Device *device, DeviceScene *dscene) {
  device->tex_free(dscene->lookup_table);
  dscene->lookup_table.clear();
}

size_t LookupTables::add_table(DeviceScene *dscene, const vector<float> &data) {
  need_update = true;
  const size_t num = data.size();
  // Rounds up to whole blocks: 300 floats take 512, and 256 take 256.
  const size_t size = (num + TABLE_CHUNK_SIZE - 1) / TABLE_CHUNK_SIZE * TABLE_CHUNK_SIZE;

  size_t offset = 0;
  auto it = lookup_tables.begin();
  for (; it != lookup_tables.end(); ++it) {
    // Stops at the first gap that is wide enough. With ranges at 0 and 512, each 256 long, a new
    // 256 fits at 256.
    if (it->offset >= offset + size) {
      break;
    }
    offset = it->offset + it->size;
  }
  lookup_tables.insert(it, Table{offset, size});
  // Inserting into a list leaves it valid, so reaching end means the new range is the last one.
  if (it == lookup_tables.end() && dscene->lookup_table.size() < offset + size) {
    // Grown storage starts at zero rather than holding garbage.
    const size_t old_size = dscene->lookup_table.size();
    float *table = dscene->lookup_table.resize(offset + size);
    std::memset(table + old_size, 0, (offset + size - old_size) * sizeof(float));
  }
  if (num > 0) {
    std::memcpy(dscene->lookup_table.host() + offset, data.data(), num * sizeof(float));
  }
  return offset;
}

void LookupTables::remove_table(size_t *offset) {
  if (*offset == TABLE_OFFSET_INVALID) {
    return;
  }
  // The range is dropped from the list, while the array keeps its size and contents.
  need_update = true;
  for (auto it = lookup_tables.begin(); it != lookup_tables.end(); ++it) {
    if (it->offset == *offset) {
      lookup_tables.erase(it);
      *offset = TABLE_OFFSET_INVALID;
      return;
    }
  }
}

}  // namespace vlt

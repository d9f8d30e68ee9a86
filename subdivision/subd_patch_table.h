#ifndef VLT_SUBDIVISION_SUBD_PATCH_TABLE_H
#define VLT_SUBDIVISION_SUBD_PATCH_TABLE_H

// A packed patch table as the device reads it from "__patches": arrays,
// indices, patch parameters, patch handles and nodes, in that order. Some
// fields are positions inside the packed table and move with its offset.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlt {

struct PatchTableBuffer {
  std::vector<int32_t> table;
  size_t array_count = 0;
  size_t index_count = 0;
  size_t patch_count = 0;
  size_t node_count = 0;

  size_t packed_size() const { return 4 * array_count + index_count + 5 * patch_count + node_count; }
  // Writes the packed form with offset added to every position field.
  void copy_with_offset(int32_t *dest, int32_t offset) const;
};

}  // namespace vlt

#endif  // VLT_SUBDIVISION_SUBD_PATCH_TABLE_H

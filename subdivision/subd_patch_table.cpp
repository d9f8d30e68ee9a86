/*
 * Copies a packed patch table while moving its position fields, with one running index through the
 * sections in order; dest needs room for packed_size() entries.
 */
#include "subdivision/subd_patch_table.h"

namespace vlt {

void PatchTableBuffer::copy_with_offset(int32_t *dest, int32_t offset) const {
  const int32_t *src = table.data();
  size_t k = 0;
  for (size_t i = 0; i < array_count; i++, k += 4) {
    dest[k] = src[k];
    dest[k + 1] = src[k + 1];
    dest[k + 2] = src[k + 2] + offset;
    dest[k + 3] = src[k + 3] + offset;
  }
  // Indices and the two-entry patch parameters hold no positions, so they are copied unchanged.
  for (size_t i = 0; i < index_count + 2 * patch_count; i++, k++) {
    dest[k] = src[k];
  }
  for (size_t i = 0; i < patch_count; i++, k += 3) {
    dest[k] = src[k] + offset;
    dest[k + 1] = src[k + 1] + offset;
    dest[k + 2] = src[k + 2];
  }
  for (size_t i = 0; i < node_count; i++, k++) {
    dest[k] = src[k] + offset;
  }
}

}  // namespace vlt

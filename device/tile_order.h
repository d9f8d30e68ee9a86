#ifndef VLT_DEVICE_TILE_ORDER_H
#define VLT_DEVICE_TILE_ORDER_H

namespace vlt {

// Order in which the tile manager hands out the tiles of a pass.
enum TileOrder {
  TILE_ORDER_CENTER = 0,
  TILE_ORDER_RIGHT_TO_LEFT = 1,
  TILE_ORDER_LEFT_TO_RIGHT = 2,
  TILE_ORDER_TOP_TO_BOTTOM = 3,
  TILE_ORDER_BOTTOM_TO_TOP = 4,
  TILE_ORDER_HILBERT_SPIRAL = 5,
};

}  // namespace vlt

#endif  // VLT_DEVICE_TILE_ORDER_H

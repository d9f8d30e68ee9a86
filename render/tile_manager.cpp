/*
 * Splits an image into tiles and schedules them over passes of falling pixel size and rising
 * sample number. reset() sets up the state, each next() picks the resolution and sample and
 * regenerates the tile lists, and next_tile() hands tiles out. With overlapping samples,
 * finish_tile() puts a finished tile back for its next sample, so tiles of one pass can be at
 * different samples. Everything shared between these calls lives in state.
 */
#include "render/tile_manager.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "util/logging.h"

namespace vlt {

namespace {

// Rounds the quotient up for positive values: 10 tiles over 4 gives 3.
int divide_up(int a, int b) { return (a + b - 1) / b; }

// Whether tile a goes before tile b; equal tiles keep generation order (the
// list sort is stable).
bool tile_before(const Tile &a, const Tile &b, TileOrder order, int2 center) {
  switch (order) {
    case TILE_ORDER_CENTER: {
      // Compares squared distances between tile centres and the image centre, which order the same
      // way as the distances and need no root. The nearer tile goes first.
      const float dxa = float(center.x - (a.x + a.w / 2));
      const float dya = float(center.y - (a.y + a.h / 2));
      const float dxb = float(center.x - (b.x + b.w / 2));
      const float dyb = float(center.y - (b.y + b.h / 2));
      return dxb * dxb + dyb * dyb > dxa * dxa + dya * dya;
    }
    case TILE_ORDER_RIGHT_TO_LEFT:
      return a.x != b.x ? a.x > b.x : a.y < b.y;
    case TILE_ORDER_LEFT_TO_RIGHT:
      return a.x != b.x ? a.x < b.x : a.y < b.y;
    case TILE_ORDER_TOP_TO_BOTTOM:
      return a.y != b.y ? a.y > b.y : a.x < b.x;
    case TILE_ORDER_BOTTOM_TO_TOP:
    default:
      return a.y != b.y ? a.y < b.y : a.x < b.x;
  }
}

}  // namespace

// Maps step d along a Hilbert curve to a cell of an n by n square, where n is a power of two. Each
// round uses two bits of d to choose a quadrant, after turning the part found so far to fit it.
// For n = 2 the steps 0 to 3 give (0,0), (0,1), (1,1) and (1,0), so consecutive steps are
// neighbours.
int2 hilbert_index_to_pos(int n, int d) {
  int x = 0, y = 0;
  for (int s = 1; s < n; s *= 2) {
    const int rx = (d >> 1) & 1;
    const int ry = (d ^ rx) & 1;
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
    x += rx * s;
    y += ry * s;
    d >>= 2;
  }
  return make_int2(x, y);
}

TileManager::TileManager(bool progressive_, int num_samples_, int2 tile_size_,
                         int start_resolution_, bool preserve_tile_device_, bool background_,
                         TileOrder tile_order_, int num_devices_)
    : num_samples(num_samples_),
      progressive(progressive_),
      // A zero size would divide by zero and a zero budget never ends the
      // reduction loop.
      tile_size(make_int2(std::max(tile_size_.x, 1), std::max(tile_size_.y, 1))),
      tile_order(tile_order_),
      start_resolution(std::max(start_resolution_, 1)),
      num_devices(num_devices_),
      preserve_tile_device(preserve_tile_device_),
      background(background_) {
  // Gives the state defined values; the real image size and sample count arrive with a later
  // reset().
  reset(BufferParams(), 0);
}

TileManager::~TileManager() {}

void TileManager::reset(const BufferParams &params_, int num_samples_) {
  params = params_;

  int divider = 1;
  if (start_resolution != INT_MAX) {
    int w = params.width, h = params.height;
    // In 64 bits: the budget of a large start resolution does not fit in 32.
    const int64_t budget = int64_t(start_resolution) * start_resolution;
    // Doubles the divider until the reduced image fits the budget. For 1920 by 1080 and a start
    // resolution of 64 the budget is 4096 pixels, and the loop ends at 60 by 33 with a divider of
    // 32. next() halves the divider before it makes tiles, so the first progressive pass runs at
    // 16.
    while (int64_t(w) * h > budget) {
      divider *= 2;
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
  }

  num_samples = num_samples_;

  state.buffer = BufferParams();
  // One before the first sample, because next() increments before use.
  state.sample = range_start_sample - 1;
  state.num_tiles = 0;
  state.num_rendered_tiles = 0;
  state.num_samples = 0;
  state.resolution_divider = divider;
  state.tiles.clear();
  state.overlap_end = 0;
  state.tiles_out.clear();
  state.finished.clear();
}

void TileManager::set_samples(int num_samples_) { num_samples = num_samples_; }

int TileManager::get_num_effective_samples() {
  return range_num_samples == -1 ? num_samples : range_num_samples;
}

// Exclusive end: a range that starts at 10 with 5 samples ends at 15. A range count of -1 means
// that no range is set.
int TileManager::end_sample() {
  return range_num_samples == -1 ? num_samples : range_start_sample + range_num_samples;
}

bool TileManager::done() {
  // Reduced passes do not count, whatever their sample number. At full resolution with 4 samples
  // and one per pass, the pass at sample 3 is the last, as 3 + 1 reaches 4.
  return state.resolution_divider == 1 && state.sample + state.num_samples >= end_sample();
}

void TileManager::set_overlap_samples(bool overlap) { overlap_samples = overlap; }

bool TileManager::next() {
  if (done()) {
    return false;
  }
  // The reduced passes all render sample 0, and so does the first pass at divider 1, reached here
  // by halving 2. After that the other branch counts the samples up.
  if (progressive && state.resolution_divider > 1) {
    state.sample = 0;
    state.resolution_divider /= 2;
    state.num_samples = 1;
  }
  else {
    state.sample++;
    if (progressive) {
      state.num_samples = 1;
    }
    else {
      state.num_samples = range_num_samples == -1 ? num_samples : range_num_samples;
    }
    state.resolution_divider = 1;
  }
  state.overlap_end = 0;
  // Overlapping needs at least two samples left, since with one there is nothing to put a tile
  // back for. An overlap_end of 0 means off, which is what next_tile() and finish_tile() test.
  if (overlap_samples && progressive && state.resolution_divider == 1 &&
      end_sample() - state.sample > 1) {
    state.overlap_end = end_sample();
  }
  state.tiles_out.clear();
  state.finished.clear();
  set_tiles();
  return true;
}

bool TileManager::next_tile(Tile &tile, int device) {
  // With preserved devices each device draws from its own list; otherwise all of them share list
  // 0. A device number without a list gets no tile.
  const int index = preserve_tile_device ? device : 0;
  if (index < 0 || size_t(index) >= state.tiles.size() || state.tiles[index].empty()) {
    return false;
  }
  tile = state.tiles[index].front();
  state.tiles[index].pop_front();
  state.num_rendered_tiles++;
  if (state.overlap_end != 0) {
    state.tiles_out.push_back(tile);
  }
  return true;
}

// Takes back a tile handed out by next_tile(), found by its position. The return value says
// whether state.sample advanced, which happens when every tile has finished that sample.
bool TileManager::finish_tile(int x, int y) {
  if (state.overlap_end == 0) {
    return false;
  }
  auto out = std::find_if(state.tiles_out.begin(), state.tiles_out.end(),
                          [x, y](const Tile &t) { return t.x == x && t.y == y; });
  if (out == state.tiles_out.end()) {
    return false;
  }
  Tile tile = *out;
  *out = state.tiles_out.back();
  state.tiles_out.pop_back();

  // finished[k] counts the tiles done with sample state.sample + k. With the state at sample 4, a
  // tile finishing sample 6 has k = 2. It cannot be negative, as state.sample moves on only after
  // all tiles have finished it.
  const size_t k = size_t(tile.sample - state.sample);
  if (state.finished.size() <= k) {
    state.finished.resize(k + 1, 0);
  }
  state.finished[k]++;
  if (tile.sample + 1 < state.overlap_end) {
    tile.sample++;
    // Goes to the back of the queue, behind the tiles already waiting. tile.device is the index of
    // the list the tile was generated into, so a preserved tile returns to the same device.
    state.tiles[preserve_tile_device ? size_t(tile.device) : 0].push_back(tile);
  }
  // The last sample stays the state's, so that the pass is done.
  bool moved = false;
  // Dropping the front shifts the counters down by one, which keeps index 0 in step with the
  // incremented state.sample. Several samples can complete in one call.
  while (!state.finished.empty() && state.finished.front() >= state.num_tiles &&
         state.sample + 1 < state.overlap_end) {
    state.finished.pop_front();
    state.sample++;
    moved = true;
  }
  return moved;
}

void TileManager::set_tiles() {
  const int r = state.resolution_divider;
  // gen_tiles() builds the lists without sample numbers, so the stamping below has to follow it.
  // An overlapped tile carries one sample at a time.
  state.num_tiles = gen_tiles(!background);
  for (std::list<Tile> &list : state.tiles) {
    for (Tile &tile : list) {
      tile.sample = state.sample;
      tile.num_samples = state.overlap_end != 0 ? 1 : state.num_samples;
    }
  }
  state.buffer.width = std::max(1, params.width / r);
  state.buffer.height = std::max(1, params.height / r);
  state.buffer.full_x = params.full_x / r;
  state.buffer.full_y = params.full_y / r;
  state.buffer.full_width = std::max(1, params.full_width / r);
  state.buffer.full_height = std::max(1, params.full_height / r);
}

// Builds one tile list per device, or a single one when devices are not preserved. In sliced mode
// each list covers a horizontal band of the image; otherwise the whole grid is cut into runs of
// equal length. Returns the number of tiles.
int TileManager::gen_tiles(bool sliced) {
  const int r = state.resolution_divider;
  const int image_w = std::max(1, params.width / r);
  const int image_h = std::max(1, params.height / r);
  const int2 center = make_int2(image_w / 2, image_h / 2);

  const int logical_devices = preserve_tile_device ? num_devices : 1;
  // No more lists than image rows, so that each slice is at least one row high.
  const int num = std::max(1, std::min(image_h, logical_devices));
  const int slice_num = sliced ? num : 1;
  // Testing for a large tile first also keeps divide_up from overflowing on a tile size near
  // INT_MAX.
  const int tile_w = tile_size.x >= image_w ? 1 : divide_up(image_w, tile_size.x);

  state.tiles.clear();
  state.tiles.resize(num);

  if (tile_order == TILE_ORDER_HILBERT_SPIRAL) {
    return gen_tiles_hilbert(image_w, image_h, num);
  }

  int idx = 0;
  int current = 0;
  for (int slice = 0; slice < slice_num; slice++) {
    const int slice_y = (image_h / slice_num) * slice;
    // The last slice takes the rows left over by the division: 100 rows in 3 slices give 33, 33
    // and 34.
    const int slice_h = slice == slice_num - 1 ? image_h - slice * (image_h / slice_num)
                                               : image_h / slice_num;
    const int tile_h = tile_size.y >= slice_h ? 1 : divide_up(slice_h, tile_size.y);
    // Rounding up keeps current below num: 10 tiles for 3 devices are dealt as 4, 4 and 2.
    const int tiles_per_device = divide_up(tile_w * tile_h, num);
    int device = 0;
    int tile_count = 0;

    for (int ty = 0; ty < tile_h; ty++) {
      for (int tx = 0; tx < tile_w; tx++, idx++) {
        const int x = tx * tile_size.x;
        const int y = ty * tile_size.y;
        // The last column is cut to the image edge: a width of 100 with tiles of 64 gives widths
        // 64 and 36. The last row is treated the same way within its slice.
        const int w = tx == tile_w - 1 ? image_w - x : tile_size.x;
        const int h = ty == tile_h - 1 ? slice_h - y : tile_size.y;
        CHECK_LT(current, num);
        state.tiles[current].push_back(Tile(idx, x, slice_y + y, w, h, sliced ? slice : device));
        if (sliced) {
          continue;
        }
        if (++tile_count == tiles_per_device) {
          // The loops already generate rows from low y to high y, so this order needs no sort.
          if (tile_order != TILE_ORDER_BOTTOM_TO_TOP) {
            const TileOrder order = tile_order;
            state.tiles[current].sort(
                [order, center](const Tile &a, const Tile &b) {
                  return tile_before(a, b, order, center);
                });
          }
          current++;
          tile_count = 0;
          device++;
        }
      }
    }
    if (sliced) {
      current++;
    }
  }
  return idx;
}

// Hilbert curves inside square blocks of tiles; the blocks are walked on a
// square spiral from the outer ring to the centre, and front insertion hands
// the centre out first.
int TileManager::gen_tiles_hilbert(int image_w, int image_h, int num) {
  const int tile_w = tile_size.x >= image_w ? 1 : divide_up(image_w, tile_size.x);
  const int tile_h = tile_size.y >= image_h ? 1 : divide_up(image_h, tile_size.y);
  const int tiles_per_device = divide_up(tile_w * tile_h, num);

  const int hilbert_size = std::max(tile_size.x, tile_size.y) <= 12 ? 8 : 4;
  const int2 block_size = make_int2(tile_size.x * hilbert_size, tile_size.y * hilbert_size);
  const int blocks_x = block_size.x >= image_w ? 1 : divide_up(image_w, block_size.x);
  const int blocks_y = block_size.y >= image_h ? 1 : divide_up(image_h, block_size.y);
  // Setting the lowest bit makes the count odd, for example 4 becomes 5, so the spiral has a
  // single centre block to end on.
  const int n = std::max(blocks_x, blocks_y) | 1;
  // On a tile border, so that the kept tiles are the regular grid's.
  const int2 offset = make_int2((image_w - n * block_size.x) / 2 / tile_size.x * tile_size.x,
                                (image_h - n * block_size.y) / 2 / tile_size.y * tile_size.y);

  int2 block = make_int2(0, 0);
  int direction = 0, prev_direction = 0;
  int ring = 0;
  int device = 0, tile_count = 0, tile_index = 0;
  int current = 0;
  while (true) {
    for (int d = 0; d < hilbert_size * hilbert_size; d++) {
      const int2 p = hilbert_index_to_pos(hilbert_size, d);
      int2 t;
      // Turns the curve to suit the direction of the walk, so that it leaves each block next to
      // where it enters the following one. Going up, the swapped form runs from the lower left to
      // the upper left corner. At a corner block the previous direction matters too, because the
      // curve must still join the block it came from.
      if (prev_direction == 0 && direction == 0) {
        t = make_int2(p.y, p.x);
      }
      else if (prev_direction == 1 || direction == 1) {
        t = p;
      }
      else if (direction == 2) {
        t = make_int2(hilbert_size - 1 - p.y, hilbert_size - 1 - p.x);
      }
      else {
        t = make_int2(hilbert_size - 1 - p.x, hilbert_size - 1 - p.y);
      }
      const int x = block.x * block_size.x + t.x * tile_size.x + offset.x;
      const int y = block.y * block_size.y + t.y * tile_size.y + offset.y;
      // The spiral covers more than the image, and tiles that start outside it are dropped without
      // using up an index or a place in a device's share.
      if (x >= 0 && x < image_w && y >= 0 && y < image_h) {
        CHECK_LT(current, num);
        state.tiles[current].push_front(Tile(tile_index, x, y, std::min(tile_size.x, image_w - x),
                                             std::min(tile_size.y, image_h - y), device));
        tile_index++;
        if (++tile_count == tiles_per_device) {
          current++;
          tile_count = 0;
          device++;
        }
      }
    }

    // The centre is the last block of the spiral, and with n = 1 it is also the first.
    if (block.x == (n - 1) / 2 && block.y == (n - 1) / 2) {
      return tile_index;
    }
    prev_direction = direction;
    switch (direction) {
      case 0:
        block.y++;
        if (block.y == n - ring - 1) direction = 1;
        break;
      case 1:
        block.x++;
        if (block.x == n - ring - 1) direction = 2;
        break;
      case 2:
        block.y--;
        if (block.y == ring) direction = 3;
        break;
      default:
        block.x--;
        // The left-going leg stops one block short of where the ring began, as that column is
        // already done. For n = 3 the walk is (0,0), (0,1), (0,2), (1,2), (2,2), (2,1), (2,0),
        // (1,0) and then the centre (1,1).
        if (block.x == ring + 1) {
          direction = 0;
          ring++;
        }
        break;
    }
  }
}

}  // namespace vlt

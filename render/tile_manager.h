#ifndef VLT_RENDER_TILE_MANAGER_H
#define VLT_RENDER_TILE_MANAGER_H

// Passes of a render (resolution, samples) and the tiles of each pass, in
// the chosen order, spread over the devices.

#include <deque>
#include <list>

#include "device/tile_order.h"
#include "render/buffers.h"
#include "util/types.h"
#include "util/vector.h"

namespace vlt {

class Tile {
 public:
  Tile() = default;
  Tile(int index, int x, int y, int w, int h, int device)
      : index(index), x(x), y(y), w(w), h(h), device(device) {}

  // Generation order within the pass, from 0.
  int index = 0;
  // Lower-left corner in the pass's (reduced) image; y grows upward.
  int x = 0, y = 0, w = 0, h = 0;
  // Logical device (or slice) the tile was made for.
  int device = 0;
  // The samples to render when it is handed out: the pass's, or one at a
  // time when samples overlap.
  int sample = 0;
  int num_samples = 0;
};

// Position of index d on the Hilbert curve that fills an n x n square, n a
// power of 2.
int2 hilbert_index_to_pos(int n, int d);

class TileManager {
 public:
  // tile_size and start_resolution below 1 count as 1. start_resolution is
  // the side of the pixel budget of the first progressive pass; INT_MAX
  // renders at full resolution from the start.
  TileManager(bool progressive, int num_samples, int2 tile_size, int start_resolution,
              bool preserve_tile_device, bool background, TileOrder tile_order,
              int num_devices = 1);
  ~TileManager();

  // Drops all tiles; the first next() sets up the first pass.
  void reset(const BufferParams &params, int num_samples);
  void set_samples(int num_samples);
  // Advances to the next pass; false when the render is done.
  bool next();
  bool done();
  int get_num_effective_samples();
  // Takes the next tile of the device's list (of the one list unless
  // preserve_tile_device); false when there is none.
  bool next_tile(Tile &tile, int device = 0);

  // With overlap on, a progressive render's full-resolution samples are one
  // pass whose tiles are handed out a sample at a time: a rendered tile goes
  // back to the end of its list for its next sample, so workers go on with
  // other tiles' next sample while the last tiles of a sample finish, and
  // no worker waits for the whole image between samples. A tile is never
  // out twice, so each pixel still adds its samples in order. state.sample
  // is then the lowest sample some tile has not finished. Off by default.
  void set_overlap_samples(bool overlap);
  // Gives back the tile at (x, y) of the pass after it was rendered. True
  // when that finished state.sample for the whole image and state.sample
  // moved on; always false without overlap.
  bool finish_tile(int x, int y);

  struct State {
    // Size and full-frame position of the pass at its resolution.
    BufferParams buffer;
    // First sample and samples of the pass.
    int sample = 0;
    int num_samples = 0;
    int resolution_divider = 1;
    // Tiles made for the pass, and handed out since the last reset.
    int num_tiles = 0;
    int num_rendered_tiles = 0;
    // One list per logical device; devices take from the front.
    vector<std::list<Tile>> tiles;
    // Overlapped samples: the sample after the pass's last (0 when samples
    // do not overlap), the tiles out, and how many tiles finished each
    // sample from `sample` on.
    int overlap_end = 0;
    vector<Tile> tiles_out;
    std::deque<int> finished;
  };

  // Full-resolution parameters of the last reset.
  BufferParams params;
  State state;
  // Samples per pixel of the whole render.
  int num_samples;

 private:
  void set_tiles();
  int end_sample();
  int gen_tiles(bool sliced);
  int gen_tiles_hilbert(int image_w, int image_h, int num);

  int range_start_sample = 0;
  // -1: all samples.
  int range_num_samples = -1;
  bool progressive;
  int2 tile_size;
  TileOrder tile_order;
  int start_resolution;
  int num_devices;
  bool preserve_tile_device;
  bool overlap_samples = false;
  // When false the image is cut into one horizontal band per device.
  bool background;
};

}  // namespace vlt

#endif  // VLT_RENDER_TILE_MANAGER_H

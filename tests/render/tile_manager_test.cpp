#include "render/tile_manager.h"

#include <algorithm>
#include <climits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace vlt {
namespace {

BufferParams Image(int width, int height) {
  BufferParams params;
  params.width = params.full_width = width;
  params.height = params.full_height = height;
  return params;
}

TileManager Background(int2 tile_size, TileOrder order, int start_resolution = INT_MAX,
                       bool progressive = false) {
  return TileManager(progressive, 1, tile_size, start_resolution, false, true, order, 1);
}

// Every tile of the pass, from all lists, in handing-out order.
std::vector<Tile> TakeAll(TileManager &manager, int devices = 1) {
  std::vector<Tile> tiles;
  Tile tile;
  for (int device = 0; device < devices; device++) {
    while (manager.next_tile(tile, device)) {
      tiles.push_back(tile);
    }
  }
  return tiles;
}

TEST(TileManager, ResolutionDivider) {
  struct Case {
    int width, height, start_resolution, divider;
  };
  const Case cases[] = {
      {1024, 768, 64, 16},
      {64, 64, 64, 1},
      {256, 256, 64, 4},
      {1024, 768, INT_MAX, 1},
      {1, 1, 1, 1},
      // A budget below one pixel would never end the loop: it counts as 1.
      {4, 2, 0, 4},
      {4, 2, -5, 4},
      {1000, 1, 1, 512},
  };
  for (const Case &c : cases) {
    TileManager manager = Background(make_int2(64, 64), TILE_ORDER_CENTER, c.start_resolution);
    manager.reset(Image(c.width, c.height), 1);
    EXPECT_EQ(manager.state.resolution_divider, c.divider)
        << c.width << "x" << c.height << " at " << c.start_resolution;
  }
}

std::vector<std::tuple<int, int, int>> Passes(TileManager &manager) {
  std::vector<std::tuple<int, int, int>> passes;
  while (manager.next()) {
    passes.emplace_back(manager.state.sample, manager.state.num_samples,
                        manager.state.resolution_divider);
    if (passes.size() > 100) break;
  }
  return passes;
}

TEST(TileManager, Passes) {
  typedef std::vector<std::tuple<int, int, int>> List;
  TileManager progressive(true, 3, make_int2(64, 64), 64, false, true, TILE_ORDER_CENTER);
  progressive.reset(Image(256, 256), 3);
  EXPECT_EQ(Passes(progressive), (List{{0, 1, 2}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}}));
  EXPECT_EQ(progressive.state.buffer.width, 256);

  TileManager whole(false, 100, make_int2(64, 64), 64, false, true, TILE_ORDER_CENTER);
  whole.reset(Image(1024, 768), 100);
  EXPECT_EQ(Passes(whole), (List{{0, 100, 1}}));
  whole.reset(Image(16, 16), 0);
  EXPECT_EQ(Passes(whole), (List{{0, 0, 1}}));
  EXPECT_EQ(whole.get_num_effective_samples(), 0);
  whole.set_samples(2);
  EXPECT_EQ(whole.get_num_effective_samples(), 2);

  // A reduced pass has the reduced buffer; the first pass halves the
  // divider of the reset.
  TileManager reduced(true, 2, make_int2(8, 8), 8, false, true, TILE_ORDER_BOTTOM_TO_TOP);
  BufferParams params = Image(70, 33);
  params.full_x = 9;
  params.full_y = 5;
  params.full_width = 100;
  params.full_height = 50;
  reduced.reset(params, 2);
  ASSERT_EQ(reduced.state.resolution_divider, 8);
  ASSERT_TRUE(reduced.next());
  ASSERT_EQ(reduced.state.resolution_divider, 4);
  EXPECT_EQ(reduced.state.buffer.width, 17);
  EXPECT_EQ(reduced.state.buffer.height, 8);
  EXPECT_EQ(reduced.state.buffer.full_x, 2);
  EXPECT_EQ(reduced.state.buffer.full_y, 1);
  EXPECT_EQ(reduced.state.buffer.full_width, 25);
  EXPECT_EQ(reduced.state.buffer.full_height, 12);
  EXPECT_EQ(reduced.state.num_tiles, 3);
}

TEST(TileManager, OrdersOfASmallGrid) {
  struct Case {
    TileOrder order;
    std::vector<int> indices;
  };
  const Case cases[] = {
      {TILE_ORDER_BOTTOM_TO_TOP, {0, 1, 2, 3, 4, 5}},
      {TILE_ORDER_CENTER, {1, 0, 4, 3, 2, 5}},
      {TILE_ORDER_LEFT_TO_RIGHT, {0, 3, 1, 4, 2, 5}},
      {TILE_ORDER_RIGHT_TO_LEFT, {2, 5, 1, 4, 0, 3}},
      {TILE_ORDER_TOP_TO_BOTTOM, {3, 4, 5, 0, 1, 2}},
  };
  for (const Case &c : cases) {
    TileManager manager = Background(make_int2(64, 64), c.order);
    manager.reset(Image(130, 70), 1);
    ASSERT_TRUE(manager.next());
    EXPECT_EQ(manager.state.num_tiles, 6);
    std::vector<Tile> tiles = TakeAll(manager);
    std::vector<int> indices;
    for (const Tile &tile : tiles) {
      indices.push_back(tile.index);
    }
    EXPECT_EQ(indices, c.indices) << c.order;
    if (c.order == TILE_ORDER_BOTTOM_TO_TOP) {
      const int rects[6][4] = {{0, 0, 64, 64},  {64, 0, 64, 64}, {128, 0, 2, 64},
                               {0, 64, 64, 6},  {64, 64, 64, 6}, {128, 64, 2, 6}};
      for (int i = 0; i < 6; i++) {
        EXPECT_EQ(std::vector<int>({tiles[i].x, tiles[i].y, tiles[i].w, tiles[i].h}),
                  std::vector<int>(rects[i], rects[i] + 4));
      }
    }
  }

  // An image smaller than a tile is one tile; a zero tile size counts as 1.
  TileManager small = Background(make_int2(64, 64), TILE_ORDER_CENTER);
  small.reset(Image(5, 3), 1);
  ASSERT_TRUE(small.next());
  std::vector<Tile> one = TakeAll(small);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(std::vector<int>({one[0].x, one[0].y, one[0].w, one[0].h}),
            std::vector<int>({0, 0, 5, 3}));
  TileManager zero = Background(make_int2(0, 0), TILE_ORDER_CENTER);
  zero.reset(Image(3, 2), 1);
  ASSERT_TRUE(zero.next());
  std::vector<Tile> pixels = TakeAll(zero);
  EXPECT_EQ(pixels.size(), 6u);
  for (const Tile &tile : pixels) {
    EXPECT_EQ(tile.w * tile.h, 1);
  }
}

TEST(TileManager, HilbertCurveAndSpiral) {
  const int pos[16][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {1, 2},
                          {2, 2}, {2, 3}, {3, 3}, {3, 2}, {3, 1}, {2, 1}, {2, 0}, {3, 0}};
  for (int d = 0; d < 16; d++) {
    const int2 p = hilbert_index_to_pos(4, d);
    EXPECT_EQ(p.x, pos[d][0]) << d;
    EXPECT_EQ(p.y, pos[d][1]) << d;
  }

  // 16-pixel tiles make blocks of 4 x 4 tiles (64 pixels): 3 x 3 blocks.
  TileManager manager = Background(make_int2(16, 16), TILE_ORDER_HILBERT_SPIRAL);
  manager.reset(Image(192, 192), 1);
  ASSERT_TRUE(manager.next());
  ASSERT_EQ(manager.state.num_tiles, 144);
  std::vector<Tile> tiles = TakeAll(manager);
  ASSERT_EQ(tiles.size(), 144u);
  // Handed out last made first: the centre block leads.
  EXPECT_EQ(tiles.front().index, 143);
  std::sort(tiles.begin(), tiles.end(), [](const Tile &a, const Tile &b) {
    return a.index < b.index;
  });
  const int blocks[9][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2},
                            {2, 1}, {2, 0}, {1, 0}, {1, 1}};
  for (const Tile &tile : tiles) {
    const int block = tile.index / 16;
    EXPECT_EQ(tile.x / 64, blocks[block][0]) << tile.index;
    EXPECT_EQ(tile.y / 64, blocks[block][1]) << tile.index;
  }
  // The first block walks its curve transposed, going up the left column.
  EXPECT_EQ(std::vector<int>({tiles[1].x, tiles[1].y}), std::vector<int>({0, 16}));

  TileManager single = Background(make_int2(64, 64), TILE_ORDER_HILBERT_SPIRAL);
  single.reset(Image(100, 60), 1);
  ASSERT_TRUE(single.next());
  EXPECT_EQ(single.state.num_tiles, 2);
}

// Over sizes, tile sizes, orders and device splits: the tiles of a pass are
// the regular grid (per band when sliced), each handed out once, covering
// every pixel once.
TEST(TileManager, EveryOrderHandsOutTheGridOnce) {
  const int2 images[] = {{1, 1}, {5, 3}, {64, 64}, {130, 70}, {257, 89}, {33, 300}};
  const int2 tile_sizes[] = {{1, 1}, {8, 8}, {16, 32}, {64, 64}, {512, 512}};
  struct Split {
    int devices;
    bool preserve, background;
  };
  const Split splits[] = {{1, false, true}, {3, true, true}, {2, true, false}};
  for (const int2 image : images) {
    for (const int2 tile_size : tile_sizes) {
      if (image.x * image.y / (tile_size.x * tile_size.y) > 2000) continue;
      for (int order = TILE_ORDER_CENTER; order <= TILE_ORDER_HILBERT_SPIRAL; order++) {
        for (const Split &split : splits) {
          const bool sliced = !split.background && order != TILE_ORDER_HILBERT_SPIRAL;
          TileManager manager(false, 1, tile_size, INT_MAX, split.preserve, split.background,
                              TileOrder(order), split.devices);
          manager.reset(Image(image.x, image.y), 1);
          ASSERT_TRUE(manager.next());
          const std::vector<Tile> tiles = TakeAll(manager, split.devices);
          SCOPED_TRACE(testing::Message() << image.x << "x" << image.y << " tiles "
                                          << tile_size.x << "x" << tile_size.y << " order "
                                          << order << " devices " << split.devices);
          ASSERT_EQ(int(tiles.size()), manager.state.num_tiles);
          EXPECT_EQ(manager.state.num_rendered_tiles, manager.state.num_tiles);
          std::vector<int> covered(size_t(image.x) * image.y, 0);
          std::vector<bool> index_seen(tiles.size(), false);
          for (const Tile &tile : tiles) {
            ASSERT_GE(tile.index, 0);
            ASSERT_LT(tile.index, int(tiles.size()));
            EXPECT_FALSE(index_seen[tile.index]);
            index_seen[tile.index] = true;
            EXPECT_EQ(tile.x % tile_size.x, 0);
            EXPECT_EQ(tile.w, std::min(tile_size.x, image.x - tile.x));
            if (!sliced) {
              EXPECT_EQ(tile.y % tile_size.y, 0);
              EXPECT_EQ(tile.h, std::min(tile_size.y, image.y - tile.y));
            }
            for (int y = tile.y; y < tile.y + tile.h; y++) {
              for (int x = tile.x; x < tile.x + tile.w; x++) {
                ASSERT_TRUE(x >= 0 && x < image.x && y >= 0 && y < image.y);
                covered[size_t(y) * image.x + x]++;
              }
            }
          }
          EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), long(covered.size()));
        }
      }
    }
  }
}

TEST(TileManager, DeviceListsAndCounts) {
  // Without preserve_tile_device there is one list whatever the index.
  TileManager shared(false, 1, make_int2(8, 8), INT_MAX, false, true, TILE_ORDER_CENTER, 4);
  shared.reset(Image(16, 16), 1);
  ASSERT_TRUE(shared.next());
  Tile tile;
  EXPECT_TRUE(shared.next_tile(tile, 3));
  EXPECT_TRUE(shared.next_tile(tile, -1));
  EXPECT_EQ(shared.state.tiles.size(), 1u);

  // Passes at dividers 2 (one tile), 1 and 1 (four tiles each).
  TileManager own(true, 2, make_int2(8, 8), 4, true, true, TILE_ORDER_CENTER, 2);
  own.reset(Image(16, 16), 2);
  int handed = 0;
  while (own.next()) {
    ASSERT_EQ(own.state.tiles.size(), 2u);
    EXPECT_FALSE(own.next_tile(tile, 2));
    EXPECT_FALSE(own.next_tile(tile, -1));
    for (int device = 0; device < 2; device++) {
      while (own.next_tile(tile, device)) {
        EXPECT_EQ(tile.device, device);
        handed++;
      }
    }
    // Counted over the passes of the render.
    EXPECT_EQ(own.state.num_rendered_tiles, handed);
  }
  EXPECT_EQ(handed, 1 + 4 + 4);
  own.reset(Image(16, 16), 2);
  EXPECT_EQ(own.state.num_rendered_tiles, 0);
  EXPECT_TRUE(own.state.tiles.empty());
}

TEST(TileManager, OverlappedSamplesHandOutEachTileSampleOnceInOrderWithoutABarrier) {
  // Four 8 x 8 tiles, three samples, full resolution from the start.
  TileManager manager(true, 3, make_int2(8, 8), INT_MAX, false, true, TILE_ORDER_BOTTOM_TO_TOP);
  manager.set_overlap_samples(true);
  manager.reset(Image(16, 16), 3);
  ASSERT_TRUE(manager.next());
  EXPECT_EQ(manager.state.num_tiles, 4);
  EXPECT_EQ(manager.state.sample, 0);

  Tile first[4];
  for (Tile &tile : first) {
    ASSERT_TRUE(manager.next_tile(tile));
    EXPECT_EQ(tile.sample, 0);
    EXPECT_EQ(tile.num_samples, 1);
  }
  // Nothing is left until a tile comes back, and then its next sample
  // goes out while the other three still render the first.
  Tile tile;
  EXPECT_FALSE(manager.next_tile(tile));
  EXPECT_FALSE(manager.finish_tile(first[1].x, first[1].y));
  ASSERT_TRUE(manager.next_tile(tile));
  EXPECT_EQ(tile.index, first[1].index);
  EXPECT_EQ(tile.sample, 1);
  EXPECT_EQ(manager.state.sample, 0);
  // The last tile of sample 0 moves the pass's sample on.
  EXPECT_FALSE(manager.finish_tile(first[0].x, first[0].y));
  EXPECT_FALSE(manager.finish_tile(first[2].x, first[2].y));
  EXPECT_TRUE(manager.finish_tile(first[3].x, first[3].y));
  EXPECT_EQ(manager.state.sample, 1);
  EXPECT_FALSE(manager.done());
  // A rectangle that is not out changes nothing.
  EXPECT_FALSE(manager.finish_tile(100, 100));

  // The rest in any order of finishing: every tile gets samples 0, 1, 2 in
  // order, never two at once, and the pass ends on the last sample.
  std::vector<std::vector<int>> samples(4, std::vector<int>{0});
  samples[size_t(tile.index)].push_back(1);
  std::vector<Tile> out = {tile};
  while (true) {
    while (manager.next_tile(tile)) {
      for (const Tile &o : out) EXPECT_NE(o.index, tile.index);
      samples[size_t(tile.index)].push_back(tile.sample);
      out.push_back(tile);
    }
    if (out.empty()) break;
    // Latest first: tiles finish out of the order they went out in.
    manager.finish_tile(out.back().x, out.back().y);
    out.pop_back();
  }
  for (const std::vector<int> &s : samples) EXPECT_EQ(s, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(manager.state.sample, 2);
  EXPECT_TRUE(manager.done());
  EXPECT_FALSE(manager.next());
  EXPECT_EQ(manager.state.num_rendered_tiles, 12);

  // Without overlap a pass is each tile once with all its samples.
  TileManager passes(false, 3, make_int2(8, 8), INT_MAX, false, true, TILE_ORDER_CENTER);
  passes.reset(Image(16, 16), 3);
  ASSERT_TRUE(passes.next());
  const std::vector<Tile> all = TakeAll(passes);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].num_samples, 3);
  EXPECT_FALSE(passes.finish_tile(all[0].x, all[0].y));
  EXPECT_FALSE(passes.next_tile(tile));
}

}  // namespace
}  // namespace vlt

#include "lumo/flood_fill.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumo/console.h"

namespace lumo {

namespace {

// Dark and without a bake result: a texel to fill.
bool IsDark(const vlt::float4 &c, float limit) {
  return c.x < limit && c.y < limit && c.z < limit && c.w == 0.0f;
}

}  // namespace

void FloodDark(float dark_limit, int generation_limit, const Image<bool> &exclude,
               Image<vlt::float4> *lightmap, Image<vlt::float4> *variance) {
  const int width = lightmap->width();
  const int height = lightmap->height();
  LUMO_ASSERT(width == variance->width());
  LUMO_ASSERT(height == variance->height());

  // Breadth first: the queue is a vector read from the front, so every texel
  // is queued at most once and generations are contiguous ranges of it.
  std::vector<int32_t> queue;
  for (int y = 0; y < height; ++y) {
    const vlt::float4 *row = lightmap->row(y);
    const bool *excluded = exclude.row(y);
    for (int x = 0; x < width; ++x) {
      if (!excluded[x] && !IsDark(row[x], dark_limit)) queue.push_back(y * width + x);
    }
  }
  if (queue.empty()) return;

  std::vector<bool> visited(static_cast<size_t>(width) * height, false);
  vlt::float4 *light = lightmap->pixels();
  vlt::float4 *var = variance->pixels();
  static const int kOffsets[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};

  int generation = 0;
  size_t generation_end = queue.size();
  for (size_t head = 0; head < queue.size(); ++head) {
    if (head == generation_end) {
      ++generation;
      if (generation >= generation_limit) break;
      generation_end = queue.size();
    }
    const int32_t index = queue[head];
    const int x = index % width;
    const int y = index / width;
    for (const auto &offset : kOffsets) {
      const int nx = x + offset[0];
      const int ny = y + offset[1];
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const int32_t next = ny * width + nx;
      if (visited[next] || !IsDark(light[next], dark_limit)) continue;
      light[next] = light[index];
      var[next] = var[index];
      visited[next] = true;
      queue.push_back(next);
    }
  }
}

}  // namespace lumo

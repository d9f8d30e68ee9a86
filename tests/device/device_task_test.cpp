/*
 * Checks how a task is divided for parallel work and how it reports progress. Shader tasks are
 * divided by range, film conversions by rows, and path tracing tasks into full copies.
 */
#include "device/device_task.h"

#include <list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/render_tile.h"
#include "util/time.h"

namespace vlt {
namespace {

// Returns the start and width of each part in list order. Every call also checks that
// get_subtask_count predicts the number of parts that split makes.
std::vector<std::pair<int, int>> ShaderParts(int shader_w, int num, int max_size) {
  DeviceTask task(DeviceTask::SHADER);
  task.shader_x = 0;
  task.shader_w = shader_w;
  std::list<DeviceTask> parts;
  task.split(parts, num, max_size);
  EXPECT_EQ(int(parts.size()), task.get_subtask_count(num, max_size));
  std::vector<std::pair<int, int>> out;
  for (const DeviceTask &part : parts) {
    out.emplace_back(part.shader_x, part.shader_w);
  }
  return out;
}

TEST(DeviceTaskSplit, ShaderRanges) {
  typedef std::vector<std::pair<int, int>> Parts;
  // 1001 / 4 = 250, and the remainder of 1 goes to the last part.
  const Parts quarters = {{0, 250}, {250, 250}, {500, 250}, {750, 251}};
  EXPECT_EQ(ShaderParts(1001, 4, 0), quarters);
  // Two parts would exceed the limit of 256, so the count rises to 1001 / 256 rounded up, which is
  // 4.
  EXPECT_EQ(ShaderParts(1001, 2, 256), quarters);
  // There are never more parts than items, so 8 is cut down to 3 and no part is empty.
  EXPECT_EQ(ShaderParts(3, 8, 0), (Parts{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_TRUE(ShaderParts(0, 8, 0).empty());

  // The limit raises the count from 8 to 10000 / 256 rounded up, which is 40.
  const Parts many = ShaderParts(10000, 8, 256);
  ASSERT_EQ(many.size(), 40u);
  for (size_t i = 0; i < many.size(); i++) {
    EXPECT_EQ(many[i], std::make_pair(int(i) * 250, 250));
  }
}

TEST(DeviceTaskSplit, FilmRowsAndPathTraceCopies) {
  DeviceTask film(DeviceTask::FILM_CONVERT);
  film.y = 0;
  film.h = 100;
  film.w = 64;
  std::list<DeviceTask> parts;
  film.split(parts, 8);
  ASSERT_EQ(parts.size(), 8u);
  int i = 0;
  for (const DeviceTask &part : parts) {
    EXPECT_EQ(part.y, i * 12);
    // 100 / 8 = 12, so seven parts take 84 rows and the last one takes the remaining 16.
    EXPECT_EQ(part.h, i == 7 ? 16 : 12);
    i++;
  }

  DeviceTask path(DeviceTask::PATH_TRACE);
  path.x = 3;
  path.w = 5;
  int released = 0;
  path.release_tile = [&](RenderTile &) { released++; };
  std::list<DeviceTask> copies;
  path.split(copies, 6);
  ASSERT_EQ(copies.size(), 6u);
  for (const DeviceTask &copy : copies) {
    EXPECT_EQ(copy.x, 3);
    EXPECT_EQ(copy.w, 5);
    EXPECT_TRUE(bool(copy.release_tile));
  }
}

TEST(DeviceTaskProgress, SampleEveryCallTileOncePerSecond) {
  DeviceTask task(DeviceTask::PATH_TRACE);
  int samples = 0, tiles = 0;
  task.update_progress_sample = [&] { samples++; };
  task.update_tile_sample = [&](RenderTile &) { tiles++; };
  RenderTile tile;
  // Two seconds back puts the first call past the one-second interval. The second call follows at
  // once, so it reports a sample but no tile.
  task.last_update_time = time_seconds() - 2.0;
  task.update_progress(&tile);
  task.update_progress(&tile);
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(tiles, 1);

  // A film conversion reports nothing.
  DeviceTask film(DeviceTask::FILM_CONVERT);
  film.update_progress_sample = [&] { samples++; };
  film.update_progress(nullptr);
  EXPECT_EQ(samples, 2);

  // A fresh task: defaults.
  DeviceTask shader(DeviceTask::SHADER);
  EXPECT_EQ(shader.num_samples, 1);
  EXPECT_EQ(shader.shader_w, 0);
  EXPECT_EQ(shader.shader_input, 0u);
  EXPECT_FALSE(bool(shader.get_cancel));
}

}  // namespace
}  // namespace vlt

// The render's tiles: enough per worker that one-sample passes keep every
// worker busy, and pixels that do not depend on how the image is tiled.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/drivers.h"

namespace lumo {
namespace {

TEST(RenderTileSideTest, HalvesUntilEveryWorkerHasFourTiles) {
  struct Case {
    int side, width, height, workers, expected;
  } cases[] = {
      {256, 320, 240, 8, 32},    // 2, 6, 20 tiles are too few for 32
      {256, 320, 240, 1, 128},   // 6 tiles for one worker
      {64, 1920, 1080, 8, 64},   // already 510 tiles
      {256, 40, 30, 8, 16},      // never below 16 pixels
      {8, 320, 240, 8, 8},       // a smaller side stays
      {256, 320, 240, 0, 128},   // no worker count: one
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RenderTileSide(c.side, c.width, c.height, c.workers), c.expected)
        << c.side << " " << c.width << "x" << c.height << " " << c.workers;
  }
}

TEST(RenderTilesTest, PixelsDoNotDependOnTheTilesOrTheWorkers) {
  const lumo_test::TempDir dir;
  lumo_test::FreshRoomWithLightmapDir(dir.path());
  // Tile sides 32, 16 and 20 (the last column and row cut short); several
  // workers render the samples of different tiles at once.
  const struct {
    const char *threads, *tile;
  } runs[] = {{"1", "256"}, {"8", "16"}, {"3", "40"}};
  std::vector<std::string> images;
  for (const auto &r : runs) {
    const std::string image =
        dir.Path(std::string("render") + r.threads + "-" + r.tile + ".png");
    const lumo_test::ProgramRun run = lumo_test::RunLumobake(
        {"--samples", "4", "--width", "64", "--height", "48", "--camera-y", "-2.5",
         "--camera-z", "1.2", "--threads", r.threads, "--tile-size", r.tile, "--image-path",
         image, dir.Path("room")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    images.push_back(lumo_test::ReadFile(image));
    ASSERT_FALSE(images.back().empty());
  }
  EXPECT_TRUE(images[0] == images[1]);
  EXPECT_TRUE(images[0] == images[2]);
}

}  // namespace
}  // namespace lumo

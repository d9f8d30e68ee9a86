/*
 * Checks where a scene directory keeps its files, how the working directory is changed for one
 * scope, and how small path and file helpers behave. Path results are compared as whole strings,
 * so separators, folder names and extensions are all pinned. The two death tests expect exit code
 * 1 and a matching message for a bad buffer type or atlas id. The working directory belongs to the
 * whole process, so that test records it first and checks that it is back at the end.
 */
#include "lumo/scene_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/program.h"

namespace lumo {
namespace {

TEST(ScenePaths, EveryPathOfTheDirectory) {
  // With and without a trailing separator: never a doubled one.
  for (const std::string dir : {"scenes/room", "scenes/room/"}) {
    SCOPED_TRACE(dir);
    ScenePaths paths(dir);
    EXPECT_EQ(paths.SceneJson(), "scenes/room/scene.json");
    EXPECT_EQ(paths.Buffer(kTransforms), "scenes/room/transforms.buf");
    EXPECT_EQ(paths.RawBuffer(kFaces16), "scenes/room/raw/faces16.buf");
    EXPECT_EQ(paths.RawTexture("wood.jpg"), "scenes/room/raw/textures/wood.jpg");
    EXPECT_EQ(paths.SmallTexture("wood.jpg"), "scenes/room/img/small/std/wood.jpg");
    EXPECT_EQ(paths.LargeTexture("wood.jpg"), "scenes/room/img/large/std/wood.jpg");
    // An atlas id brings its own folder and gets ".png" appended, while the texture names above
    // already carry their extension.
    EXPECT_EQ(paths.RawAtlas("atlases/wall_0"), "scenes/room/raw/textures/atlases/wall_0.png");
  }
  EXPECT_EQ(ScenePaths("/abs").SceneJson(), "/abs/scene.json");
  // An empty directory must not add a separator: "/scene.json" would point at the filesystem root.
  EXPECT_EQ(ScenePaths("").SceneJson(), "scene.json");
}

// Death tests re-execute the binary: a child forked from this process,
// which has library threads, can hang in their finalizers at exit.
TEST(BufferFnameDeathTest, FixedOrderAndUnknownType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *names[kBufferTypeCount] = {"faces.buf",    "faces16.buf", "vertices.buf",
                                         "normals.buf",  "uvs0.buf",    "uvs1.buf",
                                         "meshes.buf",   "transforms.buf", "bounds.buf"};
  // The list is indexed by enum value, so reordering BufferType without reordering the names fails
  // here.
  for (int i = 0; i < kBufferTypeCount; ++i) {
    EXPECT_EQ(BufferFname(static_cast<BufferType>(i)), names[i]);
  }
  EXPECT_EXIT(ScenePaths("s").Buffer(static_cast<BufferType>(9)), testing::ExitedWithCode(1),
              "asertion false failed");
}

TEST(ScenePathsDeathTest, AtlasIdNeedsPrefix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ScenePaths("s").RawAtlas("wall"), testing::ExitedWithCode(1),
              "atlas_id.find\\(\"atlases/\"\\) == 0");
}

TEST(ScopedWorkingDir, ChangesAndRestores) {
  const std::string start = CurrentWorkingDir();
  lumo_test::TempDir dir;
  const std::string temp = dir.path();
  {
    ScopedWorkingDir scope(temp);
    EXPECT_NE(CurrentWorkingDir(), start);
    // Just the last components are compared, because the system may report the full path
    // differently when the temporary directory is reached through a symbolic link.
    EXPECT_EQ(PathFileName(CurrentWorkingDir()), PathFileName(temp));
  }
  EXPECT_EQ(CurrentWorkingDir(), start);
  {
    // A missing directory, or the empty one of a bare file name, changes
    // nothing and restores nothing.
    ScopedWorkingDir missing(temp + "/no/such/dir");
    EXPECT_EQ(CurrentWorkingDir(), start);
    ScopedWorkingDir empty(PathDirName("image.png"));
    EXPECT_EQ(CurrentWorkingDir(), start);
  }
  // Both scopes have ended here, so this checks their destructors; the checks inside the block
  // covered the constructors.
  EXPECT_EQ(CurrentWorkingDir(), start);
}

TEST(FileHelpers, SizeAndNames) {
  lumo_test::TempDir dir;
  const std::string temp = dir.path();
  const std::string file = PathJoin(temp, "five.bin");
  uint64_t size = 0;
  EXPECT_FALSE(GetFileSize(file, &size));
  FILE *f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("12345", f);
  // Closing flushes the buffered bytes; before that the size on disk could still be 0.
  std::fclose(f);
  EXPECT_TRUE(GetFileSize(file, &size));
  EXPECT_EQ(size, 5u);

  EXPECT_EQ(PathDirName("image.png"), "");
  EXPECT_EQ(PathDirName("a/b/c.png"), "a/b");
  EXPECT_EQ(PathFileName("a/b/c.png"), "c.png");
  EXPECT_EQ(PathJoin("a/", "b"), "a/b");
}

}  // namespace
}  // namespace lumo

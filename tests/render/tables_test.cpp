/*
 * Exercises LookupTables against a real scene: tables of floats are packed into one shared host
 * array, dscene.lookup_table, and pushed to a fake device. The tests check where add_table places
 * data, how remove_table frees a range for reuse, and how need_update gates device_update. Each
 * test builds its own TablesFixture, so offsets start from an empty array.
 */
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "render/tables.h"

namespace vlt {
namespace {

vector<float> Filled(size_t n, float value) { return vector<float>(n, value); }

struct TablesFixture {
  TablesFixture() {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
  }
  size_t Add(size_t n, float value = 1.0f) {
    return tables.add_table(&scene->dscene, Filled(n, value));
  }

  std::unique_ptr<Scene> scene;
  LookupTables tables;
};

TEST(LookupTables, FirstFitInWholeBlocks) {
  TablesFixture f;
  EXPECT_EQ(f.Add(1024, 1.0f), 0u);
  EXPECT_EQ(f.Add(256, 2.0f), 1024u);
  // One float still takes a whole block of 256, so the array ends at 1280 + 256 = 1536.
  EXPECT_EQ(f.Add(1, 3.0f), 1280u);
  EXPECT_EQ(f.scene->dscene.lookup_table.size(), 1536u);
  EXPECT_EQ(f.scene->dscene.lookup_table[1023], 1.0f);
  EXPECT_EQ(f.scene->dscene.lookup_table[1279], 2.0f);
  EXPECT_EQ(f.scene->dscene.lookup_table[1280], 3.0f);

  // Removal goes by offset and, on a match, overwrites the caller's variable with the invalid
  // marker. The gap it leaves is 1024 to 1279.
  size_t offset = 1024;
  f.tables.remove_table(&offset);
  EXPECT_EQ(offset, TABLE_OFFSET_INVALID);
  // 300 floats need two blocks: the one-block gap is skipped.
  EXPECT_EQ(f.Add(300), 1536u);
  EXPECT_EQ(f.scene->dscene.lookup_table.size(), 2048u);
  EXPECT_EQ(f.Add(200, 4.0f), 1024u);
  EXPECT_EQ(f.scene->dscene.lookup_table.size(), 2048u);
  // Earlier tables keep their values across the growth.
  EXPECT_EQ(f.scene->dscene.lookup_table[0], 1.0f);
  EXPECT_EQ(f.scene->dscene.lookup_table[1024], 4.0f);
}

TEST(LookupTables, RemovalEdgesAndEmptyTables) {
  TablesFixture f;
  f.Add(256);
  f.tables.need_update = false;

  size_t none = TABLE_OFFSET_INVALID;
  f.tables.remove_table(&none);
  EXPECT_FALSE(f.tables.need_update);

  // No table starts at 512, so the list and the caller's offset stay as they were, yet the update
  // flag is still raised.
  size_t unknown = 512;
  f.tables.remove_table(&unknown);
  EXPECT_TRUE(f.tables.need_update);
  EXPECT_EQ(unknown, 512u);
  EXPECT_EQ(f.tables.lookup_tables.size(), 1u);

  // An empty table takes a range of size 0 at the first fitting place.
  EXPECT_EQ(f.Add(0), 0u);
  EXPECT_EQ(f.tables.lookup_tables.size(), 2u);
  EXPECT_EQ(f.scene->dscene.lookup_table.size(), 256u);
}

TEST(LookupTables, UploadOnlyWhenTaggedAndNotWhenEmpty) {
  TablesFixture f;
  test::FakeDevice device;
  f.tables.device_update(&device, &f.scene->dscene);
  EXPECT_TRUE(device.allocated.empty());
  EXPECT_FALSE(f.tables.need_update);

  size_t offset = f.Add(10);
  f.tables.device_update(&device, &f.scene->dscene);
  // The second call finds need_update cleared, so the list of allocations still holds a single
  // entry.
  f.tables.device_update(&device, &f.scene->dscene);
  EXPECT_EQ(device.allocated, std::vector<std::string>{"__lookup_table"});

  f.tables.remove_table(&offset);
  f.tables.device_update(&device, &f.scene->dscene);
  EXPECT_FALSE(device.has_texture("__lookup_table"));
  f.tables.device_free(&device, &f.scene->dscene);
  EXPECT_EQ(f.scene->dscene.lookup_table.size(), 0u);
}

}  // namespace
}  // namespace vlt

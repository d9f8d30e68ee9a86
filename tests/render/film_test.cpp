/*
 * Checks the data the film prepares for the kernel: the layout of the render passes and the lookup
 * table that places samples by the pixel filter. Passes and settings go onto the film first;
 * device_update then writes them into the device scene's constants and puts the filter table among
 * the scene's lookup tables. The film and the constants both hold the table's offset, and
 * device_free gives the table back. The table's contents are tested apart from any scene, through
 * filter_table.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/film.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "render/tables.h"

namespace vlt {
namespace {

// Node types are registered before the scene is constructed. The caller owns the returned scene,
// and the film used by the tests is the one it comes with.
Scene *NewFilmScene() {
  register_node_types();
  return new Scene(SceneParams(), DeviceInfo());
}

// Keeps order and duplicates, so comparing the result also catches a misplaced or repeated pass.
std::vector<uint> Types(const array<Pass> &passes) {
  std::vector<uint> types;
  for (const Pass &pass : passes) {
    types.push_back(pass.type);
  }
  return types;
}

// Each row starts from a new scene, whose film already has the combined pass. The rows show that
// motion brings its weight pass along, diffuse direct brings diffuse colour, a repeated mist is
// stored once, and normal is placed before depth although it was added later. PASS_LIGHT adds
// nothing to the stride, which stays 4.
TEST(FilmPasses, LayoutFlagsAndStride) {
  const struct {
    std::vector<PassType> added;
    std::vector<uint> order;
    std::vector<int> offsets;  // of the passes in order, read from the block
    int stride;
    bool light_pass;
  } cases[] = {
      {{}, {PASS_COMBINED}, {0}, 4, false},
      {{PASS_DIFFUSE_DIRECT},
       {PASS_COMBINED, PASS_DIFFUSE_COLOR, PASS_DIFFUSE_DIRECT},
       {0, 4, 8},
       12,
       true},
      {{PASS_MOTION}, {PASS_COMBINED, PASS_MOTION, PASS_MOTION_WEIGHT}, {0, 4, 8}, 12, false},
      {{PASS_DEPTH, PASS_NORMAL}, {PASS_COMBINED, PASS_NORMAL, PASS_DEPTH}, {0, 4, 8}, 12, false},
      {{PASS_LIGHT}, {PASS_COMBINED, PASS_LIGHT}, {0, -1}, 4, true},
      {{PASS_MIST, PASS_MIST}, {PASS_COMBINED, PASS_MIST}, {0, 4}, 8, true},
  };
  for (const auto &c : cases) {
    std::unique_ptr<Scene> scene(NewFilmScene());
    test::FakeDevice device;
    Film *film = scene->film;
    // Gathered from the film's list and not from the row, so passes that were added as companions
    // are included.
    uint flags = 0;
    for (PassType type : c.added) {
      Pass::add(type, film->passes);
    }
    for (const Pass &pass : film->passes) {
      flags |= pass.type;
    }
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    EXPECT_EQ(Types(film->passes), c.order);
    film->device_update(&device, &scene->dscene, scene.get());
    const FilmConstants &k = scene->dscene.data.film;
    EXPECT_EQ(k.pass_flag, int(flags));
    EXPECT_EQ(k.pass_stride, c.stride);
    EXPECT_EQ(k.use_light_pass, c.light_pass ? 1 : 0);
    // Reads the constants as plain ints, so that the test pins where each offset lies in the block
    // and not merely the value of a named member. A field that moves within the block would make
    // this fail.
    const int *block = reinterpret_cast<const int *>(&scene->dscene.data);
    // Byte positions in the block, each belonging to the type at the same index in the array
    // below. Dividing by 4 gives the int index, so 1040 becomes 260.
    const int fields[] = {1008, 1040, 1072, 1020, 1024, 1016, 1012, 1120};
    const uint types[] = {PASS_COMBINED,      PASS_DIFFUSE_COLOR, PASS_DIFFUSE_DIRECT,
                          PASS_MOTION,        PASS_MOTION_WEIGHT, PASS_NORMAL,
                          PASS_DEPTH,         PASS_MIST};
    for (size_t i = 0; i < c.order.size(); i++) {
      // The bound 8 is the length of both arrays and has to change with them.
      for (size_t f = 0; f < 8; f++) {
        if (types[f] == c.order[i]) {
          EXPECT_EQ(block[fields[f] / 4], c.offsets[i]) << "pass " << c.order[i];
        }
      }
    }
  }
}

// Changing the component count in one list leaves the two equal, while an extra pass makes them
// differ.
TEST(FilmPasses, EqualityComparesTypesOnly) {
  array<Pass> a, b;
  Pass::add(PASS_COMBINED, a);
  Pass::add(PASS_COMBINED, b);
  EXPECT_TRUE(Pass::equals(a, b));
  b[0].components = 3;
  EXPECT_TRUE(Pass::equals(a, b));
  Pass::add(PASS_DEPTH, b);
  EXPECT_FALSE(Pass::equals(a, b));
  EXPECT_TRUE(Pass::contains(b, PASS_DEPTH));
  EXPECT_FALSE(Pass::contains(a, PASS_DEPTH));
}

TEST(FilmFilterTable, BoxRunsFromZeroToOneAndRepeatsItsLastEntry) {
  const std::vector<float> table = [] {
    const vector<float> t = filter_table(FILTER_BOX, 1.0f);
    return std::vector<float>(t.begin(), t.end());
  }();
  // Stops the test before the fixed indices below could read past a shorter table.
  ASSERT_EQ(table.size(), 1024u);
  EXPECT_FLOAT_EQ(table[0], 0.0f);
  // Entry i holds i / 1022, so 511 is the exact middle.
  EXPECT_FLOAT_EQ(table[511], 0.5f);
  EXPECT_FLOAT_EQ(table[1022], 1.0f);
  // The kernel interpolates between entries 1022 and 1023: a 0 there
  // would throw the last samples to the far edge.
  EXPECT_EQ(table[1023], table[1022]);
  // A box filter spreads samples evenly over [0, 1].
  for (int i = 0; i < 1023; i++) {
    EXPECT_NEAR(table[i], float(i) / 1022.0f, 1e-5f) << i;
  }
}

// The middle entry is 511, and entries equally far from it must add up to 1; for i = 510 these are
// 1021 and 1. The order is checked directly on the lower half only, and the symmetry carries it
// over to the upper half within the tolerance.
TEST(FilmFilterTable, WiderFiltersStaySymmetricAndMonotone) {
  for (FilterType type : {FILTER_GAUSSIAN, FILTER_BLACKMAN_HARRIS}) {
    SCOPED_TRACE(int(type));
    const vector<float> t = filter_table(type, 1.5f);
    ASSERT_EQ(t.size(), 1024u);
    EXPECT_FLOAT_EQ(t[511], 0.5f);
    EXPECT_EQ(t[1023], t[1022]);
    for (int i = 0; i < 511; i++) {
      EXPECT_NEAR(t[511 + i] + t[511 - i], 1.0f, 1e-5f) << i;
      EXPECT_LE(t[i], t[i + 1]) << i;
    }
  }
}

TEST(FilmUpdate, MistTableOffsetAndRelease) {
  std::unique_ptr<Scene> scene(NewFilmScene());
  test::FakeDevice device;
  Film *film = scene->film;
  // A depth of zero has no finite inverse, so the constant is expected to be 0 instead of
  // infinity.
  film->mist_depth = 0.0f;
  film->mist_start = 2.0f;
  film->device_update(&device, &scene->dscene, scene.get());
  const FilmConstants &k = scene->dscene.data.film;
  EXPECT_EQ(k.mist_inv_depth, 0.0f);
  EXPECT_EQ(k.mist_start, 2.0f);
  EXPECT_EQ(k.filter_table_offset, 0);
  EXPECT_EQ(film->filter_table_offset, 0u);
  EXPECT_FALSE(film->need_update);

  // A new update replaces the table in place.
  film->tag_update(scene.get());
  film->device_update(&device, &scene->dscene, scene.get());
  // Still one table after two updates; a count of 2 would mean that the first was left behind.
  EXPECT_EQ(scene->lookup_tables->lookup_tables.size(), 1u);
  film->device_free(&device, &scene->dscene, scene.get());
  // The offset has to become invalid along with the release, or the film would go on referring to
  // a table that no longer exists.
  EXPECT_EQ(film->filter_table_offset, TABLE_OFFSET_INVALID);
  EXPECT_TRUE(scene->lookup_tables->lookup_tables.empty());
}

}  // namespace
}  // namespace vlt

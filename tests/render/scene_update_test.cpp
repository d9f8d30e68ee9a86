/*
 * Runs a scene's device update against a fake device and checks the statuses it reports, the
 * constant block it uploads and the memory it leaves behind. ResetScene keeps one scene and one
 * device across calls; its Update() passes a fresh progress, logs each reported pair and can
 * cancel at a named status. FirstSteps() builds the log expected from the first steps, so complete
 * runs and runs that end early are compared against the same table.
 */
#include <cfloat>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "util/guarded_allocator.h"
#include "util/progress.h"

namespace vlt {
namespace {

// Other code relies on the position in this table, 1-based in the cancel cases and 0-based in
// FirstSteps(). "Updating Lookup Tables" stands at indices 10 and 15, so a cancel by that text
// takes effect at step 11, and step 16 cannot be picked by its text.
const char *const kStepTexts[17] = {
    "Updating Shaders",       "Updating Background",   "Updating Camera",
    "Updating Meshes Flags",  "Updating Objects",      "Updating Meshes",
    "Updating Objects Flags", "Updating Images",       "Updating Camera Volume",
    "Updating Hair Systems",  "Updating Lookup Tables", "Updating Lights",
    "Updating Particle Systems", "Updating Integrator", "Updating Film",
    "Updating Lookup Tables", "Updating Baking",
};

typedef std::vector<std::pair<std::string, std::string>> StatusLog;

// A reset scene on a fake device, with the statuses of its updates.
struct ResetScene {
  ResetScene() : scene(NewScene()) { scene->reset(); }

  static Scene *NewScene() {
    register_node_types();
    return new Scene(SceneParams(), DeviceInfo());
  }

  // Runs one update with a fresh progress; cancel_at names the status at
  // which the progress is cancelled.
  StatusLog Update(const std::string &cancel_at = std::string()) {
    StatusLog log;
    Progress progress;
    // The callback refers to the local log and progress, so it is good only during this call.
    // Repeated pairs are kept, which makes a status reported twice show up in the comparison.
    progress.set_update_callback([&] {
      std::string status, substatus;
      progress.get_status(status, substatus);
      log.emplace_back(status, substatus);
      if (status == cancel_at) {
        progress.set_cancel("stop");
      }
    });
    scene->device_update(&device, progress);
    return log;
  }

  // Copies four bytes out of the constant block, so that a test checks the layout along with the
  // value. The offset counts bytes and may be at most 1404, where the last word of the 1408 bytes
  // starts.
  uint32_t Word(int offset) const {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char *>(&scene->dscene.data) + offset, 4);
    return word;
  }

  // Declared before the scene and so destroyed after it: the scene still frees its textures on
  // this device while it goes.
  test::FakeDevice device;
  std::unique_ptr<Scene> scene;
};

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The statuses of the first count steps, with the sub-statuses of the
// steps that set one of their own.
StatusLog FirstSteps(int count) {
  StatusLog log;
  for (int i = 0; i < count; i++) {
    log.emplace_back(kStepTexts[i], "");
    // The index is 0-based, so this is the sixth step. It adds two entries for the attributes and
    // five for the hierarchy: FirstSteps(6) has 6 + 7 = 13 entries.
    if (i == 5) {
      log.emplace_back("Updating Mesh", "Computing attributes");
      log.emplace_back("Updating Mesh", "Copying Attributes to device");
      // The scene hierarchy, a single empty leaf here.
      for (const char *sub : {"Building", "Building BVH", "Packing BVH triangles and strands", "Packing BVH nodes",
                              "Copying BVH to device"}) {
        log.emplace_back("Updating Scene BVH", sub);
      }
    }
    if (i == 9) {
      log.emplace_back("Updating Hair settings", "Copying Hair settings to device");
    }
    // The light step always builds the distribution.
    if (i == 11) {
      log.emplace_back("Updating Lights", "Computing distribution");
    }
    if (i == 12) {
      log.emplace_back("Updating Particle Systems", "Copying Particles to device");
    }
  }
  return log;
}

TEST(SceneUpdate, StatusesInOrderThenOneConstantCopy) {
  ResetScene s;
  StatusLog expected = FirstSteps(17);
  expected.emplace_back("Updating Device", "Writing constant memory");
  EXPECT_EQ(s.Update(), expected);
  ASSERT_EQ(s.device.const_copies.size(), 1u);
  EXPECT_EQ(s.device.const_copies[0].name, "__data");
  ASSERT_EQ(s.device.const_copies[0].bytes.size(), 1408u);
  EXPECT_EQ(std::memcmp(s.device.const_copies[0].bytes.data(), &s.scene->dscene.data, 1408), 0);
  EXPECT_FALSE(s.scene->need_update());

  // The device of the first update stays the scene's.
  test::FakeDevice other;
  Progress progress;
  // need_update() has just returned false, so the tag gives the second update something to do, and
  // the first device has to receive the result.
  s.scene->integrator->tag_update(s.scene.get());
  s.scene->device_update(&other, progress);
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(s.device.const_copies.size(), 2u);
}

TEST(SceneUpdate, StopsAfterTheStepThatSeesACancelOrDeviceError) {
  // The step that ends each case has no sub-statuses, so FirstSteps(step) is the whole log. A
  // device failure is set on an array which that step uploads. The cancel at step 17 shows that
  // the constant copy is held back even when the steps have all run.
  const struct {
    int step;  // 1-based
    const char *fail_op;
    const char *fail_name;
  } cases[] = {
      {1, nullptr, nullptr},
      {5, nullptr, nullptr},
      {11, nullptr, nullptr},
      {15, nullptr, nullptr},
      {17, nullptr, nullptr},
      {1, "tex_alloc", "__svm_nodes"},
      {11, "tex_alloc", "__lookup_table"},
      {14, "tex_alloc", "__sobol_directions"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << (c.fail_op ? " device" : " cancel"));
    ResetScene s;
    std::string cancel_at;
    if (c.fail_op != nullptr) {
      s.device.fail_on(c.fail_op, c.fail_name);
    }
    else {
      cancel_at = kStepTexts[c.step - 1];
    }
    EXPECT_EQ(s.Update(cancel_at), FirstSteps(c.step));
    EXPECT_TRUE(s.device.const_copies.empty());
  }
}

TEST(SceneUpdate, ManagersLeftTaggedRunNextTime) {
  ResetScene s;
  // The cancel comes at the third step, so the integrator and film steps are not reached and their
  // flags stay set for the next update.
  s.Update("Updating Camera");
  EXPECT_TRUE(s.scene->integrator->need_update);
  EXPECT_TRUE(s.scene->film->need_update);
  EXPECT_EQ(s.Word(1212), 0u);
  EXPECT_FALSE(s.device.has_texture("__sobol_directions"));

  StatusLog expected = FirstSteps(17);
  expected.emplace_back("Updating Device", "Writing constant memory");
  // Update() makes a new progress, so the earlier cancel does not carry over. The steps that ran
  // before the cancel report their texts again.
  EXPECT_EQ(s.Update(), expected);
  EXPECT_EQ(s.Word(1212), 3u);
  EXPECT_EQ(s.Word(1000), 4u);
  EXPECT_TRUE(s.device.has_texture("__sobol_directions"));
  EXPECT_EQ(s.device.const_copies.size(), 1u);
}

TEST(SceneUpdate, ConstantBlockOfAResetEmptyScene) {
  ResetScene s;
  s.Update();
  const uint32_t flt_max = Bits(FLT_MAX);
  // Holds the nonzero words by byte offset. The loop below takes an absent offset as 0, so a word
  // written unexpectedly fails too, and moving a field in the block means changing these keys.
  std::map<int, uint32_t> expected = {
      {992, Bits(0.8f)},    {996, 1},          {1000, 4},           {1100, Bits(0.5f)},
      {1108, Bits(1.0f)},   {1112, 65536},        {1128, Bits(0.01f)}, {1132, Bits(1.0f)}, {1136, 0x6F800006},
      {1140, 0xFFFFFFFF},   {1156, flt_max},   {1212, 3},           {1236, 3},
      {1240, 8},            {1248, 1},         {1252, 1},           {1256, flt_max},
      {1260, 0xdc3d74f9},   {1264, flt_max},   {1268, flt_max},     {1324, 1024},
      {1328, Bits(0.1f)},   {1332, 1},         {1344, 0xFFFFFFFF},  {1376, 0x12},
      {1380, 3},
  };
  for (int offset = 1216; offset <= 1232; offset += 4) {
    expected[offset] = 8;
  }
  // The dimension count the uploaded direction table holds.
  expected[1336] = uint32_t(s.scene->dscene.sobol_directions.size() / 32);
  for (int offset = 1276; offset <= 1296; offset += 4) {
    expected[offset] = 1;
  }
  // The camera writes its own section (bytes 0 to 991).
  for (int offset = 992; offset < 1408; offset += 4) {
    const auto it = expected.find(offset);
    EXPECT_EQ(s.Word(offset), it == expected.end() ? 0u : it->second) << "byte " << offset;
  }
  // Beckmann first, the film's filter after it.
  EXPECT_EQ(s.scene->dscene.lookup_table.size(), 65536u + 1024u);
}

TEST(SceneUpdate, ResetAddsASecondSetOfDefaults) {
  ResetScene s;
  // The constructor made the first four and reset() appended four more without removing them; the
  // default pointers move to the new set.
  ASSERT_EQ(s.scene->shaders.size(), 8u);
  EXPECT_EQ(s.scene->default_surface, s.scene->shaders[4]);
  EXPECT_EQ(s.scene->default_light, s.scene->shaders[5]);
  EXPECT_EQ(s.scene->default_background, s.scene->shaders[6]);
  EXPECT_EQ(s.scene->default_empty, s.scene->shaders[7]);
  EXPECT_TRUE(s.scene->need_update());
}

TEST(SceneUpdate, DeviceFreeThenUpdateFindsNoNodes) {
  ResetScene s;
  s.Update();
  s.scene->meshes.push_back(create_node<Mesh>());
  s.scene->lights.push_back(create_node<Light>());
  s.scene->device_free();
  EXPECT_TRUE(s.scene->shaders.empty());
  EXPECT_TRUE(s.scene->meshes.empty());
  EXPECT_TRUE(s.scene->lights.empty());
  EXPECT_EQ(s.scene->default_background, nullptr);
  EXPECT_EQ(s.device.live_textures(), 0u);

  // Readers of the defaults skip while they are null.
  s.scene->shader_manager->need_update = true;
  s.scene->background->tag_update(s.scene.get());
  s.Update();
  // A second copy means that this update also ran to its end, with no shaders and null defaults.
  EXPECT_EQ(s.device.const_copies.size(), 2u);
  EXPECT_TRUE(s.scene->shaders.empty());
}

TEST(SceneUpdate, DestructionFreesAllMemory) {
  register_node_types();
  // Called before the baseline is read, so the table that outlives the scene counts in both
  // readings.
  ShaderManager::beckmann_table();  // process-wide, made once
  const size_t before = guarded_mem_used();
  test::FakeDevice device;
  {
    Scene scene{SceneParams(), DeviceInfo()};
    scene.reset();
    Progress progress;
    scene.device_update(&device, progress);
    EXPECT_GT(device.live_textures(), 0u);
    EXPECT_GT(guarded_mem_used(), before);
  }
  EXPECT_EQ(device.live_textures(), 0u);
  EXPECT_EQ(device.live_memory(), 0u);
  EXPECT_EQ(guarded_mem_used(), before);
}

}  // namespace
}  // namespace vlt

/*
 * Checks how a bake is cut into chunks, run on a device and copied back, using a fake device that
 * logs its calls. BakeFixture ties the parts together: Data describes the texels and fills the
 * result arrays with a sentinel, Bake hands both to the scene's BakeManager, and the kernel writes
 * values that tell which texel and primitive they came from. The tests then read the result arrays
 * and the device's log. Data has to run before Bake, since it sizes the arrays that Bake passes
 * on.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/bake.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/progress.h"

namespace vlt {
namespace {

// The kernel's texel numbers and its second record are not negative, so an entry still at this
// value was not written.
const float kUntouched = -7.0f;

// A scene, a fake device whose kernel writes each texel's global number
// and its primitive, and the bake's result arrays.
struct BakeFixture {
  BakeFixture() {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
    device.kernel = [](const DeviceTask &part, int x, int sample) {
      // The input holds two uint4 records per texel, so texel x starts at 2 * x; the primitive is
      // the y word of the first.
      const uint4 *input = reinterpret_cast<const uint4 *>(part.shader_input);
      float4 *output = reinterpret_cast<float4 *>(part.shader_output);
      // part.offset counts the texels before the chunk, so the number does not depend on the chunk
      // size: x 0 at offset 65536 is texel 65536. A float holds integers up to 2^24 exactly, far
      // above the numbers used here.
      const float global = float(part.offset + x);
      // Goes through int first, as the -1 of an empty texel would otherwise become about 4.29e9.
      const float prim = float(int(input[2 * x].y));
      // Antialiased kinds have two output records per texel and the others one, so the index step
      // depends on the kind. The records are assigned, not added to, so after several samples they
      // hold the last one.
      if (is_antialiased_eval_type(part.shader_eval_type)) {
        output[2 * x] = make_float4(global, prim, float(sample), 1.0f);
        output[2 * x + 1] = make_float4(12.0f, 24.0f, 36.0f, 48.0f);
      }
      else {
        output[x] = make_float4(global, prim, 0.0f, 1.0f);
      }
    };
  }

  // Texels on multiples of 7 lie on no triangle; the others on triangle
  // i % 5 of the mesh at tri_offset 100.
  BakeData *Data(size_t n) {
    BakeData *data = scene->bake_manager->init(0, 100, n);
    for (size_t i = 0; i < n; i++) {
      if (i % 7 == 0) {
        data->set_null(i);
      }
      else {
        data->set(i, int(i % 5), make_float2(0.25f, 0.5f), 1, 2, 3, 4);
      }
    }
    // assign may move the storage, so the pointers are taken in Bake, after this.
    result.assign(n, make_float4(kUntouched, kUntouched, kUntouched, kUntouched));
    second.assign(n, make_float4(kUntouched, kUntouched, kUntouched, kUntouched));
    return data;
  }

  // In f.Bake(kind, f.Data(n)) the argument is evaluated before this body runs, so result.data()
  // already points at the new storage.
  bool Bake(int kind, BakeData *data) {
    return scene->bake_manager->bake(&device, &scene->dscene, scene.get(), progress, kind, 507,
                                     data, result.data(), second.data());
  }

  test::FakeDevice device;
  Progress progress;
  std::unique_ptr<Scene> scene;
  std::vector<float4> result, second;
};

TEST(BakeManager, ShaderLimitIsAPowerOfTwoAtLeastOne) {
  const struct {
    size_t w, h, limit;
  } cases[] = {{256, 256, 65536}, {300, 300, 131072}, {1, 1, 1}, {0, 256, 1}, {5, 0, 1}};
  // 300 x 300 = 90000 rounds up to 131072, the next power of two, and a zero side gives 1.
  for (const auto &c : cases) {
    BakeFixture f;
    f.scene->bake_manager->set_shader_limit(c.w, c.h);
    f.scene->integrator->aa_samples = 1;
    // Three texels make one chunk at a limit of 3 or more, and three chunks at a limit of 1.
    f.Bake(11, f.Data(3));
    // The chunk count shows the limit; a limit of 0 would never advance.
    const size_t chunks = (3 + c.limit - 1) / c.limit;
    EXPECT_EQ(f.device.tasks.size(), chunks) << c.w << "x" << c.h;
  }
}

TEST(BakeManager, ChunksWriteTheirTexelsAndLeaveEmptyOnes) {
  BakeFixture f;
  BakeManager *bake = f.scene->bake_manager;
  bake->set_shader_limit(256, 256);
  bake->set_baking(true);
  f.scene->integrator->aa_samples = 1;
  // An exposure other than 1 shows that this kind's values come back unscaled: texel 8 stays 8 and
  // does not become 2.
  f.scene->dscene.data.film.exposure = 0.25f;
  const size_t n = 100000;
  ASSERT_TRUE(f.Bake(11, f.Data(n)));
  EXPECT_FALSE(bake->get_baking());

  ASSERT_EQ(f.device.tasks.size(), 2u);
  EXPECT_EQ(f.device.tasks[0].shader_w, 65536);
  EXPECT_EQ(f.device.tasks[0].offset, 0);
  EXPECT_EQ(f.device.tasks[1].shader_w, 34464);
  EXPECT_EQ(f.device.tasks[1].offset, 65536);
  for (const DeviceTask &task : f.device.tasks) {
    EXPECT_EQ(task.shader_eval_type, 11);
    EXPECT_EQ(task.shader_filter, 507);
    EXPECT_EQ(task.shader_x, 0);
    EXPECT_EQ(task.num_samples, 1);
  }
  // 256 parts of 256 texels, then 135.
  EXPECT_EQ(bake->total_tasks, 256 + 135);
  EXPECT_EQ(f.progress.get_sample(), 256 + 135);

  // The second chunk is set up and added before the bake waits for the
  // first, then each is collected in turn.
  const std::vector<std::string> set_up = {"const_copy_to __data", "mem_alloc", "mem_copy_to",
                                           "mem_alloc", "mem_zero"};
  const std::vector<std::string> collect = {"mem_copy_from", "mem_free", "mem_free"};
  std::vector<std::string> expected_ops = set_up;
  expected_ops.insert(expected_ops.end(), set_up.begin(), set_up.end());
  expected_ops.insert(expected_ops.end(), collect.begin(), collect.end());
  expected_ops.insert(expected_ops.end(), collect.begin(), collect.end());
  EXPECT_EQ(f.device.ops(), expected_ops);
  EXPECT_EQ(f.device.mem_types, (std::vector<MemoryType>{MEM_READ_ONLY, MEM_READ_WRITE,
                                                         MEM_READ_ONLY, MEM_READ_WRITE}));
  // Two 16-byte records per texel make 32 bytes, for the input in call 1 and the output in call 3
  // alike. Call 6 is the input of the second chunk.
  EXPECT_EQ(f.device.calls[1].bytes, 65536u * 32u);
  EXPECT_EQ(f.device.calls[3].bytes, 65536u * 32u);
  EXPECT_EQ(f.device.calls[6].bytes, 34464u * 32u);
  EXPECT_EQ(f.device.const_copies[1].bytes.size(), 1408u);
  EXPECT_EQ(f.device.live_memory(), 0u);

  // ASSERT stops at the first bad texel instead of reporting up to 100000 of them. Texel 65536 has
  // to hold 65536, which fails if the second chunk is copied to the wrong place.
  for (size_t i = 0; i < n; i++) {
    if (i % 7 == 0) {
      ASSERT_EQ(f.result[i].x, kUntouched) << i;
      ASSERT_EQ(f.second[i].x, kUntouched) << i;
    }
    else {
      ASSERT_EQ(f.result[i].x, float(i)) << i;
      ASSERT_EQ(f.result[i].y, float(100 + i % 5)) << i;
      // One sample: the second record as it is.
      ASSERT_EQ(f.second[i].y, 24.0f) << i;
    }
  }
}

TEST(BakeManager, VarianceOfTheMeanAndSingleSampleKinds) {
  const struct {
    int kind;
    int aa_samples;
    int samples;
    float second_x;  // kUntouched: not written
  } cases[] = {
      {11, 1, 1, 12.0f},
      {11, 4, 4, 1.0f},  // 12 / (4 x 3)
      {11, 2, 2, 6.0f},
      // s (s - 1) beyond int32 stays positive in 64 bits.
      {11, 50000, 50000, float(12.0 / (50000.0 * 49999.0))},
      {3, 4, 1, kUntouched},
      {4, 4, 1, kUntouched},
  };
  // The kernel leaves 12 in the second record whatever the sample count, so the expected value is
  // 12 / (s (s - 1)). One sample would divide by zero, so there the record stays 12. For s = 50000
  // the divisor is 2499950000, above the int32 limit of 2147483647. Kinds 3 and 4 take one sample
  // even with four set.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.aa_samples);
    BakeFixture f;
    f.scene->integrator->aa_samples = c.aa_samples;
    ASSERT_TRUE(f.Bake(c.kind, f.Data(2)));
    EXPECT_EQ(f.scene->bake_manager->num_samples, c.samples);
    // One report per sample of each of the two one-texel parts.
    EXPECT_EQ(f.progress.get_sample(), 2 * c.samples);
    EXPECT_EQ(f.result[1].x, 1.0f);
    // The tolerance is relative, since the expected values run from 12 down to about 4.8e-9.
    EXPECT_NEAR(f.second[1].x, c.second_x, std::abs(c.second_x) * 1e-6f);
    // Output records per texel.
    EXPECT_EQ(f.device.calls[3].bytes, 2u * 16u * (c.kind == 11 ? 2u : 1u));
  }
}

TEST(BakeManager, CancelInTheSecondChunkKeepsTheFirst) {
  BakeFixture f;
  BakeManager *bake = f.scene->bake_manager;
  // 4 x 4 gives 16 texels per chunk, so 40 texels make chunks of 16, 16 and 8.
  bake->set_shader_limit(4, 4);
  bake->set_baking(true);
  f.scene->integrator->aa_samples = 2;
  // Copied before the kernel is replaced: the new lambda has to call the copy, as calling
  // f.device.kernel would recurse into itself.
  test::FakeDevice::ShaderKernel evaluate = f.device.kernel;
  f.device.kernel = [&](const DeviceTask &part, int x, int sample) {
    if (part.offset > 0) {
      f.progress.set_cancel("stop");
    }
    evaluate(part, x, sample);
  };
  EXPECT_FALSE(f.Bake(11, f.Data(40)));
  EXPECT_FALSE(bake->get_baking());
  // Chunks this small are all in flight before the cancel shows; the
  // third is freed unwritten.
  EXPECT_EQ(f.device.tasks.size(), 3u);
  EXPECT_EQ(f.device.live_memory(), 0u);
  for (size_t i = 1; i < 16; i++) {
    if (i % 7 != 0) {
      EXPECT_EQ(f.result[i].x, float(i)) << i;
    }
  }
  for (size_t i = 16; i < 40; i++) {
    EXPECT_EQ(f.result[i].x, kUntouched) << i;
  }
}

TEST(BakeManager, EmptyBakeAndPassFilters) {
  BakeFixture f;
  BakeManager *bake = f.scene->bake_manager;
  bake->set_baking(true);
  // A bake without texels counts as success and still clears the baking flag, with no device call
  // at all.
  EXPECT_TRUE(f.Bake(11, f.Data(0)));
  EXPECT_FALSE(bake->get_baking());
  EXPECT_TRUE(f.device.calls.empty());

  // The columns are kind, filter and expected mask. Kind 11 passes the filter through. Kinds 13 to
  // 16 keep its low three bits and add one bit of their own: 507 & 7 = 3, so kind 13 gives 8 | 3 =
  // 11. With a filter of 0, kind 15 is left with its own bit.
  const int filters[][3] = {{10, 507, 0x100}, {11, 507, 507}, {12, 507, 1}, {13, 507, 8 | 3},
                            {14, 0x1FF, 16 | 7}, {15, 0, 32}, {16, 4, 64 | 4}, {2, 507, 0}};
  for (const auto &c : filters) {
    EXPECT_EQ(BakeManager::shader_type_to_pass_filter(c[0], c[1]), c[2]) << c[0];
  }
}

TEST(BakeData, RecordsOfATexel) {
  BakeData data(3, 10, 2);
  data.set(0, 4, make_float2(0.5f, 0.25f), 1.0f, 2.0f, 3.0f, 4.0f);
  // A negative primitive marks the texel as empty and is stored as it is. Adding the tri_offset of
  // 10 would turn -1 into 9, which looks valid.
  data.set(1, -1, make_float2(0.5f, 0.25f), 1.0f, 2.0f, 3.0f, 4.0f);
  const uint4 d = data.data(0);
  // Floats are stored by bit pattern, not converted to integers: 0x3F000000 is 0.5f and 0x3E800000
  // is 0.25f. The y word is 10 + 4.
  EXPECT_EQ(d.x, 3u);
  EXPECT_EQ(d.y, 14u);
  EXPECT_EQ(d.z, 0x3F000000u);
  EXPECT_EQ(d.w, 0x3E800000u);
  const uint4 dd = data.differentials(0);
  EXPECT_EQ(dd.x, 0x3F800000u);
  EXPECT_EQ(dd.w, 0x40800000u);
  EXPECT_TRUE(data.is_valid(0));
  EXPECT_FALSE(data.is_valid(1));
  EXPECT_EQ(int(data.data(1).y), -1);
}

}  // namespace
}  // namespace vlt

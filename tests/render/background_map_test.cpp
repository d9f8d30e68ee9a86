/*
 * Checks the tables that turn a background image into a two-dimensional distribution: a cumulative
 * row for each pixel row and a marginal over the rows. The first tests call the build functions
 * directly on pixel grids and compare with worked-out values or with a serial build. The later
 * ones run the light manager's update on a fake device whose kernel paints the background, then
 * look at the recorded device calls and at the tables in the device scene. The task scheduler is
 * shared by the whole process, so a test that starts it also stops it.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/background_map.h"
#include "render/light.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/math.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

// Both floats as one integer, so that comparing with 0 also tells -0.0 from 0.0, which a float
// comparison would not.
uint64_t Bits2(float2 v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return bits;
}

// Tables for res x res cells. Each row has res + 1 entries, the last one closing the row, and cond
// has one row more than there are pixel rows.
struct Map {
  explicit Map(int res) : res(res), w(res + 1), cond(size_t(w) * size_t(w)), marg(size_t(w)) {}

  // The rows come first: the marginal is made from the conditional table.
  void Build(const vector<float3> &pixels) {
    build_background_cdf(res, pixels, cond.data());
    build_background_marginal_cdf(res, w, cond.data(), marg.data());
  }
  // j may equal res, which gives the closing entry: x is then the row's mean and y is 1.
  const float2 &C(int row, int j) const { return cond[size_t(row) * size_t(w) + size_t(j)]; }

  // w must stay declared before the vectors, because members are initialised in this order and
  // both sizes are computed from w.
  int res, w;
  std::vector<float2> cond, marg;
};

vector<float3> Uniform(int res, float3 colour) {
  return vector<float3>(size_t(res) * size_t(res), colour);
}

// A fixed seed makes a failure repeat. The order in which the three channels are drawn is up to
// the compiler, so only compare builds made from the same vector.
vector<float3> Random(int res, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 4.0f);
  vector<float3> pixels(size_t(res) * size_t(res));
  for (float3 &p : pixels) {
    p = make_float3(value(rng), value(rng), value(rng));
  }
  return pixels;
}

TEST(BackgroundMap, ConstantBackground) {
  const int res = 4;
  Map map(res);
  map.Build(Uniform(res, make_float3(2.0f, 2.0f, 2.0f)));
  // The mean of the row means. For res = 4 these are about 0.765, 1.848, 1.848 and 0.765, so the
  // total is about 1.307 and the marginal runs 0, 0.146, 0.5, 0.854, 1.
  double total = 0.0;
  for (int i = 0; i < res; i++) {
    // Rows near the poles weigh less: row 0 by sin(pi / 8).
    const double s = std::sin((i + 0.5) * M_PI / res);
    for (int j = 0; j < res; j++) {
      EXPECT_NEAR(map.C(i, j).x, 2.0 * s, 1e-6) << i << "," << j;
      EXPECT_NEAR(map.C(i, j).y, double(j) / res, 1e-6) << i << "," << j;
    }
    EXPECT_NEAR(map.C(i, res).x, 2.0 * s, 1e-6);
    // Compared exactly, unlike the entries before it: the end of a row is 1 itself, not a sum that
    // rounds to nearly 1.
    EXPECT_EQ(map.C(i, res).y, 1.0f);
    EXPECT_NEAR(map.marg[size_t(i)].x, 2.0 * s, 1e-6);
    total += 2.0 * s / res;
  }
  EXPECT_NEAR(map.C(0, 0).x, 2.0 * std::sin(M_PI / 8), 1e-6);
  double before = 0.0;
  for (int i = 0; i < res; i++) {
    // Checked before the row is added, since entry i holds the share of the rows above it and so
    // starts at 0.
    EXPECT_NEAR(map.marg[size_t(i)].y, before / total, 1e-6) << i;
    before += 2.0 * std::sin((i + 0.5) * M_PI / res) / res;
  }
  EXPECT_NEAR(map.marg[size_t(res)].x, total, 1e-6);
  EXPECT_EQ(map.marg[size_t(res)].y, 1.0f);
}

TEST(BackgroundMap, OneCellAndBlack) {
  {
    Map map(1);
    // Unequal channels with a mean of 1 show that the average counts, not a single channel.
    map.Build(Uniform(1, make_float3(0.5f, 1.0f, 1.5f)));
    EXPECT_FLOAT_EQ(map.C(0, 0).x, 1.0f);  // sin(pi / 2) times the mean
    EXPECT_EQ(map.C(0, 0).y, 0.0f);
    EXPECT_FLOAT_EQ(map.C(0, 1).x, 1.0f);
    EXPECT_EQ(map.C(0, 1).y, 1.0f);
    EXPECT_FLOAT_EQ(map.marg[0].x, 1.0f);
    EXPECT_EQ(map.marg[0].y, 0.0f);
    EXPECT_FLOAT_EQ(map.marg[1].x, 1.0f);
    EXPECT_EQ(map.marg[1].y, 1.0f);
  }
  {
    const int res = 3;
    Map map(res);
    // With a black image every row sum and the total are 0, so dividing by them would give NaN.
    // The entries stay 0 and only the closing ones are 1.
    map.Build(Uniform(res, make_float3(0.0f)));
    for (int i = 0; i < res; i++) {
      for (int j = 0; j < res; j++) {
        EXPECT_EQ(map.C(i, j).y, 0.0f);
      }
      EXPECT_EQ(map.C(i, res).x, 0.0f);
      EXPECT_EQ(map.C(i, res).y, 1.0f);
      EXPECT_EQ(map.marg[size_t(i)].y, 0.0f);
    }
    EXPECT_EQ(map.marg[size_t(res)].x, 0.0f);
    EXPECT_EQ(map.marg[size_t(res)].y, 1.0f);
  }
}

// The same rows whichever thread builds them, with or without workers.
TEST(BackgroundMap, RowsMatchASerialBuildForAnyThreadCount) {
  for (int res : {511, 512}) {
    SCOPED_TRACE(res);
    const vector<float3> pixels = Random(res, 7u + unsigned(res));
    Map serial(res);
    // The reference: one call covers rows 0 to res on this thread.
    build_background_cdf_rows(0, res, res, serial.w, pixels, serial.cond.data());

    // A pool left running elsewhere would turn the next build into a second pooled one, and the
    // case without workers would go untested.
    ASSERT_EQ(TaskScheduler::num_threads(), 0);
    Map unstarted(res);
    build_background_cdf(res, pixels, unstarted.cond.data());

    TaskScheduler::init(8);
    Map pooled(res);
    build_background_cdf(res, pixels, pooled.cond.data());
    // Stopped inside the loop, as the next resolution again expects to start with no threads.
    TaskScheduler::exit();

    // Covers the res built rows of res + 1 entries and leaves out the spare last row. The
    // comparison is by bytes, so even a rounding difference between threads fails.
    const size_t row_bytes = size_t(res) * size_t(res + 1) * sizeof(float2);
    EXPECT_EQ(std::memcmp(serial.cond.data(), unstarted.cond.data(), row_bytes), 0);
    EXPECT_EQ(std::memcmp(serial.cond.data(), pooled.cond.data(), row_bytes), 0);
  }
  // A worker count that does not divide the rows: the last block takes the
  // rest.
  TaskScheduler::init(3);
  // 512 rows over 3 workers leave a remainder of 2.
  const vector<float3> pixels = Random(512, 1u);
  Map pooled(512);
  build_background_cdf(512, pixels, pooled.cond.data());
  TaskScheduler::exit();
  Map serial(512);
  build_background_cdf_rows(0, 512, 512, serial.w, pixels, serial.cond.data());
  EXPECT_EQ(std::memcmp(serial.cond.data(), pooled.cond.data(),
                        size_t(512) * 513 * sizeof(float2)),
            0);
}

// A scene with an enabled background light (kept on by a portal) whose
// background the fake device paints as (u, 2v, 0).
struct MapScene {
  explicit MapScene(int map_resolution) {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
    background = create_node<Light>();
    background->type = LIGHT_BACKGROUND;
    background->map_resolution = map_resolution;
    scene->lights.push_back(background);
    Light *portal = create_node<Light>();
    portal->type = LIGHT_AREA;
    portal->is_portal = true;
    scene->lights.push_back(portal);
    // The inputs carry u and v as the bits of floats. A point at u = 0.5, v = 0.25 gives (0.5,
    // 0.5, 0), a mean of 1/3.
    device.kernel = [](const DeviceTask &part, int x, int /*sample*/) {
      const uint4 in = reinterpret_cast<const uint4 *>(part.shader_input)[x];
      reinterpret_cast<float4 *>(part.shader_output)[x] =
          make_float4(uint_as_float(in.x), 2.0f * uint_as_float(in.y), 0.0f, 0.0f);
    };
  }

  void Update() {
    scene->light_manager->device_update(&device, &scene->dscene, scene.get(), progress);
  }

  // Declared before the scene and so destroyed after it, which keeps the device alive while the
  // scene that was updated through it is torn down.
  test::FakeDevice device;
  Progress progress;
  std::unique_ptr<Scene> scene;
  Light *background;
};

TEST(BackgroundMap, EvaluatedThroughTheDeviceInParts) {
  const int res = 512;
  MapScene s(res);
  s.Update();
  EXPECT_EQ(s.scene->dscene.data.integrator.background_map_resolution, res);

  // From the map's constant copy on: inputs, outputs, 16 parts read back in
  // order, then the two arrays.
  const std::vector<std::string> ops = s.device.ops();
  size_t first = 0;
  while (first < ops.size() && ops[first] != "const_copy_to __data") {
    first++;
  }
  // Stops here if the copy is missing, because the indices below count from it.
  ASSERT_LT(first, ops.size());
  EXPECT_EQ(s.device.calls[first].bytes, 1408u);
  std::vector<std::string> expected = {"const_copy_to __data", "mem_alloc", "mem_copy_to",
                                       "mem_alloc"};
  expected.insert(expected.end(), 16, "mem_copy_from");
  expected.insert(expected.end(), {"mem_free", "mem_free", "tex_alloc __light_background_marginal_cdf",
                                   "tex_alloc __light_background_conditional_cdf"});
  EXPECT_EQ(std::vector<std::string>(ops.begin() + first, ops.end()), expected);
  EXPECT_EQ(s.device.mem_types, (std::vector<MemoryType>{MEM_READ_ONLY, MEM_WRITE_ONLY}));
  ASSERT_EQ(s.device.tasks.size(), 16u);
  // 512 x 512 = 262144 points make 16 parts of 16384. Their reads start at first + 4, after the
  // constant copy, two allocations and the input upload, and each brings back one 16-byte float4 a
  // point.
  for (int i = 0; i < 16; i++) {
    const DeviceTask &task = s.device.tasks[size_t(i)];
    EXPECT_EQ(task.type, DeviceTask::SHADER);
    EXPECT_EQ(task.shader_eval_type, 1);
    EXPECT_EQ(task.shader_x, i * 16384);
    EXPECT_EQ(task.shader_w, 16384);
    EXPECT_EQ(task.num_samples, 1);
    EXPECT_EQ(s.device.calls[first + 4 + size_t(i)].bytes, 16384u * 16u);
  }

  // Cell (row i, column j) is the direction of u = j / res, v = i / res.
  const device_vector<float2> &cond = s.scene->dscene.light_background_conditional_cdf;
  ASSERT_EQ(cond.size(), size_t(res + 1) * size_t(res + 1));
  ASSERT_EQ(s.scene->dscene.light_background_marginal_cdf.size(), size_t(res + 1));
  // Doubling v in the painted colour makes swapped rows and columns show up. For i = 100, j = 300
  // the mean is (0.586 + 0.391) / 3 = 0.326, and the row's sine of 0.578 brings it to about 0.188.
  for (int i : {0, 100, 511}) {
    for (int j : {0, 1, 300}) {
      const double brightness = (double(j) / res + 2.0 * i / res) / 3.0;
      EXPECT_NEAR(cond[size_t(i) * (res + 1) + size_t(j)].x,
                  brightness * std::sin((i + 0.5) * M_PI / res), 1e-6)
          << i << "," << j;
    }
  }
}

TEST(BackgroundMap, ResolutionBelowOneMakesOneCell) {
  // Both values end up as resolution 1, hence 2 x 2 conditional entries and 2 marginal ones.
  for (int map_resolution : {0, -3}) {
    SCOPED_TRACE(map_resolution);
    MapScene s(map_resolution);
    s.Update();
    EXPECT_EQ(s.scene->dscene.data.integrator.background_map_resolution, 1);
    const device_vector<float2> &cond = s.scene->dscene.light_background_conditional_cdf;
    const device_vector<float2> &marg = s.scene->dscene.light_background_marginal_cdf;
    ASSERT_EQ(cond.size(), 4u);
    ASSERT_EQ(marg.size(), 2u);
    // The one cell sits at u = v = 0: black.
    EXPECT_EQ(cond[1].y, 1.0f);
    EXPECT_EQ(marg[1].y, 1.0f);
    EXPECT_EQ(marg[1].x, 0.0f);
  }
}

TEST(BackgroundMap, UnusedConditionalEntriesAreZero) {
  const int res = 4;
  {
    // Leaves a freed block of the same size full of ones for the
    // allocator to hand out again.
    device_vector<float2> junk;
    float2 *p = junk.resize(size_t(res + 1) * size_t(res + 1));
    std::memset(p, 0xFF, size_t(res + 1) * size_t(res + 1) * sizeof(float2));
  }
  MapScene s(res);
  s.Update();
  const device_vector<float2> &cond = s.scene->dscene.light_background_conditional_cdf;
  ASSERT_EQ(cond.size(), 25u);
  // Four rows of five entries fill 0 to 19. The fifth row belongs to no pixel row and has to be
  // zeroed explicitly, or it would keep whatever the memory held before.
  for (size_t i = 20; i < 25; i++) {
    EXPECT_EQ(Bits2(cond[i]), 0u) << i;
  }
}

}  // namespace
}  // namespace vlt

#include "lumo/denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "lumo/nlm_filter.h"
#include "lumo/rgbm.h"
#include "util/math.h"
#include "util/system.h"
#include "util/task.h"

namespace lumo {
namespace {

using vlt::float4;

float Component(const float4 &v, int c) { return (&v.x)[c]; }

Box *AddEntry(AtlasLayout *layout, int x, int y, int w, int h) {
  Box *box = new Box(w, h);
  box->x_ = x;
  box->y_ = y;
  layout->boxes.push_back(box);
  return box;
}

bool SameBits(const Image<float4> &a, const Image<float4> &b) {
  return a.size() == b.size() && std::memcmp(a.pixels(), b.pixels(), a.size() * sizeof(float4)) == 0;
}

TEST(DenoiserTest, TasksCloseAtTheMinimumTexelCount) {
  struct Case {
    std::vector<std::pair<int, int>> entries;
    std::vector<std::pair<size_t, size_t>> tasks;
    std::vector<int64_t> texels;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{{10, 10}, {20, 50}, {8, 8}}, {{0, 2}, {2, 3}}, {1100, 64}},
      {{{32, 32}, {1, 1}}, {{0, 1}, {1, 2}}, {1024, 1}},  // exactly 1024 closes
      {{{31, 33}, {1, 1}, {2, 2}}, {{0, 2}, {2, 3}}, {1024, 4}},
      {{{2000, 2000}}, {{0, 1}}, {4000000}},
  };
  for (const Case &c : cases) {
    AtlasLayout layout;
    for (const auto &e : c.entries) AddEntry(&layout, 0, 0, e.first, e.second);
    const auto tasks = AtlasDenoiser::MakeTasks(layout);
    ASSERT_EQ(tasks.size(), c.tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].first, c.tasks[i].first);
      EXPECT_EQ(tasks[i].end, c.tasks[i].second);
      EXPECT_EQ(tasks[i].texels, c.texels[i]);
    }
  }
}

TEST(DenoiserTest, EntryFilterSizes) {
  struct Case {
    int w, h, radius, threshold, margin;
    EntryFilterSize expect;
  };
  const Case cases[] = {
      {1, 1, 10, 4, 1, {1, 1, 3, 2}},
      {20, 3, 10, 4, 1, {10, 4, 18, 7}},
      {3, 400, 10, 4, 1, {10, 4, 18, 7}},
      {9, 9, 10, 4, 1, {4, 4, 12, 7}},
      {100, 100, 3, 0, 1, {3, 0, 3, 1}},
      {100, 100, 5, 6, 2, {5, 6, 17, 10}},
      // Negative settings count as 0 instead of giving negative tile sizes.
      {100, 100, -3, -2, 1, {0, 0, 0, 1}},
  };
  for (const Case &c : cases) {
    const EntryFilterSize s = ComputeEntryFilterSize(c.w, c.h, c.radius, c.threshold, c.margin);
    EXPECT_EQ(s.search_radius, c.expect.search_radius) << c.w << "x" << c.h;
    EXPECT_EQ(s.patch_radius, c.expect.patch_radius) << c.w << "x" << c.h;
    EXPECT_EQ(s.pad, c.expect.pad) << c.w << "x" << c.h;
    EXPECT_EQ(s.flood_generations, c.expect.flood_generations) << c.w << "x" << c.h;
  }
}

TEST(DenoiserTest, MarkFireflies) {
  // One 5 x 5 entry inside a tile with a pad of 2: window sums are 3 * v.
  const int pad = 2;
  auto tile_of = [](const std::vector<float> &values) {
    Image<float4> tile(5 + 2 * pad, 5 + 2 * pad);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const float v = values[y * 5 + x];
        tile.at(pad + x, pad + y) = {v, v, v, v < 0.0f ? 0.0f : 1.0f};
      }
    // Bright margin texels are outside the entry: never marked, never counted.
    for (int x = 0; x < tile.width(); ++x) tile.at(x, 0) = {99.0f, 99.0f, 99.0f, 1.0f};
    return tile;
  };
  std::vector<float> values(25, 1.0f);
  // 75th percentile of the centre's window is 1 (19 of 25 at 1): 2.01 is
  // marked, exactly 2 is not; -1 marks a texel without data (alpha 0).
  values[12] = 2.01f;
  values[0] = 2.0f;
  values[4] = -1.0f;
  values[6] = 5.0f;
  values[5] = 5.0f;  // two bright neighbours do not hide each other
  Image<float4> tile = tile_of(values);
  tile.at(pad + 4, pad).x = 50.0f;  // alpha 0: ignored
  Image<bool> mask(tile.width(), tile.height());
  MarkFireflies(tile, pad, &mask);
  std::vector<int> marked;
  for (int y = 0; y < mask.height(); ++y)
    for (int x = 0; x < mask.width(); ++x)
      if (mask.at(x, y)) marked.push_back((y - pad) * 5 + (x - pad));
  EXPECT_EQ(marked, (std::vector<int>{5, 6, 12}));

  // NaN brightness sorts last: in a 3 x 3 entry every window holds all nine
  // texels, and the value at index 6 of {1 x5, 10, NaN x3} is a NaN, so the
  // bright texel is not marked (NaN first would have marked it).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Image<float4> small(3 + 2 * pad, 3 + 2 * pad);
  const float v[9] = {1, 1, 1, 1, 10, nan, 1, nan, nan};
  for (int i = 0; i < 9; ++i) small.at(pad + i % 3, pad + i / 3) = {v[i], 0.0f, 0.0f, 1.0f};
  Image<bool> small_mask(small.width(), small.height());
  MarkFireflies(small, pad, &small_mask);
  for (size_t i = 0; i < small_mask.size(); ++i) EXPECT_FALSE(small_mask[i]) << i;
}

// A lightmap of noisy smooth light over two entries, the second with a hole
// in its coverage that holds another entry's texels.
struct Noisy {
  AtlasLayout layout;
  Image<float4> clean, light, variance;

  Noisy(int w, int h, float sigma, unsigned seed) : clean(w, h), light(w, h), variance(w, h) {
    layout.width = w;
    layout.height = h;
    AddEntry(&layout, 0, 0, w, h / 2);
    Box *holed = AddEntry(&layout, 0, h / 2, w, h - h / 2);
    Image<bool> *coverage = holed->AllocateCoverage();
    for (int y = 0; y < coverage->height(); ++y)
      for (int x = 0; x < coverage->width(); ++x)
        coverage->at(x, y) = !(x >= 4 && x < 10 && y >= 3 && y < 9);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float base = 0.5f + 0.2f * std::sin(0.05f * x + 0.03f * y);
        clean.at(x, y) = {base, 0.8f * base, 0.6f * base, 1.0f};
        light.at(x, y) = clean.at(x, y) + float4{noise(rng), noise(rng), noise(rng), 0.0f};
        variance.at(x, y) = {sigma * sigma, sigma * sigma, sigma * sigma, 0.0f};
      }
  }

  void Denoise() {
    DenoiseLightmap(10, 4, 0.45f, 0.02f, 1, &layout, nullptr, &variance, &light);
  }

  // Mean squared error against the clean light over covered texels.
  double Error(const Image<float4> &image) const {
    double sum = 0.0;
    int count = 0;
    for (const Box *box : layout.boxes)
      for (int y = 0; y < box->height_; ++y)
        for (int x = 0; x < box->width_; ++x) {
          if (!box->IsCovered(x, y)) continue;
          const int ax = box->absolute_x() + x, ay = box->absolute_y() + y;
          const float4 d = image.at(ax, ay) - clean.at(ax, ay);
          sum += d.x * d.x + d.y * d.y + d.z * d.z;
          ++count;
        }
    return sum / count;
  }
};

TEST(DenoiserTest, RemovesNoiseAndKeepsCleanLight) {
  Noisy noisy(150, 60, 0.05f, 3);
  const double before = noisy.Error(noisy.light);
  // The hole keeps whatever is there.
  noisy.light.at(5, 35) = {7.0f, 7.0f, 7.0f, 7.0f};
  const Image<float4> input = noisy.light;
  noisy.Denoise();
  EXPECT_LT(noisy.Error(noisy.light), before / 4.0);
  EXPECT_EQ(noisy.light.at(5, 35), input.at(5, 35));

  // Without noise the light comes back within one step of the RGBM coding
  // (interior texels exactly; at chart borders the flooded margin takes a
  // small part).
  Noisy quiet(150, 60, 0.0f, 3);
  for (size_t i = 0; i < quiet.variance.size(); ++i) quiet.variance[i] = {1e-6f, 1e-6f, 1e-6f, 0.0f};
  quiet.Denoise();
  for (size_t i = 0; i < quiet.light.size(); ++i) {
    float4 coded = quiet.clean[i];
    EncodeRgbmTexel(&coded);
    for (int c = 0; c < 3; ++c) {
      float4 next = coded;
      (&next.x)[c] += 1.0f / 255.0f;
      const float4 up = DecodeRgbmTexel(next), here = DecodeRgbmTexel(coded);
      const float step = Component(up, c) - Component(here, c);
      ASSERT_LE(std::fabs(Component(quiet.light[i], c) - Component(quiet.clean[i], c)), step) << i;
    }
  }
}

TEST(DenoiserTest, ResultDoesNotDependOnThreadCount) {
  // Wide enough for the filter to split the large entry over threads, and
  // a firefly to exercise the mask.
  Noisy serial(300, 80, 0.05f, 9);
  Noisy parallel(300, 80, 0.05f, 9);
  for (Noisy *n : {&serial, &parallel}) {
    n->light.at(100, 20) = {40.0f, 40.0f, 40.0f, 1.0f};
    n->variance.at(100, 20) = {1000.0f, 1000.0f, 1000.0f, 0.0f};
  }
  serial.Denoise();
  vlt::TaskScheduler::init(4);
  parallel.Denoise();
  vlt::TaskScheduler::exit();
  EXPECT_TRUE(SameBits(serial.light, parallel.light));
  EXPECT_LT(serial.light.at(100, 20).x, 2.0f);
}

TEST(DenoiserTest, InstructionSetsAgree) {
  // Forcing AVX2 on a processor without it runs the SSE2 build twice.
  if (!vlt::system_cpu_capabilities().avx2) GTEST_SKIP() << "processor without AVX2";
  Noisy sse(140, 30, 0.05f, 5);
  Noisy avx(140, 30, 0.05f, 5);
  ForceNlmInstructionSet(NlmInstructionSet::kSse2);
  sse.Denoise();
  ForceNlmInstructionSet(NlmInstructionSet::kAvx2);
  avx.Denoise();
  ForceNlmInstructionSet(NlmInstructionSet::kAuto);
  EXPECT_TRUE(SameBits(sse.light, avx.light));
}

}  // namespace
}  // namespace lumo

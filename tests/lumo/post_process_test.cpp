// The "--post-process" mode on the example room: the float lightmaps are
// written here from the layout's sizes, the program runs on a copy of the
// scene directory.

#include "lumo/post_process.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/lying_images.h"
#include "common/program.h"
#include "lumo/buffer_files.h"
#include "lumo/file_io.h"
#include "lumo/lightmap_files.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/rgbm.h"
#include "lumo/seams.h"
#include "lumo/scene_json.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using vlt::float4;

using lumo_test::ProgramRun;
using lumo_test::Contains;
using lumo_test::ReadFile;

constexpr float kLight = 0.6f;
constexpr float kSigma = 0.08f;

// A fresh copy of the example room and a lightmap directory, the room's
// layouts (computed as the mode computes them), and noisy float lightmaps
// of their sizes: kLight plus noise of deviation kSigma, rows bottom-up in
// the files as the bake writes them.
class PostProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // A test may call SetUp again for fresh files under the same names.
    // Shared with death-test children, which run SetUp again in it.
    if (!temp_) temp_ = std::make_unique<lumo_test::SharedTempDir>("LUMO_POST_PROCESS_TEST_DIR");
    root_ = temp_->path();
    lumo_test::FreshRoomWithLightmapDir(root_.string());
    scene_dir_ = (root_ / "room").string();
    lightmap_dir_ = (root_ / "lightmaps").string();

    options = Options();
    options.mode = kPostProcess;
    options.scene_dir = scene_dir_;
    scene_ = std::make_unique<Scene>();
    layouts_.clear();
    LoadScene(scene_.get());
    ASSERT_TRUE(ComputeLightmapUvs(options, scene_->meshes(), &layouts_).ok);
    ASSERT_FALSE(layouts_.empty());

    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, kSigma);
    for (size_t i = 0; i < layouts_.size(); ++i) {
      const int w = layouts_[i]->width, h = layouts_[i]->height;
      Image<float4> light(w, h), variance(w, h);
      for (size_t t = 0; t < light.size(); ++t) {
        light[t] = {kLight + noise(rng), kLight + noise(rng), kLight + noise(rng), 1.0f};
        variance[t] = {kSigma * kSigma, kSigma * kSigma, kSigma * kSigma, 0.0f};
      }
      WriteFloat(light, RawLightmapPath(lightmap_dir_, static_cast<int>(i)));
      WriteFloat(variance, RawLightmapVariancePath(lightmap_dir_, static_cast<int>(i)));
    }
  }

  static void WriteFloat(const Image<float4> &image, const std::string &path) {
    ASSERT_TRUE(WriteImage(image, true, false, false, path)) << path;
  }

  ProgramRun Run(const std::vector<std::string> &flags) {
    std::vector<std::string> args = {"--post-process", "--status-messages", "--lightmap-dir",
                                     lightmap_dir_};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(scene_dir_);
    return lumo_test::RunLumobake(args);
  }

  // The RGBM lightmap i as the program wrote it, decoded, top row first.
  std::unique_ptr<Image<float4>> ReadResult(int i, Image<float4> *coded = nullptr) {
    auto image = ReadImage<float4>(RgbmLightmapPath(lightmap_dir_, i));
    if (!image) return image;
    image->FlipVertically();
    if (coded) *coded = *image;
    for (size_t t = 0; t < image->size(); ++t) (*image)[t] = DecodeRgbmTexel((*image)[t]);
    return image;
  }

  // Variance of red over the covered texels of lightmap i.
  double ChartVariance(int i, const Image<float4> &image) const {
    double sum = 0.0, sum2 = 0.0;
    long count = 0;
    for (const Box *box : layouts_[i]->boxes) {
      for (int y = 0; y < box->height_; ++y)
        for (int x = 0; x < box->width_; ++x) {
          if (!box->IsCovered(x, y)) continue;
          const double v = image.at(box->absolute_x() + x, box->absolute_y() + y).x;
          sum += v;
          sum2 += v * v;
          ++count;
        }
    }
    const double mean = sum / count;
    return sum2 / count - mean * mean;
  }

  int count() const { return static_cast<int>(layouts_.size()); }

  std::unique_ptr<lumo_test::SharedTempDir> temp_;
  fs::path root_;
  std::string scene_dir_, lightmap_dir_;
  std::unique_ptr<Scene> scene_;
  AtlasLayoutList layouts_;
};

TEST_F(PostProcessTest, DenoisesStitchesAndWritesEveryLightmap) {
  ASSERT_FALSE(fs::exists(fs::path(scene_dir_) / "uvs1.buf"));
  const ProgramRun run = Run({});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string n = std::to_string(count());
  EXPECT_TRUE(Contains(run.out, "progress: Calculating lightmap UVs with resolution 100.00.;\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "progress: Denoising lightmap 1 of " + n + ";\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "progress: Fixing seams in lightmap 1 of " + n + ";\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.err, "Denoising lightmap 1 of " + n)) << run.err;
  EXPECT_TRUE(Contains(run.err, "Denoising time: ")) << run.err;
  EXPECT_FALSE(Contains(run.out, "error:")) << run.out;

  for (int i = 0; i < count(); ++i) {
    Image<float4> coded;
    auto result = ReadResult(i, &coded);
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(result->width(), layouts_[i]->width);
    EXPECT_EQ(result->height(), layouts_[i]->height);
    for (size_t t = 0; t < coded.size(); ++t) {
      const long alpha = std::lround(coded[t].w * 255.0f);
      ASSERT_GE(alpha, 1);
      ASSERT_LE(alpha, 254);
    }
    // The noise inside the charts is mostly gone.
    EXPECT_LT(ChartVariance(i, *result), 0.25 * kSigma * kSigma) << i;
  }
  EXPECT_GT(fs::file_size(fs::path(scene_dir_) / "uvs1.buf"), 0u);
}

TEST_F(PostProcessTest, WithoutFiltersOnlyTheCodingChangesTheLight) {
  const ProgramRun run = Run({"--disable-post-process-filters"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(Contains(run.out, "Denoising lightmap")) << run.out;
  EXPECT_FALSE(Contains(run.out, "Fixing seams")) << run.out;
  EXPECT_TRUE(fs::exists(fs::path(scene_dir_) / "uvs1.buf"));
  for (int i = 0; i < count(); ++i) {
    auto input = ReadImage<float4>(RawLightmapPath(lightmap_dir_, i));
    ASSERT_TRUE(input);
    input->FlipVertically();
    EncodeRgbm(input.get());
    Image<float4> coded;
    ASSERT_TRUE(ReadResult(i, &coded));
    for (size_t t = 0; t < coded.size(); ++t) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_NEAR((&coded[t].x)[c], (&(*input)[t].x)[c], 0.5f / 255.0f + 1e-6f) << i << " " << t;
      }
    }
  }
}

TEST_F(PostProcessTest, NoDenoisingRadiusStillStitches) {
  const ProgramRun run = Run({"--denoise-radius", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(Contains(run.out, "Denoising lightmap")) << run.out;
  EXPECT_FALSE(Contains(run.err, "Denoising lightmap")) << run.err;
  EXPECT_FALSE(Contains(run.err, "Denoising time")) << run.err;
  EXPECT_TRUE(Contains(run.out, "progress: Fixing seams in lightmap 1 of ")) << run.out;
  // Undenoised: the noise is still there.
  auto result = ReadResult(0);
  ASSERT_TRUE(result);
  EXPECT_GT(ChartVariance(0, *result), 0.5 * kSigma * kSigma);
}

TEST_F(PostProcessTest, AThreadTheMachineRefusesIsAnError) {
  const int w = layouts_[0]->width, h = layouts_[0]->height;
  Image<float4> light(w, h), variance(w, h);
  options.session_params.threads = 4;
  // A forked child would wait at exit for the image library's threads,
  // which only the parent has.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Thread stacks larger than any address space: every start fails.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(1) << 46);
        pthread_setattr_default_np(&attr);
        vlt::post_process_lightmap(*scene_, 0, count(), *layouts_[0], &light, variance);
      },
      testing::ExitedWithCode(1), "\\[Error\\] Failed to start the worker threads: ");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(PostProcessTest, BadInputsEndTheProgram) {
  const int w = layouts_[0]->width, h = layouts_[0]->height;
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::string err;  // in the error line
    bool error_record;
  };
  const std::string light0 = RawLightmapPath(lightmap_dir_, 0);
  const std::string var0 = RawLightmapVariancePath(lightmap_dir_, 0);
  const Case cases[] = {
      {"too tall",
       [&] { WriteFloat(Image<float4>(w, 2 * h), light0); },
       "lightmap->height() == lightmap_height", false},
      {"variance too wide",
       [&] { WriteFloat(Image<float4>(w + 1, h), var0); },
       "lightmap_variance->width() == lightmap_width", false},
      {"missing variance", [&] { fs::remove(var0); }, "Missing float lightmap " + var0, true},
      {"not an image",
       [&] { std::ofstream(light0) << "not an image"; },
       "Failed to read float lightmap " + light0, true},
      {"header claims 16384 x 16384",
       [&] { ASSERT_TRUE(lumo_test::WriteLyingExr(light0, 4, 16384, 16384)); },
       "lightmap->width() == lightmap_width", false},
      {"unwritable result",
       [&] { fs::create_directories(RgbmLightmapPath(lightmap_dir_, 0) + "/x"); },
       "Failed to write " + RgbmLightmapPath(lightmap_dir_, 0), true},
  };
  for (const Case &c : cases) {
    SetUp();  // fresh files for every case
    c.spoil();
    const ProgramRun run = Run({});
    EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, c.err)) << c.name << "\n" << run.err;
    if (c.error_record) {
      EXPECT_TRUE(Contains(run.out, "error: " + c.err)) << c.name << "\n" << run.out;
    }
    // Nothing presented as done: the packed buffers are not written.
    EXPECT_FALSE(fs::exists(fs::path(scene_dir_) / "uvs1.buf")) << c.name;
  }
  // The lying header is refused before its 4 GiB of floats are allocated.
  std::printf("peak resident memory of the runs: %ld KiB\n", lumo_test::PeakChildResidentKib());
  EXPECT_LT(lumo_test::PeakChildResidentKib(), 2 << 20);
}

// A run that fails at any of its files leaves the previous lightmaps and
// packed buffers as they were, and no temporary file.
TEST_F(PostProcessTest, FailedRunLeavesThePreviousSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Marks in place of the previous outputs, which a run would rewrite.
  std::vector<std::string> outputs = {RgbmLightmapPath(lightmap_dir_, 0)};
  for (const char *name : {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf",
                           "uvs1.buf", "meshes.buf", "transforms.buf", "bounds.buf"}) {
    outputs.push_back(scene_dir_ + "/" + name);
  }
  for (const std::string &f : outputs) std::ofstream(f) << "previous " << f;
  const std::vector<std::string> lightmap_names = lumo_test::ListDir(lightmap_dir_);
  const std::vector<std::string> scene_names = lumo_test::ListDir(scene_dir_);
  auto expect_previous = [&](const std::string &name) {
    for (const std::string &f : outputs) EXPECT_EQ(ReadFile(f), "previous " + f) << name;
    EXPECT_EQ(lumo_test::ListDir(lightmap_dir_), lightmap_names) << name;
    EXPECT_EQ(lumo_test::ListDir(scene_dir_), scene_names) << name;
  };

  const struct {
    std::string failing, message;
  } cases[] = {
      {outputs[0], "Failed to write " + outputs[0]},
      {scene_dir_ + "/uvs1.buf", "Failed to write uvs1 buffer"},
      {scene_dir_ + "/bounds.buf", "Failed to write bounds buffer"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          SetStagedWriteFailureForTesting([&](const std::string &p) { return p == c.failing; });
          options.lightmap_dir = lightmap_dir_;
          Scene scene;
          LoadScene(&scene);
          vlt::post_process(&scene);
        },
        testing::ExitedWithCode(1), "\\[Error\\] " + c.message);
    expect_previous(c.failing);
  }

  // The program, with a directory in the way of the last buffer: found
  // before any file is replaced.
  const std::string blocked = scene_dir_ + "/bounds.buf";
  fs::remove(blocked);
  fs::create_directory(blocked);
  outputs.pop_back();
  const ProgramRun run = Run({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(Contains(run.err, "[Error] Failed to write bounds buffer")) << run.err;
  expect_previous("program");
}

// Two folded meshes, each alone in its own lightmap (96 texels at most):
// an "L" of two faces at a right angle, so that each mesh has two charts
// and one seam along the fold. The float lightmaps hold a constant per
// chart (c_i in lightmap i, c_i + kStep in the second chart) plus noise;
// the variance is kSigma^2 inside the charts and 0 elsewhere, so only a
// variance read the right way up lets the denoiser work on the charts.
class PostProcessWiringTest : public testing::Test {
 protected:
  static constexpr float kBase[2] = {0.2f, 0.5f};
  static constexpr float kStep = 0.3f;
  static constexpr float kNoise = 0.05f;

  void SetUp() override {
    scene_dir_ = temp_.Path("scene");
    lightmap_dir_ = temp_.Path("lightmaps");
    fs::create_directories(scene_dir_);
    fs::create_directories(lightmap_dir_);
    std::ofstream(scene_dir_ + "/scene.json")
        << R"({"materials":[{"name":"M"}],"nodeConfigs":[{"name":"A","lightmapResolution":30}],)"
        << R"("nodes":[{"config":"A","id":1},{"config":"A","id":2}]})";
    buffer_files::RawScene raw;
    const float widths[2] = {1.0f, 0.9f};  // unequal, so that neither repeats the other
    for (int m = 0; m < 2; ++m) {
      const float w = widths[m], d = 2.0f, h = 2.0f;
      raw.AddMesh(m + 1, 0, {0, 0, 0, w, 0, 0, w, d, 0, 0, d, 0, w, 0, h, 0, 0, h}, {},
                  {0, 1, 2, 0, 2, 3, 1, 0, 5, 1, 5, 4}, true);
    }
    raw.Write(scene_dir_);

    options = Options();
    options.mode = kPostProcess;
    options.scene_dir = scene_dir_;
    options.max_lightmap_size = 96;
    LoadScene(&scene_);
    ASSERT_TRUE(ComputeLightmapUvs(options, scene_.meshes(), &layouts_).ok);
    ASSERT_EQ(layouts_.size(), 2u);
    ASSERT_NE(scene_.meshes()[0]->lightmap_index_, scene_.meshes()[1]->lightmap_index_);

    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, kNoise);
    for (int i = 0; i < 2; ++i) {
      const AtlasLayout &layout = *layouts_[i];
      ASSERT_EQ(layout.boxes.size(), 2u);
      Image<float4> light(layout.width, layout.height), variance(layout.width, layout.height);
      for (size_t t = 0; t < light.size(); ++t) {
        const float v = kBase[i] + noise(rng);
        light[t] = {v, v, v, 1.0f};
      }
      for (size_t k = 0; k < 2; ++k) {
        const Box &box = *layout.boxes[k];
        for (int y = 0; y < box.height_; ++y) {
          for (int x = 0; x < box.width_; ++x) {
            const int ax = box.absolute_x() + x, ay = box.absolute_y() + y;
            const float v = kBase[i] + kStep * k + noise(rng);
            light.at(ax, ay) = {v, v, v, 1.0f};
            const float s = kNoise * kNoise;
            variance.at(ax, ay) = {s, s, s, 0.0f};
          }
        }
      }
      // Bottom-up in the files, as the bake writes them.
      ASSERT_TRUE(WriteImage(light, true, false, false, RawLightmapPath(lightmap_dir_, i)));
      ASSERT_TRUE(WriteImage(variance, true, false, false, RawLightmapVariancePath(lightmap_dir_, i)));
    }
  }

  // Red of lightmap i as written, decoded, top row first.
  std::unique_ptr<Image<float4>> Result(int i) const {
    auto image = ReadImage<float4>(RgbmLightmapPath(lightmap_dir_, i));
    if (!image) return image;
    image->FlipVertically();
    for (size_t t = 0; t < image->size(); ++t) (*image)[t] = DecodeRgbmTexel((*image)[t]);
    return image;
  }

  // Mean absolute difference of bilinear lookups on the two sides of the
  // seams of the meshes in lightmap i.
  double SeamJump(int i, const Image<float4> &image) const {
    auto lookup = [&](vlt::float2 uv) {
      const float px = image.width() * uv.x - 0.5f, py = image.height() * uv.y - 0.5f;
      const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
      const float fx = px - x0, fy = py - y0;
      auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), image.width() - 1);
        y = std::min(std::max(y, 0), image.height() - 1);
        return image.at(x, y).x;
      };
      return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
             fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
    };
    double sum = 0.0;
    int count = 0;
    for (const Mesh *mesh : scene_.meshes()) {
      if (mesh->lightmap_index_ != i) continue;
      std::vector<Seam> seams;
      FindSeams(*mesh, &seams);
      EXPECT_EQ(seams.size(), 1u);
      for (const Seam &seam : seams) {
        auto uv = [&](const HalfEdge &e, int corner) {
          const size_t triangle = e.triangle - mesh->triangles_.data();
          return mesh->uvs1_[3 * triangle + corner];
        };
        for (int j = 0; j < 16; ++j) {
          const float t = (j + 0.5f) / 16;
          // The second half-edge runs the other way.
          const vlt::float2 a0 = uv(seam.first, seam.first.from), a1 = uv(seam.first, seam.first.to);
          const vlt::float2 b0 = uv(seam.second, seam.second.to), b1 = uv(seam.second, seam.second.from);
          const vlt::float2 a = {a0.x + t * (a1.x - a0.x), a0.y + t * (a1.y - a0.y)};
          const vlt::float2 b = {b0.x + t * (b1.x - b0.x), b0.y + t * (b1.y - b0.y)};
          sum += std::fabs(lookup(a) - lookup(b));
          ++count;
        }
      }
    }
    return count == 0 ? 0.0 : sum / count;
  }

  lumo_test::TempDir temp_;
  std::string scene_dir_, lightmap_dir_;
  Scene scene_;
  AtlasLayoutList layouts_;
};

// Each lightmap must come out in its own file with its own light, less
// noisy inside the charts, and continuous across its seam after denoising.
TEST_F(PostProcessWiringTest, EveryLightmapIsDenoisedThenStitchedInItsOwnFile) {
  const ProgramRun run =
      lumo_test::RunLumobake({"--post-process", "--lightmap-dir", lightmap_dir_,
                              "--max-lightmap-size", "96", scene_dir_});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto input = ReadImage<float4>(RawLightmapPath(lightmap_dir_, i));
    ASSERT_TRUE(input);
    input->FlipVertically();
    EXPECT_GT(SeamJump(i, *input), 0.5 * kStep);
    auto result = Result(i);
    ASSERT_TRUE(result);
    for (size_t k = 0; k < 2; ++k) {
      const Box &box = *layouts_[i]->boxes[k];
      double sum = 0.0, sum2 = 0.0;
      int count = 0;
      // Away from the chart's border, where the stitching moves texels.
      for (int y = 3; y < box.height_ - 3; ++y) {
        for (int x = 3; x < box.width_ - 3; ++x) {
          const double v = result->at(box.absolute_x() + x, box.absolute_y() + y).x;
          sum += v;
          sum2 += v * v;
          ++count;
        }
      }
      const double mean = sum / count;
      EXPECT_NEAR(mean, kBase[i] + kStep * k, 0.02) << "box " << k;
      EXPECT_LT(sum2 / count - mean * mean, 0.25 * kNoise * kNoise) << "box " << k;
    }
    // Stitched before denoising, the denoiser opens the seam again by a
    // sixth of the step or more.
    EXPECT_LT(SeamJump(i, *result), 0.07 * kStep);
  }
}

}  // namespace
}  // namespace lumo

// The "--post-process" mode on the example room: the float lightmaps are
// written here from the layout's sizes, the program runs on a copy of the
// scene directory.

#include "lumo/post_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/program.h"
#include "lumo/lightmap_files.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/rgbm.h"
#include "lumo/scene_json.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using vlt::float4;

using lumo_test::ProgramRun;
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
    if (!temp_) temp_ = std::make_unique<lumo_test::TempDir>();
    root_ = temp_->path();
    for (const auto &entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    scene_dir_ = (root_ / "room").string();
    lightmap_dir_ = (root_ / "lightmaps").string();
    fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", scene_dir_,
             fs::copy_options::recursive);
    fs::create_directories(lightmap_dir_);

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

  std::unique_ptr<lumo_test::TempDir> temp_;
  fs::path root_;
  std::string scene_dir_, lightmap_dir_;
  std::unique_ptr<Scene> scene_;
  AtlasLayoutList layouts_;
};

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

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
}

}  // namespace
}  // namespace lumo

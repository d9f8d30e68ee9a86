#include "lumo/post_process.h"

#include <memory>
#include <string>
#include <system_error>

#include "lumo/console.h"
#include "lumo/denoiser.h"
#include "lumo/drivers.h"
#include "lumo/file_io.h"
#include "lumo/lightmap_files.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/pack.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_paths.h"
#include "lumo/seams.h"
#include "util/path.h"
#include "util/task.h"

namespace vlt {

namespace {

[[noreturn]] void Fail(const std::string &message) {
  lumo::FatalError("%s", message.c_str());
}

lumo::ImageFileInfo ReadFloatLightmapInfo(const std::string &path) {
  lumo::ImageFileInfo info;
  if (lumo::ReadImageInfo(path, &info)) return info;
  if (!path_exists(path)) Fail("Missing float lightmap " + path);
  Fail("Failed to read float lightmap " + path + " as a four-channel image");
}

std::unique_ptr<lumo::Image<float4>> ReadFloatLightmap(const std::string &path) {
  auto image = lumo::ReadImage<float4>(path);
  if (image) return image;
  if (!path_exists(path)) Fail("Missing float lightmap " + path);
  Fail("Failed to read float lightmap " + path + " as a four-channel image");
}

}  // namespace

void post_process_lightmap(lumo::Scene &scene, int i, int count, const lumo::AtlasLayout &layout,
                           lumo::Image<float4> *lightmap, const lumo::Image<float4> &variance) {
  const lumo::Options &options = lumo::options;
  if (options.disable_post_process_filters) return;
  if (options.denoise_radius > 0) {
    lumo::LogInfo("Denoising lightmap %d of %d", i + 1, count);
    lumo::StatusStage stage("Denoising lightmap %d of %d", i + 1, count);
    try {
      TaskScheduler::init(options.session_params.threads);
    } catch (const std::system_error &e) {
      // The machine refused a thread (limits, memory): an error, not an abort.
      Fail(std::string("Failed to start the worker threads: ") + e.what());
    }
    lumo::DenoiseLightmap(options.denoise_radius, options.denoise_threshold,
                          options.denoise_factor, options.flood_dark_limit,
                          options.denoise_margin, &layout, &stage, &variance, lightmap);
    TaskScheduler::exit();
    // The denoiser starts the stage only when there is an entry to denoise.
    lumo::LogInfo("Denoising time: %.3f", layout.boxes.empty() ? 0.0 : stage.ElapsedSeconds());
  }
  lumo::SendProgressStatus("Fixing seams in lightmap %d of %d", i + 1, count);
  lumo::FixSeams(scene, i, lightmap);
}

void post_process(lumo::Scene *scene) {
  const lumo::Options &options = lumo::options;
  // Found out now, not after the layout and every filter.
  lumo::CheckLightmapDirectoryWritable(options.lightmap_dir);
  lumo::CheckDirectoryWritable("scene", options.scene_dir);
  lumo::SendProgressStatus("Calculating lightmap UVs with resolution %.2f.",
                           options.uv_project_resolution);
  lumo::AtlasLayoutList layouts;
  const lumo::LightmapUvResult uvs = lumo::ComputeLightmapUvs(options, scene->meshes(), &layouts);
  if (!uvs.ok) {
    Fail(lumo::LightmapResolutionTooLargeMessage(uvs));
  }

  // The lightmaps and the packed buffers replace the previous ones
  // together, or none of them does.
  lumo::StagedFiles files;
  const int count = static_cast<int>(layouts.size());
  for (int i = 0; i < count; ++i) {
    // No workers run between lightmaps.
    lumo::EndIfInterrupted();
    const lumo::AtlasLayout &layout = *layouts[i];
    const int lightmap_width = layout.width;
    const int lightmap_height = layout.height;
    const std::string light_path = lumo::RawLightmapPath(options.lightmap_dir, i);
    const std::string variance_path = lumo::RawLightmapVariancePath(options.lightmap_dir, i);
    {
      // The sizes the headers declare are checked before any pixel is
      // read, so that a small file whose header lies costs nothing.
      const lumo::ImageFileInfo light_file = ReadFloatLightmapInfo(light_path);
      const lumo::ImageFileInfo variance_file = ReadFloatLightmapInfo(variance_path);
      const lumo::ImageFileInfo *lightmap = &light_file, *lightmap_variance = &variance_file;
      LUMO_ASSERT(lightmap->width() == lightmap_width);
      LUMO_ASSERT(lightmap->height() == lightmap_height);
      LUMO_ASSERT(lightmap_variance->width() == lightmap_width);
      LUMO_ASSERT(lightmap_variance->height() == lightmap_height);
    }
    auto lightmap = ReadFloatLightmap(light_path);
    auto lightmap_variance = ReadFloatLightmap(variance_path);
    // The files may have changed since their headers were read.
    LUMO_ASSERT(lightmap->width() == lightmap_width);
    LUMO_ASSERT(lightmap->height() == lightmap_height);
    LUMO_ASSERT(lightmap_variance->width() == lightmap_width);
    LUMO_ASSERT(lightmap_variance->height() == lightmap_height);
    // Lightmap files hold their rows bottom-up.
    lightmap->FlipVertically();
    lightmap_variance->FlipVertically();
    post_process_lightmap(*scene, i, count, layout, lightmap.get(), *lightmap_variance);
    // Codes, stages (bottom-up, sRGB tag, strongest compression) and ends
    // the program with an error when the file cannot be written.
    lumo::WriteRgbmLightmap(i, lightmap.get(), &files);
  }
  layouts.clear();
  lumo::WriteSceneBuffers(options.scene_dir, *scene, &files);
  lumo::StageStaleLightmapRemovals(options.lightmap_dir, count, false, &files);
  if (!files.Commit()) {
    const std::string &path = files.failed_path();
    if (files.failed_removal()) Fail("Failed to remove the stale lightmap " + path);
    const char *buffer = lumo::BufferWriteFailure(lumo::ScenePaths(options.scene_dir), path);
    if (buffer != nullptr) lumo::FatalError("%s", buffer);
    Fail("Failed to write " + path);
  }
}

}  // namespace vlt

#include "lumo/drivers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "lumo/file_io.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/lightmap_files.h"
#include "lumo/options.h"
#include "lumo/pack.h"
#include "lumo/post_process.h"
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_paths.h"
#include "lumo/veltra_scene.h"
#include "render/bake.h"
#include "render/camera.h"
#include "render/film.h"
#include "render/image.h"
#include "render/integrator.h"
#include "render/scene.h"
#include "render/session.h"
#include "util/progress.h"
#include "util/system.h"

namespace lumo {
namespace {

// Full lighting, and every component but the colour-only one.
const int kShaderEvalCombined = 11;
// The share of probe directions that see back faces near a texel.
const int kShaderEvalBackFaces = 18;
const int kBakePassFilter = 0x1FB;

std::string FormatArgs(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size_t(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(size_t(std::max(n, 0)));
  return text;
}

// The session's error, or its cancel message when it stopped without one;
// empty while it runs.
std::string SessionFailure(vlt::Session *session) {
  if (session->progress.get_error()) {
    return session->progress.get_error_message();
  }
  if (session->progress.get_cancel()) {
    return session->progress.get_cancel_message();
  }
  return "";
}

// Ends the run on a renderer error. The session goes first, so that no
// worker outlives the report.
void FailOnSessionError(std::unique_ptr<vlt::Session> *session) {
  std::string failure = SessionFailure(session->get());
  if (failure.empty()) {
    return;
  }
  (*session)->progress.set_update_callback(nullptr);
  // A failed render must not leave its image behind as if it had worked.
  (*session)->params.output_path.clear();
  session->reset();
  FatalErrorWithStatus("%s", failure.c_str());
}

// The renderer samples an image it could not load as its fallback colour:
// say so once per file, with the reason, since the result will not show
// the texture. A background map it could not load is the wrong sky: fatal.
// Returns the fatal error's text, for the caller to end the session first.
std::string ReportImageFailures(vlt::Scene *scene) {
  static std::set<std::string> reported;
  for (const auto &failure : scene->image_manager->take_load_failures()) {
    const std::string &path = failure.first;
    const std::string why = failure.second.empty() ? "unreadable" : failure.second;
    if (!options.bg_map.empty() && path == options.bg_map) {
      return "Failed to load the background map " + path + ": " + why;
    }
    if (!reported.insert(path).second) continue;
    LogInfo("Cannot read texture %s: %s; using the fallback colour", path.c_str(), why.c_str());
  }
  return "";
}

void FailOnImageFailures(std::unique_ptr<vlt::Session> *session) {
  const std::string failure = ReportImageFailures((*session)->scene);
  if (failure.empty()) return;
  (*session)->progress.set_update_callback(nullptr);
  (*session)->params.output_path.clear();
  session->reset();
  FatalError("%s", failure.c_str());
}

}  // namespace

void FatalErrorWithStatus(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatArgs(format, args);
  va_end(args);
  // FatalError sends the record itself.
  FatalError("%s", message.c_str());
}

void ReportLightmapResolutionTooLarge(const LightmapUvResult &result) {
  FatalError("%s", LightmapResolutionTooLargeMessage(result).c_str());
}

void CheckLightmapDirectoryWritable(const std::string &directory) {
  CheckDirectoryWritable("lightmap", directory);
}

void CheckDirectoryWritable(const char *kind, const std::string &directory) {
  // A probe file says more than the permission bits (which root ignores).
  std::string probe = directory + "/.lumobake-probe-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0) {
    FatalError("Cannot write to the %s directory %s: %s", kind, directory.c_str(),
               std::strerror(errno));
  }
  close(fd);
  unlink(probe.c_str());
}

vlt::Scene *CreateVeltraScene() {
  vlt::Scene *scene = new vlt::Scene(options.scene_params, options.session_params.device);
  scene->reset();
  SetIntegratorParams(scene->integrator, scene->film);
  vlt::Camera *camera = scene->camera;
  if (options.width != 0 && options.height != 0) {
    camera->width = options.width;
    camera->height = options.height;
  } else {
    options.width = camera->width;
    options.height = camera->height;
  }
  camera->compute_auto_viewplane();
  return scene;
}

void SetIntegratorParams(vlt::Integrator *integrator, vlt::Film *film) {
  integrator->max_diffuse_bounce = options.max_diffuse_bounces;
  integrator->max_glossy_bounce = 4;
  integrator->max_transmission_bounce = 12;
  integrator->max_volume_bounce = 0;
  integrator->transparent_min_bounce = 8;
  integrator->transparent_max_bounce = 8;
  integrator->max_bounce =
      std::max({integrator->max_diffuse_bounce, integrator->max_glossy_bounce,
                integrator->max_transmission_bounce, integrator->max_volume_bounce,
                integrator->transparent_max_bounce});
  integrator->min_bounce = std::min(3, integrator->max_bounce);
  integrator->transparent_shadows = true;
  integrator->caustics_reflective = true;
  integrator->caustics_refractive = true;
  integrator->sample_clamp_direct = options.clamp_direct_samples;
  integrator->sample_clamp_indirect = options.clamp_indirect_samples;
  film->use_sample_clamp =
      options.clamp_direct_samples != 0.0f || options.clamp_indirect_samples != 0.0f;
}

vlt::BufferParams &GetBufferParams() {
  static vlt::BufferParams params;
  params.width = options.width;
  params.full_width = options.width;
  params.height = options.height;
  params.full_height = options.height;
  return params;
}

int RenderTileSide(int side, int width, int height, int workers) {
  // A progressive pass is one sample: its tiles are all the work the
  // workers share, so a pass needs a few tiles per worker or most of them
  // wait for the one that drew the big tile. The side halves until it has
  // them, but not below 16 pixels, where taking a tile costs more than it
  // saves. The pixels do not depend on the tiles.
  const long wanted = 4L * std::max(workers, 1);
  auto tiles = [&](int s) { return long((width + s - 1) / s) * long((height + s - 1) / s); };
  while (side > 16 && tiles(side) < wanted) side = std::max(16, side / 2);
  return side;
}

BakeProgressTracker::BakeProgressTracker(vlt::Progress *progress, vlt::BakeManager *bake_manager,
                                         int num_lightmaps)
    : progress_(progress),
      bake_manager_(bake_manager),
      num_lightmaps_(num_lightmaps),
      stage_("Baking lightmaps") {}

void BakeProgressTracker::StartLightmap(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_.SetName("Baking lightmap %d of %d", index + 1, num_lightmaps_);
  stage_.Start();
  reported_ = 0;
  baking_ = true;
}

void BakeProgressTracker::FinishLightmap() {
  std::lock_guard<std::mutex> lock(mutex_);
  baking_ = false;
}

BakeCounts BakeProgressCounts(const vlt::BakeManager &bake_manager) {
  // Texels in units of real work: each finished sample of a part counts
  // its valid texels over the samples, so a parent's estimate from done /
  // elapsed holds however the atlas's empty parts fall.
  const int64_t samples = std::max(bake_manager.num_samples, 1);
  BakeCounts counts;
  counts.total = int(bake_manager.total_work / samples);
  counts.done = int(std::min<int64_t>(bake_manager.work_done.load() / samples, counts.total));
  return counts;
}

void BakeProgressTracker::Update() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!baking_) return;
  const BakeCounts counts = BakeProgressCounts(*bake_manager_);
  const int total = counts.total, done = counts.done;
  if (done == 0 || done <= reported_) {
    return;
  }
  if (done == total) {
    reported_ = done;
    stage_.Update(true, total, done, 0);
  } else if (done / 500 != reported_ / 500) {
    // Work arrives in parts, so done steps over the multiples of 500
    // rather than landing on them.
    if (stage_.Update(false, total, done, 0)) reported_ = done;
  }
}

RgbPixel CombinedToColor(const vlt::float4 &c) {
  // No sample reached the pixel: black rather than 0 / 0.
  if (c.w == 0.0f) {
    return RgbPixel{0.0f, 0.0f, 0.0f};
  }
  const float scale = 1.0f / c.w;
  return RgbPixel{c.x * scale, c.y * scale, c.z * scale};
}

void GetRenderedData(vlt::RenderBuffers *buffers, Image<RgbPixel> *image) {
  LUMO_ASSERT(image->width() * image->height() == buffers->params.width * buffers->params.height);
  LUMO_ASSERT(buffers->copy_from_device());
  const float *pixels = buffers->buffer.host();
  const size_t stride = size_t(buffers->params.get_passes_size());
  for (size_t i = 0; i < image->size(); i++) {
    const float *p = pixels + i * stride;
    (*image)[i] = CombinedToColor(vlt::make_float4(p[0], p[1], p[2], p[3]));
  }
}

bool WriteRenderedImage(const std::string &path, vlt::RenderBuffers *buffers) {
  LUMO_ASSERT(buffers->copy_from_device());
  Image<RgbPixel> image(buffers->params.width, buffers->params.height);
  GetRenderedData(buffers, &image);
  return WriteImage(image, true, false, true, path);
}

RenderProgressTracker::RenderProgressTracker(vlt::TileManager *tile_manager,
                                             vlt::RenderBuffers *buffers, int width, int height)
    : tile_manager_(tile_manager),
      buffers_(buffers),
      header_{float(width), float(height)},
      image_(width, height),
      stage_(1.0, "Rendering"),
      snapshot_(image_.size(), vlt::make_float4(0.0f, 0.0f, 0.0f, 0.0f)) {}

void RenderProgressTracker::OnSample() {
  const int sample = tile_manager_->state.sample + 1;
  if (sample > 0 && sample != last_sample_) {
    last_sample_ = sample;
    Update(false);
  }
}

void RenderProgressTracker::AddTile(const vlt::RenderTile &tile) {
  if (tile.buffers == nullptr || tile.buffers != buffers_) {
    return;
  }
  const int width = int(header_[0]), height = int(header_[1]);
  const float *pixels = tile.buffers->buffer.host();
  const int pass_size = tile.buffers->params.get_passes_size();
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  for (int y = std::max(tile.y, 0); y < std::min(tile.y + tile.h, height); y++) {
    for (int x = std::max(tile.x, 0); x < std::min(tile.x + tile.w, width); x++) {
      const float *p = pixels + size_t(tile.offset + x + y * tile.stride) * size_t(pass_size);
      snapshot_[size_t(y) * size_t(width) + size_t(x)] = vlt::make_float4(p[0], p[1], p[2], p[3]);
    }
  }
}

void RenderProgressTracker::TakeFinalPixels() {
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  GetRenderedData(buffers_, &image_);
  // Later records send the image as it is now.
  snapshot_.clear();
}

void RenderProgressTracker::Update(bool force) {
  const int64_t result_size = int64_t(image_.size()) * 12 + 8;
  if (!stage_.Update(force, tile_manager_->num_samples, tile_manager_->state.sample + 1,
                     result_size)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    if (!snapshot_.empty()) {
      for (size_t i = 0; i < image_.size(); i++) {
        image_[i] = CombinedToColor(snapshot_[i]);
      }
    }
  }
  SendStatusData(4, 2, header_);
  SendStatusData(4, image_.size() * 3, image_.pixels());
}

}  // namespace lumo

namespace vlt {

void bake(lumo::Scene *app_scene) {
  using lumo::options;
  // A bake without samples would write black lightmaps as a success.
  if (options.session_params.samples <= 0) {
    lumo::FatalErrorWithStatus("A bake needs at least one sample, not %d",
                               options.session_params.samples);
  }
  // Found out now, not after an hour of baking.
  lumo::CheckLightmapDirectoryWritable(options.lightmap_dir);
  lumo::CheckDirectoryWritable("scene", options.scene_dir);

  Scene *scene = lumo::CreateVeltraScene();
  lumo::SendProgressStatus("Calculating lightmap UVs with resolution %.2f.",
                           options.uv_project_resolution);
  lumo::AtlasLayoutList layouts;
  const lumo::LightmapUvResult uvs =
      lumo::ComputeLightmapUvs(options, app_scene->meshes(), &layouts);
  if (!uvs.ok) {
    delete scene;
    lumo::ReportLightmapResolutionTooLarge(uvs);
  }
  const int num_lightmaps = int(layouts.size());
  lumo::ConvertSceneForBake(app_scene, num_lightmaps, scene);

  std::unique_ptr<Session> session(new Session(options.session_params));
  session->scene = scene;
  lumo::BakeProgressTracker tracker(&session->progress, scene->bake_manager, num_lightmaps);
  session->progress.set_update_callback([&tracker] { tracker.Update(); });

  session->load_kernels();
  lumo::FailOnSessionError(&session);
  Pass::add(PASS_LIGHT, scene->film->passes);
  scene->film->tag_update(scene);
  scene->integrator->tag_update(scene);
  scene->bake_manager->set_shader_limit(size_t(session->params.tile_size.x),
                                        size_t(session->params.tile_size.y));
  scene->bake_manager->set_baking(true);
  const int samples = options.session_params.samples;
  auto update = [&] {
    session->tile_manager.set_samples(samples);
    session->reset(lumo::GetBufferParams(), samples);
    session->update_scene();
    lumo::FailOnSessionError(&session);
    lumo::FailOnImageFailures(&session);
  };
  update();

  // Lightmaps and buffers replace the previous set together, after the
  // last lightmap: a failed bake leaves that set whole.
  lumo::StagedFiles files;
  // The bake manager keeps the last bake data and deletes it itself.
  BakeData *previous = nullptr;
  for (int i = 0; i < num_lightmaps; i++) {
    const lumo::AtlasLayout &layout = *layouts[size_t(i)];
    const int w = layout.width, h = layout.height;
    delete previous;
    BakeData *bake_data = lumo::CreateLightmapBakeData(scene, i, w, h, 1);
    previous = bake_data;
    update();
    {
      // Texels whose centre lies inside or behind geometry take a point
      // on the side a viewer sees.
      auto run_probe = [&](BakeData *probe, float4 *share) {
        const bool probed = scene->bake_manager->bake(
            session->device, &scene->dscene, scene, session->progress,
            lumo::kShaderEvalBackFaces, 0, probe, share, nullptr);
        lumo::FailOnSessionError(&session);
        scene->bake_manager->set_baking(true);
        return probed;
      };
      lumo::OpenSideCounts counts;
      if (!lumo::MoveTexelsToOpenSide(scene, i, w, h, 1, run_probe, bake_data, &counts)) {
        session.reset();
        lumo::FatalErrorWithStatus("Baking lightmap %d of %d stopped", i + 1, num_lightmaps);
      }
      if (counts.faulty > 0) {
        lumo::LogDebug("%d texels inside or behind geometry, %d of them moved to their open side",
                       counts.faulty, counts.moved);
      }
    }
    lumo::Image<float4> lightmap(w, h);
    lumo::Image<float4> variance(w, h);
    lumo::LogInfo("Baking lightmap %d of %d", i + 1, num_lightmaps);
    tracker.StartLightmap(i);
    const bool baked = scene->bake_manager->bake(
        session->device, &scene->dscene, scene, session->progress, lumo::kShaderEvalCombined,
        lumo::kBakePassFilter, bake_data, lightmap.pixels(), variance.pixels());
    tracker.FinishLightmap();
    lumo::FailOnSessionError(&session);
    if (!baked) {
      session.reset();
      lumo::FatalErrorWithStatus("Baking lightmap %d of %d stopped", i + 1, num_lightmaps);
    }
    {
      std::lock_guard<std::mutex> lock(tracker.mutex());
      lumo::LogInfo("Baking time: %.3fs", tracker.stage().ElapsedSeconds());
    }
    if (w > 0 && h > 0) {
      lightmap.at(0, 0) = make_float4(1.0f, 1.0f, 1.0f, 1.0f);
    }
    if (options.dump_raw_lightmap) {
      const std::string paths[2] = {lumo::RawLightmapPath(options.lightmap_dir, i),
                                    lumo::RawLightmapVariancePath(options.lightmap_dir, i)};
      const lumo::Image<float4> *images[2] = {&lightmap, &variance};
      for (int k = 0; k < 2; k++) {
        if (!lumo::StageImage(*images[k], true, false, false, paths[k], &files)) {
          session.reset();
          lumo::FatalErrorWithStatus("Failed to write %s", paths[k].c_str());
        }
      }
    }
    post_process_lightmap(*app_scene, i, num_lightmaps, layout, &lightmap, variance);
    // Codes, stages and ends the program when the file cannot be written.
    lumo::WriteRgbmLightmap(i, &lightmap, &files);
  }
  layouts.clear();
  session.reset();
  lumo::WriteSceneBuffers(options.scene_dir, *app_scene, &files);
  lumo::StageStaleLightmapRemovals(options.lightmap_dir, num_lightmaps, &files);
  if (!files.Commit()) {
    const std::string &path = files.failed_path();
    const char *buffer = lumo::BufferWriteFailure(lumo::ScenePaths(options.scene_dir), path);
    if (buffer != nullptr) lumo::FatalErrorWithStatus("%s", buffer);
    lumo::FatalErrorWithStatus("Failed to write %s", path.c_str());
  }
}

void render(lumo::Scene *app_scene) {
  using lumo::options;
  Scene *scene = lumo::CreateVeltraScene();
  lumo::ConvertSceneForRender(app_scene, scene);
  SessionParams params = options.session_params;
  const int workers = params.threads > 0 ? params.threads : system_cpu_thread_count();
  const int side = lumo::RenderTileSide(params.tile_size.x, options.width, options.height, workers);
  params.tile_size = make_int2(side, side);
  std::unique_ptr<Session> session(new Session(params));
  session->reset(lumo::GetBufferParams(), options.session_params.samples);
  session->scene = scene;
  // No device: nothing can run.
  lumo::FailOnSessionError(&session);
  // Without buffers (no image asked for) the tracker never sends: status
  // messages need an image path.
  lumo::RenderProgressTracker tracker(&session->tile_manager, session->buffers, options.width,
                                      options.height);
  session->progress.set_update_callback([&tracker] { tracker.OnSample(); });
  session->write_render_tile_cb = [&tracker](RenderTile &tile) { tracker.AddTile(tile); };
  lumo::LogInfo("Rendering");
  tracker.stage().Start();
  session->start();
  session->wait();
  session->progress.set_update_callback(nullptr);
  session->write_render_tile_cb = nullptr;
  lumo::FailOnSessionError(&session);
  lumo::FailOnImageFailures(&session);
  if (session->buffers != nullptr && lumo::StatusMessagesEnabled()) {
    tracker.TakeFinalPixels();
  }
  tracker.Update(true);
  const double seconds = tracker.stage().ElapsedSeconds();
  lumo::LogInfo("Rendering time: %.3f", seconds);
  if (!options.image_path.empty()) {
    lumo::LogInfo("Saving rendered image to %s", options.image_path.c_str());
    if (!lumo::WriteRenderedImage(options.image_path, session->buffers)) {
      // No display image either: the run failed.
      session->params.output_path.clear();
      session.reset();
      lumo::FatalErrorWithStatus("Failed to write %s", options.image_path.c_str());
    }
  }
  const std::string display_copy = session->params.output_path;
  if (!session->write_output()) {
    session.reset();
    lumo::FatalErrorWithStatus("Failed to write %s", display_copy.c_str());
  }
  session.reset();
}

}  // namespace vlt

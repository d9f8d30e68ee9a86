/*
 * Drives one render or bake on a device: it loads kernels, brings the scene up to date, queues
 * path tracing passes and hands finished tiles to callbacks or to whole-frame buffers. reset
 * leaves a request in delayed_reset, start launches run on its own thread, and run_cpu applies
 * that request before its first pass, so a render needs a scene and a reset before start. During a
 * pass the device calls back through acquire_tile, update_tile_sample and release_tile, which
 * share the tile manager under tile_mutex. Failures are gathered in progress, which the loop polls
 * to know when to stop.
 */
#include "render/session.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>
#include <sstream>
#include <string>

#include "device/device_task.h"
#include "render/bake.h"
#include "render/camera.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "util/logging.h"
#include "util/string.h"
#include "util/task.h"
#include "util/time.h"

namespace vlt {

// Fills the tile manager from the same parameters the session keeps. Its last argument is the
// device count, held to at least 1 because multi_devices may be empty.
Session::Session(const SessionParams &params_)
    : params(params_),
      tile_manager(params_.progressive, params_.samples, params_.tile_size,
                   params_.start_resolution, !params_.background || params_.progressive_refine,
                   params_.background, params_.tile_order,
                   std::max(1, int(params_.device.multi_devices.size()))) {
  device_use_gl = params.device.type != DEVICE_CPU && !params.background;
  TaskScheduler::init(params.threads);
  device = Device::create(params.device, stats, params.background);
  if (device == nullptr) {
    // The session cannot do anything without a device: every operation
    // checks for it, and the error cancels whatever the caller runs.
    progress.set_error("Failed to create device \"" + params.device.id + "\" (" +
                       Device::string_from_type(params.device.type) + ")");
  }
  else if (!params.background || !params.output_path.empty()) {
    // Buffers and display are created together, so code that finds buffers set may use display
    // too. A background session without an output path gets neither, and acquire_tile then gives
    // tiles buffers of their own.
    buffers = new RenderBuffers(device);
    display = new DisplayBuffer(device, params.display_buffer_linear);
  }
}

// Touches display without display_mutex, so the session thread must have ended. A cancelled render
// still gets its image written, since progress is not consulted here.
bool Session::write_output() {
  if (params.output_path.empty() || device == nullptr || buffers == nullptr) {
    return true;
  }
  // Copied because the clear below empties the parameter before the path is used.
  const std::string path = params.output_path;
  // Written once, by whichever comes first: the caller or the destructor.
  params.output_path.clear();
  // The image is converted afresh into a display with the linear flag off, whatever
  // display_buffer_linear chose for the old one.
  delete display;
  display = new DisplayBuffer(device, false);
  display->reset(device, buffers->params);
  tonemap(tile_manager.state.sample);
  progress.set_status("Writing Image", path);
  return display->write(device, path);
}

Session::~Session() {
  if (session_thread != nullptr) {
    // Cancelled before the loop is woken, so that a paused run_cpu finds the cancel as soon as it
    // leaves its wait.
    progress.set_cancel("Exiting");
    gpu_need_tonemap = false;
    gpu_need_tonemap_cond.notify_all();
    {
      // With pause still true, a woken loop would go straight back to waiting and the join below
      // would not return.
      std::lock_guard<std::mutex> lock(pause_mutex);
      pause = false;
    }
    pause_cond.notify_all();
    wait();
  }

  // Has to run after the join and before the deletes, because it converts from buffers on the live
  // device.
  write_output();

  for (RenderBuffers *tile_buffer : tile_buffers) {
    delete tile_buffer;
  }
  tile_buffers.clear();
  delete buffers;
  delete display;
  delete scene;
  // Freed after the buffers and the display, which were created on it.
  delete device;

  TaskScheduler::exit();
}

// The scene must be assigned first, since run locks its mutex. An earlier thread must have been
// waited for, or its pointer would be overwritten here.
void Session::start() {
  session_thread = new Thread([this] { run(); });
}

void Session::wait() {
  if (session_thread == nullptr) {
    return;
  }
  session_thread->join();
  delete session_thread;
  // Nulled so that a second wait, or the destructor after a wait, finds nothing to join.
  session_thread = nullptr;
}

// Holds the scene lock for the whole load, so a concurrent update_scene waits for it.
// kernels_loaded is set on success alone, so a later call tries again after a failure.
void Session::load_kernels() {
  if (device == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(scene->mutex);
  if (kernels_loaded) {
    return;
  }
  progress.set_status("Loading render kernels (may take a few minutes the first time)");

  DeviceRequestedFeatures features = get_requested_device_features();
  VLOG(2) << "Requested features:\n" << features;

  if (device->load_kernels(features)) {
    kernels_loaded = true;
    return;
  }
  std::string message = device->error_message();
  if (message.empty()) {
    message = "Failed loading render kernel, see console for errors";
  }
  progress.set_error(message);
  progress.set_status("Error", message);
  progress.set_update();
}

// Brings camera, integrator and device data in line with the tile manager's current state. A
// render calls it once per pass with tiles, after next() has moved that state on.
void Session::update_scene() {
  if (device == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(scene->mutex);

  Camera *cam = scene->camera;
  const int width = tile_manager.state.buffer.full_width;
  const int height = tile_manager.state.buffer.full_height;
  // The camera is tagged just when the size differs, so passes of equal size do not mark it as
  // changed.
  if (width != cam->width || height != cam->height) {
    cam->width = width;
    cam->height = height;
    cam->resolution = tile_manager.state.resolution_divider;
    cam->tag_update();
  }

  Integrator *integrator = scene->integrator;
  // In these two cases the integrator's sample count has to follow the tile manager's, which
  // set_samples can change during a render.
  if (integrator->sampling_pattern == 1 || scene->bake_manager->get_baking()) {
    const int aa_samples = tile_manager.num_samples;
    if (aa_samples != integrator->aa_samples) {
      integrator->aa_samples = aa_samples;
      integrator->tag_update(scene);
    }
  }

  if (scene->need_update()) {
    progress.set_status("Updating Scene");
    try {
      scene->device_update(device, progress);
      // A bake looks only at the progress between its steps.
      if (device->have_error()) {
        progress.set_error(device->error_message());
      }
    }
    catch (const std::bad_alloc &) {
      // Caught here as well as in run, because a bake calls this method on the caller's thread,
      // outside run's handlers.
      std::fprintf(stderr, "Error: run out of memory!\n");
      std::fflush(stderr);
      progress.set_error("Out of memory");
    }
  }
}

// Drops the scene's device data and the per-tile buffers but keeps the scene, the whole-frame
// buffers and the device itself. It takes no lock, so no pass may be running.
void Session::device_free() {
  if (scene != nullptr) {
    scene->device_free();
  }
  for (RenderBuffers *tile_buffer : tile_buffers) {
    delete tile_buffer;
  }
  tile_buffers.clear();
}

// Describes what the kernels must support, from the scene as it stands now. load_kernels calls it
// with the scene lock held.
DeviceRequestedFeatures Session::get_requested_device_features() {
  DeviceRequestedFeatures features;
  features.experimental = params.experimental;
  features.max_closure = get_max_closure_count();
  scene->shader_manager->collect_requested_features(scene, &features);
  if (!params.background) {
    // An interactive session asks for fixed values instead of those counted from the current
    // shaders, because the kernels load once while shaders may change later. This must follow
    // collect_requested_features, which sets the two node fields itself.
    features.max_closure = 64;
    features.max_nodes_group = 3;
    features.nodes_features = 15;
  }
  features.use_hair = false;
  features.use_object_motion = false;
  features.use_camera_motion = scene->camera->use_motion;
  for (Object *object : scene->objects) {
    Mesh *mesh = object->mesh;
    if (mesh->num_curves() > 0) {
      features.use_hair = true;
    }
    features.use_object_motion |= object->use_motion || mesh->use_motion_blur;
    // Mesh motion blur switches on camera motion as well as object motion, even if the camera
    // itself does not move.
    features.use_camera_motion |= mesh->use_motion_blur;
  }
  features.use_baking = scene->bake_manager->get_baking();
  // path_trace sets integrator_branched with the same test. The two must stay alike, so that the
  // task matches the kernels that were loaded.
  features.use_integrator_branched = scene->integrator->method == 0;
  features.use_patch_evaluation = false;
  return features;
}

// Returns a high-water mark, not the current count: if the scene once needed 12 closures and now
// needs 5, the result is still 12. It starts at 1, which is also the answer for a scene without
// closures.
int Session::get_max_closure_count() {
  int max_closures = 0;
  for (Shader *shader : scene->shaders) {
    if (shader->graph != nullptr) {
      max_closures = std::max(max_closures, shader->graph->count_closures());
    }
  }
  max_closure_global = std::max(max_closure_global, max_closures);
  return max_closure_global;
}

// Body of the session thread: kernels first, then the render loop unless something has already
// cancelled or failed. A cancel or error during loading therefore skips run_cpu altogether.
void Session::run() {
  // Nothing may leave the session thread: an escaping exception would end
  // the process. Failures become progress errors like any other.
  try {
    load_kernels();
    progress.set_status("Waiting for render to start");
    if (!progress.get_cancel()) {
      progress.reset_sample();
      // The interactive GPU loop never runs here: this program always
      // renders in the background, so the CPU loop serves every device.
      run_cpu();
    }
  }
  catch (const std::bad_alloc &) {
    progress.set_error("Out of memory");
  }
  catch (const std::exception &e) {
    progress.set_error(e.what());
  }
  catch (...) {
    progress.set_error("Unknown error in the render session");
  }
  // A failure may have left parts of a pass queued or running.
  if (device != nullptr && progress.get_error()) {
    // Needed for exceptions above all: they leave run_cpu without passing its task_wait.
    device->task_cancel();
  }

  if (progress.get_cancel()) {
    progress.set_status("Cancel", progress.get_cancel_message());
  }
  else {
    progress.set_update();
  }
}

// One round asks for a pass, handles reset and pause, updates the scene, queues the pass, waits
// for it and then publishes the result. A background render ends when the tile manager runs out of
// passes; an interactive one then waits for new work until it is cancelled.
void Session::run_cpu() {
  bool tiles_written = false;
  last_update_time = time_seconds();

  {
    std::lock_guard<std::mutex> reset_lock(delayed_reset.mutex);
    std::lock_guard<std::mutex> buffers_lock(buffers_mutex);
    std::lock_guard<std::mutex> display_lock(display_mutex);
    // Applies the request that reset stored before the thread started. It is done whatever
    // do_reset says, since the tile manager must be set up before next() is asked for a pass.
    reset_(delayed_reset.params, delayed_reset.samples);
    delayed_reset.do_reset = false;
  }

  while (!progress.get_cancel()) {
    const bool no_tiles = !tile_manager.next();
    bool need_tonemap = false;

    if (params.background) {
      if (no_tiles) {
        progress.set_status("Finished");
        break;
      }
    }
    else {
      std::unique_lock<std::mutex> pause_lock(pause_mutex);
      // A reset that arrives during a pause stays pending until the pause ends.
      if (!pause && delayed_reset.do_reset) {
        std::lock_guard<std::mutex> reset_lock(delayed_reset.mutex);
        std::lock_guard<std::mutex> buffers_lock(buffers_mutex);
        std::lock_guard<std::mutex> display_lock(display_mutex);
        reset_(delayed_reset.params, delayed_reset.samples);
        delayed_reset.do_reset = false;
      }
      else if (pause || no_tiles) {
        update_status_time(pause, no_tiles);
        do {
          const double pause_start = time_seconds();
          pause_cond.wait(pause_lock);
          // Paused time is pushed into the start times so that it does not count as rendering.
          // With a start at 100 and a pause of 20 seconds, progress gets 120, so at 150 the time
          // since the start is 30 and not 50.
          paused_time += time_seconds() - pause_start;
          progress.set_start_time(start_time + paused_time);
          progress.set_render_start_time(start_time + paused_time);
          update_status_time(pause, no_tiles);
          // With no tiles left and no pause, one wake is enough to leave, and the next round asks
          // the tile manager again.
          progress.set_update();
        } while (pause);
      }
      if (progress.get_cancel()) {
        break;
      }
    }

    // no_tiles dates from the top of the round. If it was true, a reset applied above does not
    // render yet; the next call to next() picks up the new work.
    if (!no_tiles) {
      std::lock_guard<std::mutex> buffers_lock(buffers_mutex);
      update_scene();
      if (!device->error_message().empty()) {
        progress.set_error(device->error_message());
      }
      if (progress.get_cancel()) {
        // Leaving here queues nothing, and the previous pass was already waited for, so no worker
        // is running.
        break;
      }
      {
        // The workers count rendered tiles under the tile lock.
        std::lock_guard<std::mutex> tile_lock(tile_mutex);
        update_status_time();
      }
      // Queues the pass and may return before it is done. The tile lock must be free by now,
      // because the workers take it in acquire_tile.
      path_trace();
      {
        std::lock_guard<std::mutex> tile_lock(tile_mutex);
        update_status_time();
      }
      // A background render skips the conversion between passes; write_output does it once at the
      // end.
      need_tonemap = !params.background;
      if (!device->error_message().empty()) {
        progress.set_error(device->error_message());
      }
    }

    // Nothing below may run earlier: reset_ can reallocate the buffers the workers write to, and
    // tonemap reads them.
    device->task_wait();

    {
      std::lock_guard<std::mutex> reset_lock(delayed_reset.mutex);
      std::lock_guard<std::mutex> buffers_lock(buffers_mutex);
      std::lock_guard<std::mutex> display_lock(display_mutex);
      // A pending reset replaces the conversion, so a pass cut short by reset is not shown.
      if (delayed_reset.do_reset) {
        delayed_reset.do_reset = false;
        reset_(delayed_reset.params, delayed_reset.samples);
      }
      else if (need_tonemap) {
        tonemap(tile_manager.state.sample);
      }
      if (!device->error_message().empty()) {
        progress.set_error(device->error_message());
      }
      tiles_written = update_progressive_refine(progress.get_cancel());
    }

    progress.set_update();
  }

  // Forces the final write when the last round did not do it, for example when a cancel broke out
  // before the pass was queued.
  if (!tiles_written) {
    update_progressive_refine(true);
  }
}

// Wraps the session's tile methods as callbacks of a device task. They capture this, so the
// session must outlive the task; run_cpu sees to that with its task_wait.
void Session::path_trace() {
  DeviceTask task(DeviceTask::PATH_TRACE);
  task.acquire_tile = [this](Device *tile_device, RenderTile &tile) {
    return acquire_tile(tile_device, tile);
  };
  task.release_tile = [this](RenderTile &tile) { release_tile(tile); };
  task.update_tile_sample = [this](RenderTile &tile) { update_tile_sample(tile); };
  task.update_progress_sample = [this] { update_progress_sample(); };
  task.get_cancel = [this] { return progress.get_cancel(); };
  // acquire_tile goes on handing out tiles after a cancel under the same setting, so a started
  // pass covers the whole frame.
  task.need_finish_queue = params.progressive_refine;
  task.integrator_branched = scene->integrator->method == 0;
  task.requested_tile_size[0] = params.tile_size.x;
  task.requested_tile_size[1] = params.tile_size.y;
  device->task_add(task);
}

// Converts the accumulated buffer into display pixels and waits, so the display is filled on
// return. Callers need buffers and display to exist; an empty region queues nothing and leaves the
// draw size alone.
void Session::tonemap(int sample) {
  const BufferParams &state_buffer = tile_manager.state.buffer;
  DeviceTask task(DeviceTask::FILM_CONVERT);
  task.x = state_buffer.full_x;
  task.y = state_buffer.full_y;
  task.w = state_buffer.width;
  task.h = state_buffer.height;
  task.rgba_byte = display->rgba_byte.device_pointer;
  task.rgba_half = display->rgba_half.device_pointer;
  task.buffer = buffers->buffer.device_pointer;
  task.sample = sample;
  state_buffer.get_offset_stride(task.offset, task.stride);

  if (task.w > 0 && task.h > 0) {
    device->task_add(task);
    device->task_wait();
    display->draw_set(task.w, task.h);
  }
  // From here on draw and ready_to_reset treat the display as showing the state after the last
  // reset.
  display_outdated = false;
}

// Applies a reset at once. The caller holds the delayed reset, buffers and display locks, and no
// tile may be rendering. Buffers keep their allocation if the new parameters match the old ones.
void Session::reset_(const BufferParams &buffer_params, int samples) {
  if (buffers != nullptr && buffer_params.modified(buffers->params)) {
    gpu_draw_ready = false;
    buffers->reset(device, buffer_params);
    display->reset(device, buffer_params);
  }
  tile_manager.reset(buffer_params, samples);

  start_time = time_seconds();
  // Zero means not measured yet: update_status_time stores the time of its first call at full
  // resolution.
  preview_time = 0.0;
  paused_time = 0.0;
  if (!params.background) {
    progress.set_start_time(start_time);
  }
  progress.set_render_start_time(start_time);
}

// Records the request and cancels the running pass; the loop does the work in reset_. A second
// call before that overwrites the first, so the latest parameters win.
void Session::reset(const BufferParams &buffer_params, int samples) {
  if (device == nullptr) {
    return;
  }
  {
    // The loop tests do_reset holding just the pause lock, so the flag is written under that lock
    // as well as its own.
    std::lock_guard<std::mutex> pause_lock(pause_mutex);
    std::lock_guard<std::mutex> reset_lock(delayed_reset.mutex);
    display_outdated = true;
    reset_time = time_seconds();
    delayed_reset.params = buffer_params;
    delayed_reset.samples = samples;
    delayed_reset.do_reset = true;
    device->task_cancel();
    pause_cond.notify_all();
  }
  if (params.progressive_refine) {
    std::lock_guard<std::mutex> buffers_lock(buffers_mutex);
    for (RenderBuffers *tile_buffer : tile_buffers) {
      delete tile_buffer;
    }
    tile_buffers.clear();
  }
}

// Changes the sample target without a reset, so the buffers are left as they are. The notify wakes
// an interactive loop that is waiting for more samples.
void Session::set_samples(int samples) {
  if (samples == params.samples) {
    return;
  }
  params.samples = samples;
  tile_manager.set_samples(samples);
  {
    std::lock_guard<std::mutex> pause_lock(pause_mutex);
  }
  pause_cond.notify_all();
}

// Takes effect between passes, where the loop checks the flag; a pass already queued is completed
// first.
void Session::set_pause(bool pause_) {
  bool notify = false;
  {
    std::lock_guard<std::mutex> pause_lock(pause_mutex);
    if (pause != pause_) {
      pause = pause_;
      notify = true;
    }
  }
  if (notify) {
    pause_cond.notify_all();
  }
}

// Tells the caller whether enough time has passed since the last reset to ask for another. Until
// the first conversion after that reset, the limit is cancel_timeout; from then on it is
// reset_timeout.
bool Session::ready_to_reset() {
  const double dt = time_seconds() - reset_time;
  return display_outdated ? dt > params.cancel_timeout : dt > params.reset_timeout;
}

// Returns false when there is nothing suitable to draw, including a display whose size no longer
// matches.
bool Session::draw(const BufferParams &buffer_params, const DisplayDrawCallbacks &draw_params) {
  std::lock_guard<std::mutex> display_lock(display_mutex);
  if (display == nullptr || !display->draw_ready()) {
    return false;
  }
  if (display->params.modified(buffer_params)) {
    return false;
  }
  display->draw(device, draw_params);
  // The old picture has been drawn by now; false tells the caller that it has been out of date for
  // longer than text_timeout.
  if (display_outdated && time_seconds() - reset_time > params.text_timeout) {
    return false;
  }
  return true;
}

// Called by the device to fetch work; false means the pass has no more tiles for that device or
// was cancelled. It either points the tile into the whole-frame buffers or gives it buffers of its
// own.
bool Session::acquire_tile(Device *tile_device, RenderTile &rtile) {
  if (progress.get_cancel() && !params.progressive_refine) {
    return false;
  }

  const TileManager::State &state = tile_manager.state;
  Tile tile;
  {
    std::lock_guard<std::mutex> tile_lock(tile_mutex);
    const int device_num = device->device_number(tile_device);
    if (!tile_manager.next_tile(tile, device_num)) {
      return false;
    }
    // Tile positions are relative to the buffer: with full_x at 100, a tile at 64 starts at 164 in
    // the full frame.
    rtile.x = state.buffer.full_x + tile.x;
    rtile.y = state.buffer.full_y + tile.y;
    rtile.w = tile.w;
    rtile.h = tile.h;
    rtile.start_sample = state.sample;
    rtile.num_samples = state.num_samples;
    rtile.resolution = state.resolution_divider;
  }

  if (have_frame_buffers()) {
    state.buffer.get_offset_stride(rtile.offset, rtile.stride);
    rtile.buffer = buffers->buffer.device_pointer;
    rtile.rng_state = buffers->rng_state.device_pointer;
    rtile.buffers = buffers;
    device->map_tile(tile_device, rtile);
    return true;
  }

  // Narrowed to the tile's rectangle, so that offset and stride below address a buffer of just
  // that size.
  BufferParams buffer_params = tile_manager.params;
  buffer_params.full_x = rtile.x;
  buffer_params.full_y = rtile.y;
  buffer_params.width = rtile.w;
  buffer_params.height = rtile.h;
  buffer_params.get_offset_stride(rtile.offset, rtile.stride);

  RenderBuffers *tilebuffers;
  if (params.progressive_refine) {
    std::lock_guard<std::mutex> tile_lock(tile_mutex);
    if (tile_buffers.empty()) {
      tile_buffers.resize(size_t(state.num_tiles), nullptr);
    }
    // A later pass may have more tiles than the first (a reduced-resolution
    // start), and the same index may cover another rectangle.
    if (size_t(tile.index) >= tile_buffers.size()) {
      tile_buffers.resize(size_t(tile.index) + 1, nullptr);
    }
    // Kept by tile index across passes, so later samples add to the same buffers. They are reset
    // just when new or when the rectangle differs.
    tilebuffers = tile_buffers[tile.index];
    if (tilebuffers == nullptr) {
      tilebuffers = new RenderBuffers(tile_device);
      tile_buffers[tile.index] = tilebuffers;
      tilebuffers->reset(tile_device, buffer_params);
    }
    else if (tilebuffers->params.modified(buffer_params)) {
      tilebuffers->reset(tile_device, buffer_params);
    }
  }
  else {
    tilebuffers = new RenderBuffers(tile_device);
    tilebuffers->reset(tile_device, buffer_params);
  }

  rtile.buffer = tilebuffers->buffer.device_pointer;
  rtile.rng_state = tilebuffers->rng_state.device_pointer;
  rtile.buffers = tilebuffers;

  // Takes tile_mutex itself, and the mutex is not recursive, so both scoped locks above must have
  // ended.
  update_tile_sample(rtile);
  return true;
}

// Runs the write callback under the tile lock, so callbacks come one at a time and must not call
// back into tile methods. With progressive refine the buffers live on, and
// update_progressive_refine hands them over instead.
void Session::release_tile(RenderTile &rtile) {
  std::lock_guard<std::mutex> tile_lock(tile_mutex);
  if (!params.progressive_refine) {
    if (write_render_tile_cb) {
      write_render_tile_cb(rtile);
    }
    // A tile's own buffers serve only that tile; without this a render
    // with no whole-frame buffers would keep every tile's memory.
    if (rtile.buffers != buffers) {
      delete rtile.buffers;
      rtile.buffers = nullptr;
    }
  }
  update_status_time();
}

void Session::update_tile_sample(RenderTile &tile) {
  std::lock_guard<std::mutex> tile_lock(tile_mutex);
  if (update_render_tile_cb && !params.progressive_refine) {
    update_render_tile_cb(tile);
  }
  update_status_time();
}

void Session::update_progress_sample() { progress.increment_sample(); }

// Passes the refined tiles to the callbacks after a pass and returns whether this was the final
// write. With 128 samples, state.sample is 127 in the last pass, so sample is 128 and write is
// true.
bool Session::update_progressive_refine(bool cancel) {
  const int sample = tile_manager.state.sample + 1;
  const bool write = sample == tile_manager.num_samples || cancel;
  const double now = time_seconds();

  // Updates are spaced by the timeout, except for the first sample and the final write, which go
  // through at once.
  if (now - last_update_time < params.progressive_update_timeout && !write && sample != 1) {
    return false;
  }

  if (params.progressive_refine) {
    for (RenderBuffers *tile_buffer : tile_buffers) {
      if (tile_buffer == nullptr) {
        continue;
      }
      RenderTile rtile;
      rtile.buffers = tile_buffer;
      rtile.sample = sample;
      if (write) {
        if (write_render_tile_cb) {
          write_render_tile_cb(rtile);
        }
      }
      else if (update_render_tile_cb) {
        update_render_tile_cb(rtile);
      }
    }
  }

  last_update_time = now;
  return write;
}

// Builds the status text and the time per sample. A pause takes precedence over being done when
// both are passed.
void Session::update_status_time(bool show_pause, bool show_done) {
  const TileManager::State &state = tile_manager.state;
  const int sample = state.sample;
  const int tile = state.num_rendered_tiles;
  const int num_tiles = state.num_tiles;

  std::string status, substatus;
  if (!params.progressive) {
    substatus = string_printf("Path Tracing Tile %d/%d", tile, num_tiles);
    const int64_t progress_sample = progress.get_sample();
    const int64_t num_samples = tile_manager.get_num_effective_samples();
    // True when less than one tile's worth of samples remains. With 4 tiles of 100 samples and 320
    // done, 80 remain, so the last tile is in progress.
    const bool is_last_tile = num_samples > num_samples * num_tiles - progress_sample;
    const DeviceType type = params.device.type;
    const bool gpu_single = (type == DEVICE_OPENCL || type == DEVICE_CUDA) &&
                            params.device.multi_devices.size() <= 1 &&
                            !params.device.use_split_kernel;
    const bool cpu_shown = type == DEVICE_CPU && (num_tiles == 1 || is_last_tile);
    if (gpu_single || cpu_shown) {
      int64_t tile_sample = progress_sample;
      if (tile > 1) {
        if (type == DEVICE_CPU && is_last_tile && num_tiles >= 2) {
          // Takes off the finished tiles: 320 - 3 * 100 shows sample 20 of 100.
          tile_sample = progress_sample - (num_tiles - 1) * num_samples;
        }
        else {
          tile_sample = progress_sample - (tile - 1) * num_samples;
        }
      }
      substatus += string_printf(", Sample %lld/%lld", (long long)tile_sample,
                                 (long long)num_samples);
    }
  }
  else if (tile_manager.num_samples == INT_MAX) {
    // INT_MAX stands for no sample limit, so no total is shown.
    substatus = string_printf("Path Tracing Sample %d", sample + 1);
  }
  else {
    substatus = string_printf("Path Tracing Sample %d/%d", sample + 1,
                              tile_manager.get_num_effective_samples());
  }

  if (show_pause) {
    status = "Paused";
  }
  else if (show_done) {
    status = "Done";
  }
  else {
    status = substatus;
    substatus.clear();
  }
  progress.set_status(status, substatus);

  const double now = time_seconds();
  if (preview_time == 0.0 && state.resolution_divider == 1) {
    preview_time = now;
  }
  // Average time per finished sample since full resolution was reached, without pauses. It is 0
  // while sample is 0, which also avoids the division by zero.
  const double tile_time =
      (tile == 0 || sample == 0) ? 0.0 : (now - preview_time - paused_time) / sample;
  if (preview_time < 0.0) {
    preview_time = 0.0;
  }
  progress.set_tile(tile, tile_time);
}

}  // namespace vlt

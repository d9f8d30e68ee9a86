#ifndef VLT_RENDER_SESSION_H
#define VLT_RENDER_SESSION_H

// One device, one renderer scene and the bookkeeping of a render or a bake.
// A bake drives the session step by step on the caller's thread; a render
// runs it on a thread of its own (start, then wait).

#include <condition_variable>
#include <functional>
#include <mutex>

#include "device/device.h"
#include "device/device_memory.h"
#include "device/render_tile.h"
#include "device/session_params.h"
#include "render/buffers.h"
#include "render/tile_manager.h"
#include "util/progress.h"
#include "util/thread.h"
#include "util/vector.h"

namespace vlt {

class Scene;

class Session {
 public:
  explicit Session(const SessionParams &params);
  // Cancels ("Exiting") and joins a running thread, writes the image when
  // an output path is set, then frees everything it owns.
  ~Session();

  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void start();
  void wait();
  // The display copy to params.output_path, after the render has ended;
  // false when it could not be written. Clears the path, so the destructor
  // does not write it again. True when there is nothing to write.
  bool write_output();

  void load_kernels();
  void update_scene();
  void device_free();

  // Asks for a reset; the render loop applies it between passes.
  void reset(const BufferParams &buffer_params, int samples);
  void set_samples(int samples);
  void set_pause(bool pause);
  bool ready_to_reset();
  bool draw(const BufferParams &buffer_params, const DisplayDrawCallbacks &draw_params);

  DeviceRequestedFeatures get_requested_device_features();
  int get_max_closure_count();

  // Null when Device::create made no device; every operation then does
  // nothing and the progress carries the error.
  Device *device = nullptr;
  // Owned; null until the caller assigns it.
  Scene *scene = nullptr;
  RenderBuffers *buffers = nullptr;
  DisplayBuffer *display = nullptr;
  Progress progress;
  SessionParams params;
  TileManager tile_manager;
  Stats stats;

  std::function<void(RenderTile &)> write_render_tile_cb;
  std::function<void(RenderTile &)> update_render_tile_cb;

 protected:
  struct DelayedReset {
    std::mutex mutex;
    bool do_reset = false;
    BufferParams params;
    int samples = 0;
  } delayed_reset;

  void run();
  void run_cpu();
  void path_trace();
  void tonemap(int sample);
  void reset_(const BufferParams &buffer_params, int samples);

  bool acquire_tile(Device *tile_device, RenderTile &tile);
  void release_tile(RenderTile &tile);
  void update_tile_sample(RenderTile &tile);
  void update_progress_sample();
  bool update_progressive_refine(bool cancel);
  void update_status_time(bool show_pause = false, bool show_done = false);

  // Whole-frame buffers exist: not background, or an output path is set.
  bool have_frame_buffers() const { return buffers != nullptr; }

  bool device_use_gl = false;
  Thread *session_thread = nullptr;
  // Plain flags: written under the locks, read by draw and ready_to_reset.
  bool display_outdated = false;
  bool gpu_draw_ready = false;
  bool gpu_need_tonemap = false;
  std::condition_variable gpu_need_tonemap_cond;

  bool pause = false;
  std::condition_variable pause_cond;
  // Lock order: pause, delayed reset, buffers, display, tile. The tile
  // manager's state is read and written under tile_mutex while tiles render.
  std::mutex pause_mutex;
  std::mutex tile_mutex;
  std::mutex buffers_mutex;
  std::mutex display_mutex;

  bool kernels_loaded = false;
  double start_time = 0.0;
  double reset_time = 0.0;
  double preview_time = 0.0;
  double paused_time = 0.0;
  double last_update_time = 0.0;

  // Per-tile buffers of progressive refine, by tile index.
  vector<RenderBuffers *> tile_buffers;
  int max_closure_global = 1;
};

}  // namespace vlt

#endif  // VLT_RENDER_SESSION_H

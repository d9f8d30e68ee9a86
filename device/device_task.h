#ifndef VLT_DEVICE_DEVICE_TASK_H
#define VLT_DEVICE_DEVICE_TASK_H

// One unit of device work: trace tile samples, convert render-buffer pixels,
// or evaluate shaders at a range of points. A device splits it into parts,
// full copies that differ only in their range.

#include <cstdint>
#include <functional>
#include <list>

#include "util/task.h"

namespace vlt {

class Device;
class RenderTile;

class DeviceTask : public Task {
 public:
  enum Type { PATH_TRACE = 0, FILM_CONVERT = 1, SHADER = 2 };

  explicit DeviceTask(Type type = PATH_TRACE);

  // Parts that split makes; max_size bounds the points (or pixels) of one
  // part when not 0.
  int get_subtask_count(int num, int max_size = 0);
  void split(std::list<DeviceTask> &tasks, int num, int max_size = 0);

  // Called by a running part after each sample; tile is null for shader
  // tasks. The tile display is refreshed at most once a second per part.
  void update_progress(RenderTile *tile);

  int type;
  int x = 0, y = 0, w = 0, h = 0;
  uint64_t rgba_byte = 0;
  uint64_t rgba_half = 0;
  uint64_t buffer = 0;
  int sample = 0;
  int num_samples = 1;
  // Shader tasks: index of the first point in the creator's whole input.
  int offset = 0;
  int stride = 0;

  uint64_t shader_input = 0;
  uint64_t shader_output = 0;
  uint64_t shader_output_luma = 0;
  int shader_eval_type = 0;
  int shader_filter = 0;
  int shader_x = 0, shader_w = 0;

  // Called concurrently by the parts: each must be thread-safe.
  std::function<bool(Device *, RenderTile &)> acquire_tile;
  std::function<void()> update_progress_sample;
  // Shader parts: after each sample, with the part's range (shader_x,
  // shader_w) before update_progress_sample, for a caller that weighs the
  // parts by their work.
  std::function<void(int x, int w)> update_progress_range;
  std::function<void(RenderTile &)> update_tile_sample;
  std::function<void(RenderTile &)> release_tile;
  std::function<bool()> get_cancel;

  bool need_finish_queue = false;
  bool integrator_branched = false;
  int requested_tile_size[2] = {0, 0};

  double last_update_time;
};

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_TASK_H

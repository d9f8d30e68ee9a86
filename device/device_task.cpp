/*
 * Cuts a device task into parts and reports the progress of a running part. Splitting copies the
 * whole task, callbacks included, and then narrows one range: points for shader tasks, rows for
 * film conversion; path-trace parts stay identical copies. The part count is capped by that range
 * first, so no narrowed part is empty.
 */
#include "device/device_task.h"

#include <algorithm>

#include "util/time.h"

namespace vlt {

DeviceTask::DeviceTask(Type type_) : type(type_), last_update_time(time_seconds()) {}

// Film conversion with w = 100, h = 50 and max_size = 1000 gives 10 rows a part, so at least 5
// parts.
int DeviceTask::get_subtask_count(int num, int max_size) {
  if (max_size != 0) {
    int needed;
    if (type == SHADER) {
      needed = (shader_w + max_size - 1) / max_size;
    }
    else {
      const int rows = std::max(max_size / w, 1);
      needed = (h + rows - 1) / rows;
    }
    num = std::max(num, needed);
  }
  if (type == SHADER) {
    num = std::min(num, shader_w);
  }
  else if (type == FILM_CONVERT) {
    num = std::min(num, h);
  }
  return num;
}

void DeviceTask::split(std::list<DeviceTask> &tasks, int num, int max_size) {
  num = get_subtask_count(num, max_size);
  if (type == SHADER) {
    const int part_w = num > 0 ? shader_w / num : 0;
    for (int i = 0; i < num; i++) {
      DeviceTask task = *this;
      task.shader_x = shader_x + i * part_w;
      // The last part takes the remainder: 10 points in 3 parts give 3, 3 and 4.
      task.shader_w = i == num - 1 ? shader_w - i * part_w : part_w;
      tasks.push_back(task);
    }
  }
  else if (type == FILM_CONVERT) {
    const int part_h = num > 0 ? h / num : 0;
    for (int i = 0; i < num; i++) {
      DeviceTask task = *this;
      task.y = y + i * part_h;
      task.h = i == num - 1 ? h - i * part_h : part_h;
      tasks.push_back(task);
    }
  }
  else {
    for (int i = 0; i < num; i++) {
      tasks.push_back(*this);
    }
  }
}

void DeviceTask::update_progress(RenderTile *tile) {
  if (type != PATH_TRACE && type != SHADER) {
    return;
  }
  if (type == SHADER && update_progress_range) {
    update_progress_range(shader_x, shader_w);
  }
  if (update_progress_sample) {
    update_progress_sample();
  }
  if (update_tile_sample) {
    const double now = time_seconds();
    if (now - last_update_time >= 1.0) {
      // Dereferences tile, so tasks that pass null must leave update_tile_sample unset.
      update_tile_sample(*tile);
      last_update_time = now;
    }
  }
}

}  // namespace vlt

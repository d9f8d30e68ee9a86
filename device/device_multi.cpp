/*
 * Forwards each memory and task call to the sub-devices, swapping the record's shared handle for
 * the sub-device's own before a call and putting it back after. Shader, film-convert and map_tile
 * work notes which sub-device wrote which units in writers_, under the shared handle, and
 * read-back, drawing and film conversion look there to find the valid copy. Units without a writer
 * go to sub-devices in bands of rows. Uploading, zeroing or freeing a record drops its notes.
 * writers_mutex_ guards writers_, while the handle maps have no lock and must not change while
 * tasks read them.
 */
#include "device/device_multi.h"

#include <algorithm>
#include <list>

#include "device/device_intern.h"
#include "device/device_task.h"
#include "device/render_tile.h"
#include "util/logging.h"
#include "util/string.h"

namespace vlt {
namespace {

// Output elements one shader point owns: the antialiased bake kinds keep a
// mean and a spread; displacement, background, normal and UV one value.
int64_t shader_point_elements(int eval_type) {
  // Scales a range of points to units of shader_output: with 2 elements per point, points [10, 20)
  // are units [20, 40).
  return eval_type >= 2 && eval_type != 3 && eval_type != 4 ? 2 : 1;
}

}  // namespace

// Handle 0 also gives 0, because keys start at 1, so a record that was not allocated stays so
// after translation.
uint64_t MultiDevice::SubDevice::lookup(uint64_t key) const {
  const auto it = ptr_map.find(key);
  return it == ptr_map.end() ? 0 : it->second;
}

// Keeps the runs sorted and free of overlap by cutting away what the new run covers. With [0, 10)
// written by 0, assign(3, 6, 1) leaves [0, 3) for 0, [3, 6) for 1 and [6, 10) for 0.
void MultiDevice::Writers::assign(int64_t begin, int64_t end, int sub) {
  if (begin >= end) {
    return;
  }
  // Only the run just before can reach over begin from the left. One that starts exactly at begin
  // is left to the loop below.
  auto it = runs_.upper_bound(begin);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->first < begin && before->second.end > begin) {
      // Copied before its end is cut, since the old end is still needed to put back the tail
      // beyond the new run.
      const Run run = before->second;
      before->second.end = begin;
      if (run.end > end) {
        runs_[end] = run;
      }
    }
  }
  // Searched again because the cut may have added a run. That tail starts at end, so the loop
  // stops before it.
  it = runs_.lower_bound(begin);
  while (it != runs_.end() && it->first < end) {
    // This run sticks out past end, so its tail is stored again under a new key. Runs do not
    // overlap, so no other can start before end and the loop can stop.
    if (it->second.end > end) {
      const Run rest = it->second;
      runs_.erase(it);
      runs_[end] = rest;
      break;
    }
    it = runs_.erase(it);
  }
  // Neighbouring runs of one sub-device are not merged here; readers join them where it matters.
  runs_[begin] = {end, sub};
}

// Appends pieces that cover [begin, end) in order and without holes, with -1 for the gaps. Runs
// [0, 4) of 0 and [6, 8) of 1 asked for [2, 10) give [2, 4) of 0, [4, 6) of -1, [6, 8) of 1 and
// [8, 10) of -1.
void MultiDevice::Writers::pieces(int64_t begin, int64_t end, std::vector<Piece> &out) const {
  int64_t at = begin;
  auto it = runs_.upper_bound(begin);
  // Steps back to a run that starts at or before begin and still reaches into the range.
  if (it != runs_.begin() && std::prev(it)->second.end > begin) {
    --it;
  }
  for (; it != runs_.end() && it->first < end && at < end; ++it) {
    if (it->first > at) {
      out.push_back({at, it->first, -1});
    }
    const int64_t stop = std::min(it->second.end, end);
    out.push_back({std::max(it->first, at), stop, it->second.sub});
    at = stop;
  }
  if (at < end) {
    out.push_back({at, end, -1});
  }
}

MultiDevice::MultiDevice(const DeviceInfo &info, Stats &stats, bool background)
    : Device(info, stats, background) {
  // this->info is the device's own copy, not the const parameter. The sub-devices count into
  // sub_stats, so the owner's stats do not add up every mirrored copy.
  for (DeviceInfo &sub_info : this->info.multi_devices) {
    Device *device = Device::create(sub_info, sub_stats, background);
    if (device == nullptr) {
      complete_ = false;
      continue;
    }
    devices.push_back(SubDevice());
    devices.back().device = device;
  }
  // An empty list passes the loop without a failure, so it has to be refused here.
  complete_ = complete_ && !devices.empty();
}

// Takes ownership: the destructor deletes these devices too.
MultiDevice::MultiDevice(const DeviceInfo &info, Stats &stats, bool background,
                         const std::vector<Device *> &made)
    : Device(info, stats, background) {
  for (Device *device : made) {
    if (device == nullptr) {
      complete_ = false;
      continue;
    }
    devices.push_back(SubDevice());
    devices.back().device = device;
  }
  complete_ = complete_ && !devices.empty();
}

MultiDevice::~MultiDevice() {
  for (SubDevice &sub : devices) {
    delete sub.device;
  }
  devices.clear();
}

// Keeps the first message found, in sub-device order. Once error_msg is set, later errors of the
// sub-devices do not replace it.
const std::string &MultiDevice::error_message() {
  for (SubDevice &sub : devices) {
    const std::string &text = sub.device->error_message();
    if (!text.empty()) {
      if (error_msg.empty()) {
        error_msg = text;
      }
      break;
    }
  }
  return error_msg;
}

// Gives the record one new key and stores each sub-device's handle under it. The handle is cleared
// before each call, so a sub-device neither sees the previous one's handle nor has it recorded as
// its own.
template<typename Alloc> void MultiDevice::alloc_each(device_memory &mem, Alloc alloc) {
  for (SubDevice &sub : devices) {
    mem.device_pointer = 0;
    alloc(sub.device);
    sub.ptr_map[next_key] = mem.device_pointer;
  }
  mem.device_pointer = next_key;
  next_key++;
}

// Frees each copy through its own handle, then drops the key from the maps and from the writer
// notes. The record ends with handle 0.
template<typename Free> void MultiDevice::free_each(device_memory &mem, Free free) {
  const uint64_t key = mem.device_pointer;
  for (SubDevice &sub : devices) {
    mem.device_pointer = sub.lookup(key);
    free(sub.device);
    sub.ptr_map.erase(key);
  }
  mem.device_pointer = 0;
  forget(key);
}

// The shared key must be back in the record afterwards, as the owner and later calls find the
// copies by it.
template<typename Call> void MultiDevice::translated(device_memory &mem, Call call) {
  const uint64_t key = mem.device_pointer;
  for (SubDevice &sub : devices) {
    mem.device_pointer = sub.lookup(key);
    call(sub.device);
  }
  mem.device_pointer = key;
}

void MultiDevice::mem_alloc(device_memory &mem, MemoryType type) {
  alloc_each(mem, [&](Device *device) { device->mem_alloc(mem, type); });
  // Counts the record once, with device_size as it stands after the last sub-device, not once per
  // copy.
  stats.mem_alloc(mem.device_size);
}

void MultiDevice::mem_copy_to(device_memory &mem) {
  // Every copy is about to receive the same host data, so earlier writers no longer matter.
  forget(mem.device_pointer);
  translated(mem, [&](Device *device) { device->mem_copy_to(mem); });
}

// Reads each piece from the sub-device that holds it. A piece that starts or ends inside a row is
// asked for as rows of width 1, which address the same units: with w = 10, units [13, 17) become y
// = 13, w = 1, h = 4. A w of 0 gives no pieces, so the remainders below are not reached.
void MultiDevice::mem_copy_from(device_memory &mem, int y, int w, int h, int elem) {
  const uint64_t key = mem.device_pointer;
  for (const Piece &piece : row_pieces(key, y, w, h)) {
    mem.device_pointer = devices[piece.sub].lookup(key);
    if (piece.begin % w == 0 && piece.end % w == 0) {
      devices[piece.sub].device->mem_copy_from(mem, int(piece.begin / w), w,
                                               int((piece.end - piece.begin) / w), elem);
    }
    else {
      devices[piece.sub].device->mem_copy_from(mem, int(piece.begin), 1,
                                               int(piece.end - piece.begin), elem);
    }
  }
  mem.device_pointer = key;
}

void MultiDevice::mem_zero(device_memory &mem) {
  forget(mem.device_pointer);
  translated(mem, [&](Device *device) { device->mem_zero(mem); });
}

void MultiDevice::mem_free(device_memory &mem) {
  // Read before the sub-devices free their copies, since they may change device_size.
  const uint64_t size = mem.device_size;
  free_each(mem, [&](Device *device) { device->mem_free(mem); });
  stats.mem_free(size);
}

void MultiDevice::const_copy_to(const char *name, void *host, size_t size) {
  for (SubDevice &sub : devices) {
    sub.device->const_copy_to(name, host, size);
  }
}

void MultiDevice::tex_alloc(const char *name, device_memory &mem, int interpolation,
                            int extension) {
  VLOG(1) << "Texture allocate: " << name << ", "
          << string_human_readable_number(mem.memory_size()) << " bytes. ("
          << string_human_readable_size(mem.memory_size()) << ")";
  alloc_each(mem,
             [&](Device *device) { device->tex_alloc(name, mem, interpolation, extension); });
  stats.mem_alloc(mem.device_size);
}

void MultiDevice::tex_free(device_memory &mem) {
  const uint64_t size = mem.device_size;
  free_each(mem, [&](Device *device) { device->tex_free(mem); });
  stats.mem_free(size);
}

// Display buffers are not counted in stats here, and pixels_free takes nothing off, so the two
// must stay in step.
void MultiDevice::pixels_alloc(device_memory &mem) {
  alloc_each(mem, [&](Device *device) { device->pixels_alloc(mem); });
}

// Cuts pieces as mem_copy_from does, but through the sub-devices' display-buffer call.
void MultiDevice::pixels_copy_from(device_memory &mem, int y, int w, int h) {
  const uint64_t key = mem.device_pointer;
  for (const Piece &piece : row_pieces(key, y, w, h)) {
    mem.device_pointer = devices[piece.sub].lookup(key);
    if (piece.begin % w == 0 && piece.end % w == 0) {
      devices[piece.sub].device->pixels_copy_from(mem, int(piece.begin / w), w,
                                                  int((piece.end - piece.begin) / w));
    }
    else {
      devices[piece.sub].device->pixels_copy_from(mem, int(piece.begin), 1,
                                                  int(piece.end - piece.begin));
    }
  }
  mem.device_pointer = key;
}

void MultiDevice::pixels_free(device_memory &mem) {
  free_each(mem, [&](Device *device) { device->pixels_free(mem); });
}

// Stops at the first failure, leaving the remaining sub-devices without kernels.
bool MultiDevice::load_kernels(const DeviceRequestedFeatures &requested_features) {
  for (SubDevice &sub : devices) {
    if (!sub.device->load_kernels(requested_features)) {
      return false;
    }
  }
  return true;
}

// Splits the task as task_add does for other than film conversion and sums the counts. A small
// task may give fewer parts than there are sub-devices.
int MultiDevice::get_split_task_count(DeviceTask &task) {
  std::list<DeviceTask> parts;
  task.split(parts, int(devices.size()));
  int total = 0;
  for (SubDevice &sub : devices) {
    if (parts.empty()) {
      break;
    }
    total += sub.device->get_split_task_count(parts.front());
    parts.pop_front();
  }
  return total;
}

// Film conversion has to run where the render pixels were written, so film_parts chooses its
// sub-devices and may give one several parts. Other tasks go part i to sub-device i.
void MultiDevice::task_add(DeviceTask &task) {
  std::vector<std::pair<DeviceTask, int>> parts;
  if (task.type == DeviceTask::FILM_CONVERT) {
    film_parts(task, parts);
  }
  else {
    std::list<DeviceTask> split;
    task.split(split, int(devices.size()));
    for (size_t i = 0; i < devices.size() && !split.empty(); i++) {
      parts.emplace_back(split.front(), int(i));
      split.pop_front();
    }
  }

  for (size_t i = 0; i < devices.size(); i++) {
    SubDevice &sub = devices[i];
    for (auto &entry : parts) {
      if (entry.second != int(i)) {
        continue;
      }
      DeviceTask &part = entry.first;
      for (uint64_t DeviceTask::*handle :
           {&DeviceTask::buffer, &DeviceTask::rgba_byte, &DeviceTask::rgba_half,
            &DeviceTask::shader_input, &DeviceTask::shader_output,
            &DeviceTask::shader_output_luma}) {
        // Looked up from the task, which keeps the shared handles; the part gets the sub-device's
        // own. Unused handles stay 0.
        if (task.*handle != 0) {
          part.*handle = sub.lookup(task.*handle);
        }
      }
      if (task.type == DeviceTask::SHADER) {
        const int64_t k = shader_point_elements(task.shader_eval_type);
        // Noted under the shared handle. A part with shader_x = 50, shader_w = 50 and k = 2 owns
        // units [100, 200) of shader_output and [50, 100) of the luma record, which has one
        // element per point.
        wrote(task.shader_output, part.shader_x * k, (part.shader_x + part.shader_w) * k, int(i));
        wrote(task.shader_output_luma, part.shader_x, part.shader_x + part.shader_w, int(i));
      }
      else if (task.type == DeviceTask::FILM_CONVERT) {
        // Both targets are tried; wrote_rows ignores the one that is 0.
        for (uint64_t key : {task.rgba_byte, task.rgba_half}) {
          wrote_rows(key, int64_t(part.offset) + part.x, part.w, part.y, part.h, part.stride,
                     int(i));
        }
      }
      sub.device->task_add(part);
    }
  }
}

void MultiDevice::task_wait() {
  for (SubDevice &sub : devices) {
    sub.device->task_wait();
  }
}

void MultiDevice::task_wait_oldest() {
  for (SubDevice &sub : devices) {
    sub.device->task_wait_oldest();
  }
}

void MultiDevice::task_cancel() {
  for (SubDevice &sub : devices) {
    sub.device->task_cancel();
  }
}

void MultiDevice::draw_pixels(device_memory &rgba, int y, int w, int h, int dx, int dy, int width,
                              int height, bool transparent,
                              const DisplayDrawCallbacks &draw_params) {
  const uint64_t key = rgba.device_pointer;
  bool written;
  {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    written = writers_.count(key) != 0;
  }
  const int n = int(devices.size());
  if (!written) {
    if (n == 0) {
      return;
    }
    // The last sub-device takes the remainder: h = 10 over 3 gives 3, 3 and 4 rows, and height =
    // 100 gives 33, 33 and 34.
    const int sub_h = h / n, sub_height = height / n;
    for (int i = 0; i < n; i++) {
      const int sy = y + i * sub_h;
      const int sh = i == n - 1 ? h - i * sub_h : sub_h;
      const int sheight = i == n - 1 ? height - i * sub_height : sub_height;
      rgba.device_pointer = devices[i].lookup(key);
      devices[i].device->draw_pixels(rgba, sy, w, sh, dx, dy + i * sub_height, width, sheight,
                                     transparent, draw_params);
    }
    rgba.device_pointer = key;
    return;
  }
  // Whole rows of one writer are drawn by it into their share of the
  // target; rows of several writers are brought to the host from each.
  for (const Piece &piece : row_pieces(key, y, w, h)) {
    rgba.device_pointer = devices[piece.sub].lookup(key);
    Device *device = devices[piece.sub].device;
    if (piece.begin % w == 0 && piece.end % w == 0) {
      const int first = int(piece.begin / w), last = int(piece.end / w);
      // Both edges are scaled from row positions, so neighbouring pieces share an edge without gap
      // or overlap. With y = 0, h = 3 and height = 100, row 0 fills 0 to 33 and rows 1 and 2 fill
      // 33 to 100. row_pieces gives nothing for h = 0, so the division is not reached then.
      const int top = dy + int(int64_t(first - y) * height / h);
      const int bottom = dy + int(int64_t(last - y) * height / h);
      device->draw_pixels(rgba, first, w, last - first, dx, top, width, bottom - top, transparent,
                          draw_params);
    }
    else {
      device->pixels_copy_from(rgba, int(piece.begin), 1, int(piece.end - piece.begin));
    }
  }
  rgba.device_pointer = key;
}

// Points the tile at the sub-device's own buffers and notes it as the writer of the tile's pixels.
// A device that is not in the list leaves the tile unchanged.
void MultiDevice::map_tile(Device *sub_device, RenderTile &tile) {
  for (size_t i = 0; i < devices.size(); i++) {
    const SubDevice &sub = devices[i];
    if (sub.device != sub_device) {
      continue;
    }
    if (tile.buffer != 0) {
      // Must come before the handle is replaced, because writers_ is keyed by the shared one.
      wrote_rows(tile.buffer, int64_t(tile.offset) + tile.x, tile.w, tile.y, tile.h, tile.stride,
                 int(i));
      tile.buffer = sub.lookup(tile.buffer);
    }
    if (tile.rng_state != 0) {
      tile.rng_state = sub.lookup(tile.rng_state);
    }
    return;
  }
}

int MultiDevice::device_number(Device *sub_device) {
  for (size_t i = 0; i < devices.size(); i++) {
    if (devices[i].device == sub_device) {
      return int(i);
    }
  }
  return -1;
}

void MultiDevice::wrote(uint64_t key, int64_t begin, int64_t end, int sub) {
  // An empty range must not create an entry: draw_pixels and film_parts take the mere presence of
  // one as a sign that the record was written.
  if (key == 0 || begin >= end) {
    return;
  }
  std::lock_guard<std::mutex> lock(writers_mutex_);
  writers_[key].assign(begin, end, sub);
}

// Notes a rectangle of pixels, where first is the unit of row 0. With first = 5, w = 4, stride =
// 10, y = 2 and h = 2 it assigns [25, 29) and [35, 39), leaving the pixels between the rows to
// their writers.
void MultiDevice::wrote_rows(uint64_t key, int64_t first, int w, int y, int h, int stride,
                             int sub) {
  if (key == 0 || w <= 0 || h <= 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(writers_mutex_);
  Writers &writers = writers_[key];
  // Rows without padding follow each other directly, so a single run covers them all.
  if (stride == w) {
    writers.assign(first + int64_t(y) * stride, first + int64_t(y + h) * stride, sub);
    return;
  }
  for (int row = y; row < y + h; row++) {
    const int64_t begin = first + int64_t(row) * stride;
    writers.assign(begin, begin + w, sub);
  }
}

void MultiDevice::forget(uint64_t key) {
  std::lock_guard<std::mutex> lock(writers_mutex_);
  writers_.erase(key);
}

std::vector<MultiDevice::Piece> MultiDevice::row_pieces(uint64_t key, int y, int w, int h) {
  std::vector<Piece> out;
  const int n = int(devices.size());
  if (n == 0 || w <= 0 || h <= 0) {
    return out;
  }
  // Units are counted with w as the row length, so rows are taken as packed without padding.
  const int64_t begin = int64_t(y) * w, end = int64_t(y + h) * w;
  std::vector<Piece> pieces;
  {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    const auto it = writers_.find(key);
    if (it != writers_.end()) {
      it->second.pieces(begin, end, pieces);
    }
  }
  // Without an entry the whole range counts as unwritten and is divided into bands below.
  if (pieces.empty()) {
    pieces.push_back({begin, end, -1});
  }
  // Band i holds rows y + i sub_h on; the last band the rest, also all of
  // them when h < n.
  const int sub_h = h / n;
  // With h = 10 and n = 3, sub_h is 3: row 4 falls in band 1, and row 9 would be band 3 but is
  // held to 2.
  auto band_of = [&](int64_t unit) {
    const int row = int(unit / w) - y;
    return sub_h == 0 ? n - 1 : std::min(row / sub_h, n - 1);
  };
  auto append = [&](int64_t from, int64_t to, int sub) {
    if (!out.empty() && out.back().sub == sub && out.back().end == from) {
      out.back().end = to;
    }
    else {
      out.push_back({from, to, sub});
    }
  };
  for (const Piece &piece : pieces) {
    if (piece.sub >= 0) {
      append(piece.begin, piece.end, piece.sub);
      continue;
    }
    // Cuts an unwritten piece at the band edges. With y = 0, w = 10, h = 10 and n = 3, units [25,
    // 45) become [25, 30) for band 0 and [30, 45) for band 1. Each step ends past at, so the loop
    // finishes.
    for (int64_t at = piece.begin; at < piece.end;) {
      const int band = band_of(at);
      const int64_t band_end = band == n - 1 ? end : (int64_t(y) + int64_t(band + 1) * sub_h) * w;
      const int64_t stop = std::min(piece.end, band_end);
      append(at, stop, band);
      at = stop;
    }
  }
  return out;
}

// Walks the rows and keeps a rectangle open while the writers' layout stays the same. If 0 wrote
// the left and 1 the right half of rows 0 to 31, and 1 wrote all of rows 32 to 63, three parts
// result: two halves and one full-width block.
void MultiDevice::film_parts(DeviceTask &task, std::vector<std::pair<DeviceTask, int>> &parts) {
  const int n = int(devices.size());
  std::list<DeviceTask> split;
  task.split(split, n);
  bool written;
  {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    written = writers_.count(task.buffer) != 0;
  }
  // Nothing tells the copies apart, so the plain split is used, part i for sub-device i.
  if (!written || task.w <= 0) {
    int i = 0;
    for (DeviceTask &part : split) {
      parts.emplace_back(part, i++);
    }
    return;
  }
  // The band a row falls in when no sub-device wrote its pixels.
  std::vector<int> band(size_t(std::max(task.h, 0)), 0);
  int i = 0;
  for (const DeviceTask &part : split) {
    for (int row = part.y; row < part.y + part.h; row++) {
      band[size_t(row - task.y)] = i;
    }
    i++;
  }
  // Rows with the same runs of writers are joined into one rectangle.
  struct Run {
    int x, w, sub;
    bool operator==(const Run &o) const { return x == o.x && w == o.w && sub == o.sub; }
  };
  std::vector<Run> open, runs;
  int open_y = task.y;
  std::vector<Piece> pieces;
  // Emits a part for each run of the open rectangle, down to but not including end_y. Parts copy
  // the task, so offset and stride still fit the whole buffer. Before the first row nothing is
  // open and nothing is emitted.
  auto close = [&](int end_y) {
    for (const Run &run : open) {
      DeviceTask part = task;
      part.x = run.x;
      part.w = run.w;
      part.y = open_y;
      part.h = end_y - open_y;
      parts.emplace_back(part, run.sub);
    }
  };
  for (int row = task.y; row < task.y + task.h; row++) {
    // The same unit numbering as wrote_rows uses for tiles; the two must agree for writers to be
    // found.
    const int64_t first = int64_t(task.offset) + task.x + int64_t(row) * task.stride;
    pieces.clear();
    {
      std::lock_guard<std::mutex> lock(writers_mutex_);
      writers_[task.buffer].pieces(first, first + task.w, pieces);
    }
    runs.clear();
    for (const Piece &piece : pieces) {
      const int sub = piece.sub >= 0 ? piece.sub : band[size_t(row - task.y)];
      const int x = task.x + int(piece.begin - first), w = int(piece.end - piece.begin);
      // Pieces of a row have no gaps between them, so widening the last run is enough to join two
      // of one sub-device.
      if (!runs.empty() && runs.back().sub == sub) {
        runs.back().w += w;
      }
      else {
        runs.push_back({x, w, sub});
      }
    }
    if (runs != open) {
      close(row);
      open = runs;
      open_y = row;
    }
  }
  // The last rectangle has no following change of layout to close it.
  close(task.y + task.h);
}

Device *device_multi_create(DeviceInfo &info, Stats &stats, bool background) {
  MultiDevice *device = new MultiDevice(info, stats, background);
  if (!device->complete()) {
    // Also deletes the sub-devices that could be made.
    delete device;
    return nullptr;
  }
  return device;
}

bool device_multi_add(vector<DeviceInfo> &devices, DeviceType kind, bool with_display,
                      bool with_advanced_shading, const char *id_format, int num) {
  // The flags start at the neutral value for the merging below: one member that packs images makes
  // the whole pack them, while bindless textures need every member to have them.
  DeviceInfo info;
  info.advanced_shading = with_advanced_shading;
  info.pack_images = false;
  info.has_bindless_textures = true;
  std::map<std::string, int> counts;
  int num_added = 0, num_display = 0;

  for (const DeviceInfo &sub : devices) {
    // Entries added earlier are of type DEVICE_MULTI, so with a kind of CUDA or OpenCL they do not
    // become members of another one.
    if (sub.type != kind || sub.advanced_shading != with_advanced_shading) {
      continue;
    }
    if (sub.display_device) {
      if (!with_display) {
        continue;
      }
      num_display++;
    }
    counts[sub.description]++;
    info.multi_devices.push_back(sub);
    info.display_device = info.display_device || sub.display_device;
    info.pack_images = info.pack_images || sub.pack_images;
    info.has_bindless_textures = info.has_bindless_textures && sub.has_bindless_textures;
    num_added++;
  }
  if (num_added < 2 || (with_display && num_display == 0)) {
    return false;
  }

  // "Card X 100 + 200 (2x)": words a description shares with the one before
  // it are not repeated.
  std::string description;
  std::vector<std::string> previous;
  // The map is sorted, which brings descriptions with the same first words together. Two "Card X
  // 100" and one "Card X 200" give "Card X 100 (2x) + 200".
  for (const auto &entry : counts) {
    std::vector<std::string> tokens;
    string_split(tokens, entry.first);
    std::string name;
    if (tokens.size() > 1) {
      size_t skip = 0;
      while (skip < tokens.size() && skip < previous.size() && tokens[skip] == previous[skip]) {
        skip++;
      }
      for (size_t t = skip; t < tokens.size(); t++) {
        name += (t > skip ? " " : "") + tokens[t];
      }
    }
    else {
      name = entry.first;
    }
    previous = tokens;
    if (!description.empty()) {
      description += " + ";
    }
    description += name;
    if (entry.second > 1) {
      description += " (" + std::to_string(entry.second) + "x)";
    }
  }

  info.type = DEVICE_MULTI;
  info.description = description;
  info.id = string_printf(id_format, num);
  info.display_device = with_display;
  info.num = 0;
  if (with_display) {
    devices.push_back(info);
  }
  else {
    devices.insert(devices.begin(), info);
  }
  return true;
}

// Tries devices with advanced shading first and those without only if that adds nothing. The
// number moves on even for failed tries, so ids within a kind differ: with advanced shading the
// entries are 0 and 1, without it 1 and 3.
void device_multi_info(vector<DeviceInfo> &devices) {
  const struct {
    DeviceType kind;
    const char *id_format;
  } kinds[] = {{DEVICE_CUDA, "CUDA_MULTI_%d"}, {DEVICE_OPENCL, "OPENCL_MULTI_%d"}};
  for (const auto &kind : kinds) {
    int num = 0;
    if (!device_multi_add(devices, kind.kind, false, true, kind.id_format, num)) {
      device_multi_add(devices, kind.kind, false, false, kind.id_format, num + 1);
      num++;
    }
    num++;
    if (!device_multi_add(devices, kind.kind, true, true, kind.id_format, num)) {
      device_multi_add(devices, kind.kind, true, false, kind.id_format, num + 1);
    }
  }
}

}  // namespace vlt

#ifndef VLT_DEVICE_DEVICE_MULTI_H
#define VLT_DEVICE_DEVICE_MULTI_H

// Several devices of one kind as one device. Every record is mirrored on
// each sub-device: the owner sees one handle per record, and each
// sub-device maps that handle to its own. Work is split between the
// sub-devices, one part each, with the part's handles translated.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "device/device.h"

namespace vlt {

class MultiDevice : public Device {
 public:
  struct SubDevice {
    // Owned by the multi-device.
    Device *device = nullptr;
    // Multi-device handle -> this sub-device's handle.
    std::map<uint64_t, uint64_t> ptr_map;

    // Looks up without inserting: map_tile reads the maps from several task
    // threads at once. An unknown handle gives 0.
    uint64_t lookup(uint64_t key) const;
  };

  // Makes a device of every entry of info.multi_devices with sub_stats. An
  // entry the factory cannot make is left out, and complete() says so.
  MultiDevice(const DeviceInfo &info, Stats &stats, bool background);
  // Takes devices the caller made (tests); null ones are left out.
  MultiDevice(const DeviceInfo &info, Stats &stats, bool background,
              const std::vector<Device *> &made);
  ~MultiDevice() override;

  // True when there is at least one sub-device and every description gave
  // one: anything else cannot divide work.
  bool complete() const { return complete_; }

  const std::string &error_message() override;
  void mem_alloc(device_memory &mem, MemoryType type) override;
  void mem_copy_to(device_memory &mem) override;
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override;
  void mem_zero(device_memory &mem) override;
  void mem_free(device_memory &mem) override;
  void const_copy_to(const char *name, void *host, size_t size) override;
  void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) override;
  void tex_free(device_memory &mem) override;
  void pixels_alloc(device_memory &mem) override;
  void pixels_copy_from(device_memory &mem, int y, int w, int h) override;
  void pixels_free(device_memory &mem) override;
  void *shading_system_memory() override { return nullptr; }
  bool load_kernels(const DeviceRequestedFeatures &requested_features) override;
  int get_split_task_count(DeviceTask &task) override;
  void task_add(DeviceTask &task) override;
  void task_wait() override;
  void task_wait_oldest() override;
  void task_cancel() override;
  void draw_pixels(device_memory &rgba, int y, int w, int h, int dx, int dy, int width, int height,
                   bool transparent, const DisplayDrawCallbacks &draw_params) override;
  void map_tile(Device *sub_device, RenderTile &tile) override;
  int device_number(Device *sub_device) override;

  std::vector<SubDevice> devices;
  // Never decreases, so no handle is given twice.
  uint64_t next_key = 1;
  // Updated by every sub-device.
  Stats sub_stats;

 private:
  // A stretch [begin, end) of a record's units and the sub-device that last
  // wrote it; -1 when none did since the copies last agreed.
  struct Piece {
    int64_t begin, end;
    int sub;
  };
  // Sub-devices with memory of their own hold a task's results only where
  // they ran it, so each record remembers which sub-device wrote which
  // units (shader outputs: output elements; render and display buffers:
  // pixels) and is read back from there.
  class Writers {
   public:
    void assign(int64_t begin, int64_t end, int sub);
    void pieces(int64_t begin, int64_t end, std::vector<Piece> &out) const;

   private:
    struct Run {
      int64_t end;
      int sub;
    };
    std::map<int64_t, Run> runs_;
  };

  template<typename Alloc> void alloc_each(device_memory &mem, Alloc alloc);
  template<typename Free> void free_each(device_memory &mem, Free free);
  template<typename Call> void translated(device_memory &mem, Call call);

  void wrote(uint64_t key, int64_t begin, int64_t end, int sub);
  void wrote_rows(uint64_t key, int64_t first, int w, int y, int h, int stride, int sub);
  void forget(uint64_t key);
  // The pieces of rows y .. y + h - 1 of w units, each with the sub-device
  // to read it from: its writer, else the sub-device whose band of h / n
  // rows holds it. Neighbouring pieces of one sub-device are joined.
  std::vector<Piece> row_pieces(uint64_t key, int y, int w, int h);
  // Film-convert parts: the rectangles of render-buffer pixels each
  // sub-device wrote (unwritten ones in row bands), each with its
  // sub-device.
  void film_parts(DeviceTask &task, std::vector<std::pair<DeviceTask, int>> &parts);

  bool complete_ = true;
  std::mutex writers_mutex_;
  std::map<uint64_t, Writers> writers_;
};

// A new multi-device of info.multi_devices; null when the list is empty or
// an entry cannot be made.
Device *device_multi_create(DeviceInfo &info, Stats &stats, bool background);
// Adds the multi-device entries of the list: per kind at most one without
// and one with a display device.
void device_multi_info(vector<DeviceInfo> &devices);
// Adds one entry of the devices of kind with that display use and shading
// when at least two qualify (and one drives a display, with with_display):
// at the front without a display device, at the end with one.
bool device_multi_add(vector<DeviceInfo> &devices, DeviceType kind, bool with_display,
                      bool with_advanced_shading, const char *id_format, int num);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_MULTI_H

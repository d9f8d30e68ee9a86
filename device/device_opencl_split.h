#ifndef DEVICE_DEVICE_OPENCL_SPLIT_H
#define DEVICE_DEVICE_OPENCL_SPLIT_H

// The OpenCL device that traces paths in eleven small stage kernels over a
// pool of rays kept on the device, one ray per work item; the host reads
// back one state byte per ray after each batch of iterations.

#include <string>

#include "device/device_opencl_base.h"
#include "util/types.h"

namespace vlt {

// A piece of a tile, with where its first pixel lies in the tile's buffer
// and random states.
struct SplitTile : RenderTile {
  int buffer_origin_x = 0;
  int buffer_origin_y = 0;
  int rng_origin_x = 0;
  int rng_origin_y = 0;
  int parent_stride = 0;
};

// Rays whose buffers fit in `allocatable_memory` beside the fixed needs of
// a tile of tile_w x tile_h; 0 when the fixed needs alone do not fit.
size_t split_feasible_ray_count(size_t allocatable_memory, int tile_w, int tile_h,
                                size_t output_record_size, int max_closure,
                                size_t named_buffer_size);
// The largest tile of at most `rays` rays, 64 wide or more; (0, 0) when
// fewer than 64 rays fit.
int2 split_largest_tile_size(size_t rays);
// The piece size a tile is cut into so that a piece has at most
// largest.x * largest.y rays (which must be 64 or more).
int2 split_piece_size(int w, int h, int2 largest);
// The pieces of a tile, row by row; each piece's stride is its own width.
vector<SplitTile> split_tiles(const RenderTile &tile, int2 piece);
// The first batch of the next tile: longer by the extra batches this tile
// needed, else 8 shorter (never below 8).
unsigned int split_next_path_iterations(unsigned int total, int extra_batches);

class OpenCLDeviceSplitKernel : public OpenCLDeviceBase {
 public:
  enum { NUM_STAGES = 11 };
  static const char *const stage_names[NUM_STAGES];

  OpenCLDeviceSplitKernel(const DeviceInfo &info, Stats &stats, bool background);
  ~OpenCLDeviceSplitKernel() override;

  bool load_kernels(const DeviceRequestedFeatures &requested_features) override;
  void thread_run(DeviceTask *task) override;
  std::string base_program_build_options(const DeviceRequestedFeatures &features) override;
  // Built with the request's features, the base program is this device's
  // own: never stored in the process cache.
  int base_program_cache_kind() override;

  // The stage programs' options of a request.
  std::string stage_program_build_options(const DeviceRequestedFeatures &features);
  size_t feasible_ray_count(const int tile_size[2], cl_mem data);
  // Traces every sample of one piece; false when a launch or the read of
  // the ray states failed, which ends the tile.
  bool path_trace(DeviceTask &task, SplitTile &tile, int2 largest);

  cl_program stage_program(int i) const { return stage_programs[i]; }
  unsigned int path_iterations() const { return path_iterations_; }
  bool first_tile() const { return first_tile_; }
  // Rays the per-ray buffers were made for.
  size_t buffer_rays() const { return buffer_rays_; }

 protected:
  // Every stage launch goes through here (the tests watch them).
  virtual bool enqueue_stage(int stage, const size_t global[2], const size_t local[2]);
  // Reads the first n ray states into ray_state_host.
  virtual bool read_ray_states(size_t n);

  void path_trace_task(DeviceTask &task) override;
  // Makes the 24 buffers for `rays` rays and `work_groups` groups, unless
  // those made before are large enough.
  bool make_buffers(size_t rays, size_t work_groups);
  void release_buffers();
  void bind_stage_arguments(const SplitTile &tile, cl_mem data);

  cl_kernel stage_kernels[NUM_STAGES] = {};
  cl_program stage_programs[NUM_STAGES] = {};
  cl_mem rng_states = nullptr;
  cl_mem throughputs = nullptr;
  cl_mem transparencies = nullptr;
  cl_mem radiances = nullptr;
  cl_mem rays = nullptr;
  cl_mem path_states = nullptr;
  cl_mem hits = nullptr;
  cl_mem globals_record = nullptr;
  cl_mem shading_records = nullptr;
  cl_mem shadow_shading_records = nullptr;
  cl_mem direct_light_evals = nullptr;
  cl_mem direct_light_flags = nullptr;
  cl_mem direct_light_rays = nullptr;
  cl_mem ao_values_a = nullptr;
  cl_mem ao_values_b = nullptr;
  cl_mem ao_rays = nullptr;
  cl_mem shadow_hits = nullptr;
  cl_mem ray_state = nullptr;
  cl_mem sample_outputs = nullptr;
  cl_mem work_indices = nullptr;
  cl_mem queue_slots = nullptr;
  cl_mem queue_counters = nullptr;
  cl_mem queue_flag = nullptr;
  cl_mem work_pool = nullptr;
  size_t output_record_size = 0;
  size_t allocatable_memory = 0;
  vector<uint8_t> ray_state_host;
  unsigned int path_iterations_ = 8;
  unsigned int max_work_groups = 0;
  int max_closure = -1;
  bool first_tile_ = true;
  // What the buffers were made for.
  size_t buffer_rays_ = 0;
  size_t buffer_work_groups_ = 0;
  size_t buffer_output_record_size_ = 0;
};

}  // namespace vlt

#endif

#include "device/device_opencl_split.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kernel/kernel_arrays.h"
#include "util/logging.h"
#include "util/path.h"
#include "util/string.h"

namespace vlt {

namespace {

// The record the first stage leaves for the others: the kernel context
// (the constant block and the 38 arrays) and two buffers only it is given.
struct SplitGlobalsLayout {
  uint64_t data;
  uint64_t arrays[KERNEL_NUM_ARRAYS];
  uint64_t scratch;
  uint64_t shadow;
};
static_assert(sizeof(SplitGlobalsLayout) == 328, "globals record");

// Bytes of one ray's shading record.
size_t shading_record_size(int max_closure) { return 448 + 80 * size_t(std::max(max_closure, 0)); }

int round_up_64(int v) { return ((v - 1) / 64 + 1) * 64; }

enum Stage {
  DATA_INIT = 0,
  SCENE_INTERSECT,
  LAMP_EMISSION,
  QUEUE_ENQUEUE,
  BACKGROUND_BUFFER_UPDATE,
  SHADER_EVAL,
  HOLDOUT_EMISSION_BLURRING_PATHTERMINATION_AO,
  DIRECT_LIGHTING,
  SHADOW_BLOCKED,
  NEXT_ITERATION_SETUP,
  SUM_ALL_RADIANCE,
};

}  // namespace

const char *const OpenCLDeviceSplitKernel::stage_names[NUM_STAGES] = {
    "data_init",
    "scene_intersect",
    "lamp_emission",
    "queue_enqueue",
    "background_buffer_update",
    "shader_eval",
    "holdout_emission_blurring_pathtermination_ao",
    "direct_lighting",
    "shadow_blocked",
    "next_iteration_setup",
    "sum_all_radiance",
};

/* Sizes and pieces. */

size_t split_feasible_ray_count(size_t allocatable_memory, int tile_w, int tile_h,
                                size_t output_record_size, int max_closure,
                                size_t named_buffer_size) {
  const uint64_t x = uint64_t(std::max(tile_w, 0)), y = uint64_t(std::max(tile_h, 0));
  const uint64_t pixels = x * y;
  const uint64_t groups = x > 0 ? (((x - 1) / 64 + 1) * 64 * y) / 64 : 0;
  const uint64_t fixed = 4 * pixels + pixels * output_record_size + 4 * groups +
                         named_buffer_size + 5000345;
  // The fixed needs alone may exceed the memory: no ray fits (the
  // difference would wrap to a huge count).
  if (fixed >= allocatable_memory) return 0;
  const uint64_t per_ray = output_record_size + 240 * uint64_t(std::max(max_closure, 0)) + 2593;
  return size_t((allocatable_memory - fixed) / per_ray);
}

int2 split_largest_tile_size(size_t rays) {
  if (rays < 64) return make_int2(0, 0);
  // Tiles stay small next to a 32-bit ray count.
  const size_t f = std::min<size_t>(rays, size_t(1) << 30);
  const int s = int(std::sqrt(double(f)));
  const int r = s > 0 ? round_up_64(s) : 64;
  if (size_t(r) * size_t(s) <= f) return make_int2(r, s);
  if (s >= 64) return make_int2(s / 64 * 64, s);
  // Fewer than 4096 rays: one row of groups of 64 as high as fits.
  return make_int2(64, int(f / 64));
}

int2 split_piece_size(int w, int h, int2 largest) {
  int px = round_up_64(w), py = h;
  const int64_t most = int64_t(largest.x) * largest.y;
  while (int64_t(px) * py > most) {
    // A piece is never narrower than one group of 64.
    if (px < py || px <= 64)
      py = std::max(py / 2, 1);
    else
      px = round_up_64(px / 2);
    if (px == 64 && py == 1) break;
  }
  return make_int2(px, py);
}

vector<SplitTile> split_tiles(const RenderTile &tile, int2 piece) {
  vector<SplitTile> pieces;
  const int columns = (tile.w - 1) / piece.x + 1;
  const int rows = (tile.h - 1) / piece.y + 1;
  const int64_t e = int64_t(tile.stride * tile.y + tile.offset + tile.x);
  const uint64_t stride = uint64_t(std::max(tile.stride, 1));
  const int base_y = int(uint64_t(e) / stride), base_x = int(uint64_t(e) % stride);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      SplitTile p;
      static_cast<RenderTile &>(p) = tile;
      p.x = tile.x + c * piece.x;
      p.y = tile.y + r * piece.y;
      p.w = c == columns - 1 ? tile.w - c * piece.x : piece.x;
      p.h = r == rows - 1 ? tile.h - r * piece.y : piece.y;
      p.stride = p.w;
      p.parent_stride = tile.stride;
      p.buffer_origin_x = p.rng_origin_x = c * piece.x + base_x;
      p.buffer_origin_y = p.rng_origin_y = r * piece.y + base_y;
      pieces.push_back(p);
    }
  }
  return pieces;
}

unsigned int split_next_path_iterations(unsigned int total, int extra_batches) {
  if (extra_batches > 0) return total;
  return total > 8 ? total - 8 : 8;
}

/* Device. */

OpenCLDeviceSplitKernel::OpenCLDeviceSplitKernel(const DeviceInfo &info, Stats &stats,
                                                 bool background)
    : OpenCLDeviceBase(info, stats, background) {
  if (device_id_ == nullptr) return;
  cl_ulong size = 0;
  last_error = __clewGetDeviceInfo(device_id_, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(size), &size,
                                   nullptr);
  allocatable_memory = last_error == CL_SUCCESS ? size_t(size) : 0;
  if (platform_name == "AMD Accelerated Parallel Processing") allocatable_memory >>= 1;
}

OpenCLDeviceSplitKernel::~OpenCLDeviceSplitKernel() {
  // The task thread may still use the kernels and buffers.
  task_pool.stop();
  for (cl_kernel &kernel : stage_kernels) {
    if (kernel != nullptr) __clewReleaseKernel(kernel);
    kernel = nullptr;
  }
  release_buffers();
  for (cl_program &program : stage_programs) {
    if (program != nullptr) __clewReleaseProgram(program);
    program = nullptr;
  }
}

std::string OpenCLDeviceSplitKernel::base_program_build_options(
    const DeviceRequestedFeatures &features) {
  return features.get_build_options();
}

int OpenCLDeviceSplitKernel::base_program_cache_kind() {
  VLOG(2) << "Skip storing kernel in cache, not supported by split kernel.";
  return -1;
}

std::string OpenCLDeviceSplitKernel::stage_program_build_options(
    const DeviceRequestedFeatures &features) {
  std::string options = "-D__SPLIT_KERNEL__ -D__WORK_STEALING__ " + features.get_build_options();
  cl_device_type type = 0;
  last_error = __clewGetDeviceInfo(device_id_, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
  if (type == CL_DEVICE_TYPE_GPU) options += " -D__COMPUTE_DEVICE_GPU__";
  return options;
}

bool OpenCLDeviceSplitKernel::load_kernels(const DeviceRequestedFeatures &requested_features) {
  // The stages trace plain paths only: a scene that needs more would
  // render without it.
  std::string missing;
  if (requested_features.use_volume) missing += ", volumes";
  if (requested_features.use_subsurface) missing += ", subsurface scattering";
  if (requested_features.use_integrator_branched) missing += ", the branched path integrator";
  if (!missing.empty()) {
    report_error("The OpenCL split kernel does not support " + missing.substr(2) +
                 ", which this scene needs");
    return false;
  }
  if (!OpenCLDeviceBase::load_kernels(requested_features)) return false;
  const std::string options = stage_program_build_options(requested_features);
  for (int i = 0; i < NUM_STAGES; ++i) {
    if (stage_programs[i] != nullptr) continue;
    const std::string name = stage_names[i];
    if (!load_program(stage_names[i], "kernels/opencl/kernel_" + name + ".cl", options, -1,
                      &stage_programs[i], "_" + name)) {
      std::fprintf(stderr, "Faled to compile %s\n", stage_names[i]);
      return false;
    }
  }
  for (int i = 0; i < NUM_STAGES; ++i) {
    if (stage_kernels[i] != nullptr) continue;
    const std::string kernel = std::string("kernel_ocl_path_trace_") + stage_names[i];
    if (!create_kernel(stage_programs[i], kernel.c_str(), &stage_kernels[i])) {
      std::fprintf(stderr, "Missing kernel kernel_ocl_path_trace_%s\n", stage_names[i]);
      return false;
    }
  }
  max_closure = requested_features.max_closure;
  return true;
}

void OpenCLDeviceSplitKernel::thread_run(DeviceTask *task) { run_task(*task); }

size_t OpenCLDeviceSplitKernel::feasible_ray_count(const int tile_size[2], cl_mem data) {
  return split_feasible_ray_count(allocatable_memory, tile_size[0], tile_size[1],
                                  output_record_size, max_closure,
                                  total_named_buffer_size(data));
}

void OpenCLDeviceSplitKernel::path_trace_task(DeviceTask &task) {
  const cl_mem data = constant_block("__data");
  if (data == nullptr) return;
  bool initialized = false, split = false;
  int2 largest = make_int2(0, 0);
  const int *requested = task.requested_tile_size;
  RenderTile tile;
  while (task.acquire_tile(this, tile)) {
    if (!initialized) {
      // The random states hold one seed per pixel of the render buffer,
      // whether it holds the tile or the whole frame.
      size_t size = 0, seeds = 0;
      last_error = __clewGetMemObjectInfo(reinterpret_cast<cl_mem>(tile.buffer), CL_MEM_SIZE,
                                          sizeof(size), &size, nullptr);
      __clewGetMemObjectInfo(reinterpret_cast<cl_mem>(tile.rng_state), CL_MEM_SIZE,
                             sizeof(seeds), &seeds, nullptr);
      const size_t pixels = seeds / sizeof(uint);
      output_record_size = pixels > 0 ? size / pixels : 0;
      // A requested size of 0 (unset) falls back to the tile's own.
      const int tile_size[2] = {requested[0] > 0 ? requested[0] : tile.w,
                                requested[1] > 0 ? requested[1] : tile.h};
      largest = split_largest_tile_size(feasible_ray_count(tile_size, data));
      if (largest.x == 0) {
        report_error(string_printf(
            "OpenCL split kernel: insufficient device memory for the ray buffers of a %dx%d "
            "tile (%zu bytes allocatable)",
            tile_size[0], tile_size[1], allocatable_memory));
        task.release_tile(tile);
        return;
      }
      split = int64_t(round_up_64(tile_size[0])) * tile_size[1] >
              int64_t(largest.x) * largest.y;
      if (!split) largest = make_int2(round_up_64(tile_size[0]), tile_size[1]);
      initialized = true;
    }
    // The tile's place in its buffers comes from its offset, for one piece
    // as for many.
    const int2 piece = split ? split_piece_size(tile.w, tile.h, largest)
                             : make_int2(std::max(tile.w, 1), std::max(tile.h, 1));
    const vector<SplitTile> pieces = split_tiles(tile, piece);
    if (split && background && pieces.size() > 1)
      std::fprintf(stderr,
                   "Message : Tiles need to be split further inside path trace (due to "
                   "insufficient device-global-memory for split kernel to function) \n"
                   "The current tile of dimensions %dx%d is split into tiles of dimension "
                   "%dx%d for render \n",
                   tile.w, tile.h, piece.x, piece.y);
    for (SplitTile p : pieces) {
      if (!path_trace(task, p, largest)) break;
    }
    tile.sample = tile.start_sample + tile.num_samples;
    __clewFinish(cqCommandQueue);
    task.release_tile(tile);
  }
}

bool OpenCLDeviceSplitKernel::make_buffers(size_t n, size_t work_groups) {
  if (buffer_rays_ >= n && buffer_work_groups_ >= work_groups &&
      buffer_output_record_size_ >= output_record_size && ray_state != nullptr)
    return true;
  // A larger tile than the buffers were made for: make them anew.
  release_buffers();
  const size_t S = shading_record_size(max_closure);
  struct {
    cl_mem *buffer;
    size_t size;
  } const list[] = {
      {&work_pool, 4 * work_groups},
      {&queue_counters, 16},
      {&queue_flag, 1},
      {&globals_record, sizeof(SplitGlobalsLayout)},
      {&shading_records, S * n},
      {&shadow_shading_records, 2 * S * n},
      {&rng_states, 4 * n},
      {&throughputs, 16 * n},
      {&transparencies, 4 * n},
      {&radiances, 464 * n},
      {&rays, 112 * n},
      {&path_states, 184 * n},
      {&hits, 24 * n},
      {&ao_values_a, 16 * n},
      {&ao_values_b, 16 * n},
      {&ao_rays, 112 * n},
      {&direct_light_evals, 112 * n},
      {&direct_light_flags, 4 * n},
      {&direct_light_rays, 112 * n},
      {&shadow_hits, 48 * n},
      {&ray_state, n},
      {&queue_slots, 20 * n},
      {&work_indices, 4 * n},
      {&sample_outputs, std::max<size_t>(output_record_size, 1) * n},
  };
  for (const auto &b : list) {
    *b.buffer = __clewCreateBuffer(context_, CL_MEM_READ_WRITE, std::max<size_t>(b.size, 1),
                                   nullptr, &last_error);
    if (last_error != CL_SUCCESS) {
      *b.buffer = nullptr;
      check_result(last_error, "clCreateBuffer");
      release_buffers();
      return false;
    }
  }
  ray_state_host.assign(n, 0);
  buffer_rays_ = n;
  buffer_work_groups_ = work_groups;
  buffer_output_record_size_ = output_record_size;
  max_work_groups = unsigned(work_groups);
  return true;
}

void OpenCLDeviceSplitKernel::release_buffers() {
  for (cl_mem *b :
       {&rng_states, &throughputs, &transparencies, &radiances, &rays, &path_states, &hits,
        &globals_record, &shading_records, &shadow_shading_records, &direct_light_evals,
        &direct_light_flags, &direct_light_rays, &ao_values_a, &ao_values_b, &ao_rays,
        &shadow_hits, &ray_state, &sample_outputs, &work_indices, &queue_slots,
        &queue_counters, &queue_flag, &work_pool}) {
    if (*b != nullptr) __clewReleaseMemObject(*b);
    *b = nullptr;
  }
  ray_state_host.clear();
  buffer_rays_ = buffer_work_groups_ = buffer_output_record_size_ = 0;
}

void OpenCLDeviceSplitKernel::bind_stage_arguments(const SplitTile &tile, cl_mem data) {
  typedef KernelArgument A;
  const cl_mem buffer = reinterpret_cast<cl_mem>(tile.buffer);
  const cl_mem rng_state = reinterpret_cast<cl_mem>(tile.rng_state);
  const int queue_size = round_up_64(tile.w) * tile.h;
  const int parallel_samples = 1;
  const int end_sample = tile.start_sample + tile.num_samples;
  cl_kernel *k = stage_kernels;

  int narg = bind_kernel_args(
      k[DATA_INIT], 0,
      {A(&globals_record), A(&shadow_shading_records), A(&data), A(&sample_outputs),
       A(&rng_state), A(&rng_states), A(&throughputs), A(&transparencies), A(&radiances),
       A(&rays), A(&path_states), A(&shadow_hits), A(&ray_state)});
  bind_named_buffer_args(k[DATA_INIT], &narg);
  bind_kernel_args(k[DATA_INIT], narg,
                   {A(tile.start_sample), A(tile.x), A(tile.y), A(tile.w), A(tile.h),
                    A(tile.offset), A(tile.stride), A(tile.rng_origin_x), A(tile.rng_origin_y),
                    A(tile.parent_stride), A(&queue_slots), A(&queue_counters), A(queue_size),
                    A(&queue_flag), A(&work_indices), A(&work_pool), A(tile.num_samples),
                    A(parallel_samples)});
  bind_kernel_args(k[SCENE_INTERSECT], 0,
                   {A(&globals_record), A(&data), A(&rng_states), A(&rays), A(&path_states),
                    A(&hits), A(&ray_state), A(tile.w), A(tile.h), A(&queue_slots),
                    A(&queue_counters), A(queue_size), A(&queue_flag), A(parallel_samples)});
  bind_kernel_args(k[LAMP_EMISSION], 0,
                   {A(&globals_record), A(&data), A(&throughputs), A(&radiances), A(&rays),
                    A(&path_states), A(&hits), A(&ray_state), A(tile.w), A(tile.h),
                    A(&queue_slots), A(&queue_counters), A(queue_size), A(&queue_flag),
                    A(parallel_samples)});
  bind_kernel_args(k[QUEUE_ENQUEUE], 0,
                   {A(&queue_slots), A(&queue_counters), A(&ray_state), A(queue_size)});
  bind_kernel_args(k[BACKGROUND_BUFFER_UPDATE], 0,
                   {A(&globals_record), A(&data), A(&sample_outputs), A(&rng_state),
                    A(&rng_states), A(&throughputs), A(&radiances), A(&rays), A(&path_states),
                    A(&transparencies), A(&ray_state), A(tile.w), A(tile.h), A(tile.x),
                    A(tile.y), A(tile.stride), A(tile.rng_origin_x), A(tile.rng_origin_y),
                    A(tile.parent_stride), A(&work_indices), A(&queue_slots),
                    A(&queue_counters), A(queue_size), A(end_sample), A(tile.start_sample),
                    A(&work_pool), A(tile.num_samples), A(parallel_samples)});
  bind_kernel_args(k[SHADER_EVAL], 0,
                   {A(&globals_record), A(&data), A(&shading_records), A(&rng_states), A(&rays),
                    A(&path_states), A(&hits), A(&ray_state), A(&queue_slots),
                    A(&queue_counters), A(queue_size)});
  bind_kernel_args(k[HOLDOUT_EMISSION_BLURRING_PATHTERMINATION_AO], 0,
                   {A(&globals_record), A(&data), A(&shading_records), A(&sample_outputs),
                    A(&rng_states), A(&throughputs), A(&transparencies), A(&radiances),
                    A(&path_states), A(&hits), A(&ao_values_a), A(&ao_values_b), A(&ao_rays),
                    A(tile.w), A(tile.h), A(tile.x), A(tile.y), A(tile.stride), A(&ray_state),
                    A(&work_indices), A(&queue_slots), A(&queue_counters), A(queue_size),
                    A(tile.start_sample), A(parallel_samples)});
  bind_kernel_args(k[DIRECT_LIGHTING], 0,
                   {A(&globals_record), A(&data), A(&shading_records), A(&rng_states),
                    A(&path_states), A(&direct_light_flags), A(&direct_light_rays),
                    A(&direct_light_evals), A(&ray_state), A(&queue_slots), A(&queue_counters),
                    A(queue_size)});
  bind_kernel_args(k[SHADOW_BLOCKED], 0,
                   {A(&globals_record), A(&data), A(&path_states), A(&direct_light_rays),
                    A(&ao_rays), A(&ray_state), A(&queue_slots), A(&queue_counters),
                    A(queue_size)});
  bind_kernel_args(k[NEXT_ITERATION_SETUP], 0,
                   {A(&globals_record), A(&data), A(&shading_records), A(&rng_states),
                    A(&throughputs), A(&radiances), A(&rays), A(&path_states),
                    A(&direct_light_rays), A(&direct_light_flags), A(&direct_light_evals),
                    A(&ao_rays), A(&ao_values_b), A(&ao_values_a), A(&ray_state),
                    A(&queue_slots), A(&queue_counters), A(queue_size), A(&queue_flag)});
  bind_kernel_args(k[SUM_ALL_RADIANCE], 0,
                   {A(&data), A(&buffer), A(&sample_outputs), A(parallel_samples), A(tile.w),
                    A(tile.h), A(tile.stride), A(tile.buffer_origin_x), A(tile.buffer_origin_y),
                    A(tile.parent_stride), A(tile.start_sample)});
}

bool OpenCLDeviceSplitKernel::enqueue_stage(int stage, const size_t global[2],
                                            const size_t local[2]) {
  const cl_int err = __clewEnqueueNDRangeKernel(cqCommandQueue, stage_kernels[stage], 2, nullptr,
                                                global, local, 0, nullptr, nullptr);
  if (err == CL_SUCCESS) return true;
  check_result(err, "clEnqueueNDRangeKernel");
  report_error(
      string_printf("OpenCL error: %s in clEnqueueNDRangeKernel()", opencl_error_string(err)));
  return false;
}

bool OpenCLDeviceSplitKernel::read_ray_states(size_t n) {
  last_error = __clewEnqueueReadBuffer(cqCommandQueue, ray_state, CL_TRUE, 0, n,
                                       ray_state_host.data(), 0, nullptr, nullptr);
  if (last_error == CL_SUCCESS) return true;
  check_result(last_error, "clEnqueueReadBuffer");
  return false;
}

bool OpenCLDeviceSplitKernel::path_trace(DeviceTask &task, SplitTile &tile, int2 largest) {
  const cl_mem data = constant_block("__data");
  if (data == nullptr) return false;
  const size_t local[2] = {64, 1};
  const size_t global[2] = {size_t(round_up_64(tile.w)), size_t(tile.h)};
  const size_t queue_size = global[0] * global[1];
  // Sized for the task's largest tile, and for any tile beyond it.
  const size_t largest_rays = size_t(std::max(largest.x, 0)) * size_t(std::max(largest.y, 0));
  const size_t largest_groups = size_t((std::max(largest.x, 1) - 1) / 64 + 1) *
                                size_t(std::max(largest.y, 0));
  if (!make_buffers(std::max(largest_rays, queue_size),
                    std::max(largest_groups, queue_size / 64))) {
    first_tile_ = false;
    return false;
  }
  bind_stage_arguments(tile, data);
  if (!enqueue_stage(DATA_INIT, global, local)) return false;

  int extra_batches = 0;
  unsigned int total = path_iterations_;
  bool cancelled = false;
  const size_t shadow_global[2] = {2 * global[0], global[1]};
  for (bool active = true; active;) {
    for (unsigned int i = 0; i < path_iterations_ && !cancelled; ++i) {
      for (int stage = SCENE_INTERSECT; stage <= NEXT_ITERATION_SETUP; ++stage) {
        if (!enqueue_stage(stage, stage == SHADOW_BLOCKED ? shadow_global : global, local))
          return false;
      }
      cancelled = task.get_cancel() || task_pool.canceled();
    }
    // A failed read ends the tile: the states it would show are unknown.
    if (!read_ray_states(queue_size)) return false;
    active = std::any_of(ray_state_host.begin(), ray_state_host.begin() + queue_size,
                         [](uint8_t s) { return s != 1; });
    if (active) {
      ++extra_batches;
      path_iterations_ = 8;
      total += 8;
    }
    if (task.get_cancel() || task_pool.canceled()) {
      cancelled = true;
      break;
    }
  }
  if (!cancelled) {
    const size_t sum_local[2] = {16, 16};
    const size_t sum_global[2] = {size_t((tile.w - 1) / 16 + 1) * 16,
                                  size_t((tile.h - 1) / 16 + 1) * 16};
    if (!enqueue_stage(SUM_ALL_RADIANCE, sum_global, sum_local)) return false;
  }
  path_iterations_ = split_next_path_iterations(total, extra_batches);
  first_tile_ = false;
  return true;
}

}  // namespace vlt

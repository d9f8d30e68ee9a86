/*
 * Builds the tables for sampling background directions by brightness. The device first computes
 * the colours of a square grid, the conditional step turns each grid row into a table, and the
 * marginal step does the same with the row integrals; each step reads the result of the one
 * before, so the order is fixed. In a table, x holds an entry's value and y the cumulative share
 * before it, while the extra entry at index res holds the integral in x and 1 in y.
 */
#include "render/background_map.h"

#include <algorithm>
#include <cmath>
#include <list>

#include "device/device.h"
#include "device/device_task.h"
#include "render/device_scene.h"
#include "util/math.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {

void evaluate_background_map(Device *device, DeviceScene *dscene, int res,
                             vector<float3> &pixels, Progress &progress) {
  // res must be positive, and at most 46340 for the square to fit in an int.
  const int num = res * res;
  const float inv_res = 1.0f / float(res);

  device_vector<uint4> d_input;
  uint4 *input = d_input.resize(num);
  for (int y = 0; y < res; y++) {
    for (int x = 0; x < res; x++) {
      const float u = float(x) * inv_res;
      const float v = float(y) * inv_res;
      // The coordinates travel as raw float bits in integer fields, so no precision is lost.
      input[y * res + x] = make_uint4(float_as_uint(u), float_as_uint(v), 0, 0);
    }
  }

  device_vector<float4> d_output;
  float4 *output = d_output.resize(num);
  std::fill(output, output + num, make_float4(0.0f, 0.0f, 0.0f, 0.0f));

  device->const_copy_to("__data", &dscene->data, sizeof(dscene->data));
  device->mem_alloc(d_input, MEM_READ_ONLY);
  device->mem_copy_to(d_input);
  device->mem_alloc(d_output, MEM_WRITE_ONLY);

  DeviceTask task(DeviceTask::SHADER);
  task.shader_input = d_input.device_pointer;
  task.shader_output = d_output.device_pointer;
  task.shader_eval_type = 1;  // background
  task.shader_x = 0;
  task.shader_w = num;
  task.num_samples = 1;
  // Cancelling reaches the parts through this callback. The loop below still visits each part and
  // nothing is returned, so the caller has to ask progress whether the pixels are complete.
  task.get_cancel = [&progress] { return progress.get_cancel(); };

  // Each part's results reach the host before the next part starts.
  std::list<DeviceTask> parts;
  task.split(parts, 1, BACKGROUND_MAP_PART_SIZE);
  for (DeviceTask &part : parts) {
    device->task_add(part);
    device->task_wait();
    device->mem_copy_from(d_output, part.shader_x, 1, part.shader_w, sizeof(float4));
  }

  device->mem_free(d_input);
  device->mem_free(d_output);
  d_input.clear();

  pixels.resize(size_t(num));
  for (int i = 0; i < num; i++) {
    pixels[i] = make_float3(output[i].x, output[i].y, output[i].z);
  }
}

void build_background_cdf_rows(int start, int end, int res, int w, const vector<float3> &pixels,
                               float2 *cond_cdf) {
  const float inv_res = 1.0f / float(res);
  for (int i = start; i < end; i++) {
    float2 *row = cond_cdf + size_t(i) * size_t(w);
    // Rows near the poles cover less solid angle.
    const float s = std::sin((float(i) + 0.5f) * kPi * inv_res);
    for (int j = 0; j < res; j++) {
      const float3 p = pixels[size_t(i) * size_t(res) + size_t(j)];
      // The half-row offset in s takes the row's centre, so the first row keeps some weight: with
      // res 2 both rows get about 0.707.
      row[j].x = ((p.x + p.y) + p.z) * (1.0f / 3.0f) * s;
    }
    row[0].y = 0.0f;
    for (int j = 1; j < res; j++) {
      // A running integral, not yet normalised. With res 2 and values 1 and 3, y becomes 0 and 0.5
      // and the total is 3 * 0.5 + 0.5 = 2; the division below then gives 0 and 0.25.
      row[j].y = row[j - 1].y + row[j - 1].x * inv_res;
    }
    const float total = row[res - 1].x * inv_res + row[res - 1].y;
    row[res].x = total;
    // A black row skips the division by zero and keeps y at 0 up to the final 1.
    if (total > 0.0f) {
      const float inv_total = 1.0f / total;
      for (int j = 1; j < res; j++) {
        row[j].y *= inv_total;
      }
    }
    // Set outright, so rounding in the sums cannot leave the end of the table off 1.
    row[res].y = 1.0f;
  }
}

void build_background_marginal_cdf(int res, int w, const float2 *cond_cdf, float2 *marg_cdf) {
  const float inv_res = 1.0f / float(res);
  // Entry res of each row holds its integral, so all rows must be finished by now. Row integrals 2
  // and 6 with res 2 give a total of 4 and y values 0, 0.25 and 1.
  marg_cdf[0].x = cond_cdf[res].x;
  marg_cdf[0].y = 0.0f;
  for (int i = 1; i < res; i++) {
    marg_cdf[i].x = cond_cdf[size_t(i) * size_t(w) + size_t(res)].x;
    marg_cdf[i].y = marg_cdf[i - 1].y + marg_cdf[i - 1].x * inv_res;
  }
  const float total = marg_cdf[res - 1].x / float(res) + marg_cdf[res - 1].y;
  marg_cdf[res].x = total;
  if (total > 0.0f) {
    for (int i = 1; i < res; i++) {
      marg_cdf[i].y /= total;
    }
  }
  marg_cdf[res].y = 1.0f;
}

void build_background_cdf(int res, const vector<float3> &pixels, float2 *cond_cdf) {
  const int w = res + 1;
  if (res < BACKGROUND_MAP_PARALLEL_ROWS) {
    build_background_cdf_rows(0, res, res, w, pixels, cond_cdf);
    return;
  }
  // Without started workers the pool's tasks run on this thread.
  const int blocks = std::min(std::max(TaskScheduler::num_threads(), 1), res);
  const int chunk = res / blocks;
  TaskPool pool;
  for (int b = 0; b < blocks; b++) {
    const int start = b * chunk;
    // The last block takes the remainder: 1000 rows in 7 blocks make six of 142 and a last one of
    // 148.
    const int end = b == blocks - 1 ? res : (b + 1) * chunk;
    pool.push([=, &pixels](int /*thread_id*/) {
      build_background_cdf_rows(start, end, res, w, pixels, cond_cdf);
    });
  }
  // The tasks hold pixels by reference and write into cond_cdf, so they must end before this
  // function returns.
  pool.wait_work();
}

}  // namespace vlt

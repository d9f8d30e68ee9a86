// A shader task on the CPU device runs the kernel's shader entries over the
// arrays bound to the device.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "device/device_cpu.h"
#include "util/math.h"
#include "util/task.h"

namespace vlt {
#include "kernel/svm/svm_types.h"
}

namespace vlt {
namespace {

// Evaluates a constant background at two points, with one sample and then with two. The first
// sample must overwrite what the output holds and later ones must add to it: from 9, two samples
// give 3 + 3 = 6, not 15.
TEST(CPUDeviceShaderTask, ConstantBackgroundWritesThenAdds) {
  TaskScheduler::init(2);
  {
    Stats stats;
    DeviceInfo info;
    std::unique_ptr<Device> device(Device::create(info, stats, true));

    // Shader 0: the background (3, 0, 0).
    device_vector<uint4> nodes;
    uint4 *n = nodes.resize(4);
    n[0] = make_uint4(SVM_NODE_SHADER_JUMP, 1, 3, 3);
    // Nodes are made of unsigned integers, so the weight is stored as the bits of the floats, not
    // as converted values.
    n[1] = make_uint4(SVM_NODE_CLOSURE_SET_WEIGHT, float_as_uint(3), float_as_uint(0), float_as_uint(0));
    n[2] = make_uint4(SVM_NODE_CLOSURE_BACKGROUND, 255, 0, 0);
    n[3] = make_uint4(SVM_NODE_END, 0, 0, 0);
    device_vector<uint> flags;
    uint *f = flags.resize(2);
    f[0] = f[1] = 0;
    device->tex_alloc("__svm_nodes", nodes, 0, 0);
    device->tex_alloc("__shader_flag", flags, 0, 0);
    std::unique_ptr<KernelConstants> data(new KernelConstants);
    // Clears the whole block, so every constant that the test does not set is zero.
    std::memset(data.get(), 0, sizeof(KernelConstants));
    data->background.surface_shader = 0;
    device->const_copy_to("__data", data.get(), sizeof(KernelConstants));

    for (int samples : {1, 2}) {
      SCOPED_TRACE(samples);
      uint4 input[2] = {make_uint4(float_as_uint(0.5f), float_as_uint(0.5f), 0, 0),
                        make_uint4(float_as_uint(0.25f), float_as_uint(0.75f), 0, 0)};
      float4 output[2] = {make_float4(9, 9, 9, 9), make_float4(9, 9, 9, 9)};
      float luma[2] = {9, 9};
      DeviceTask task(DeviceTask::SHADER);
      // Buffers are passed as integer addresses of these local arrays, so task_wait must return
      // before they go out of scope.
      task.shader_input = reinterpret_cast<uint64_t>(input);
      task.shader_output = reinterpret_cast<uint64_t>(output);
      task.shader_output_luma = reinterpret_cast<uint64_t>(luma);
      task.shader_eval_type = 1;
      task.shader_w = 2;
      task.num_samples = samples;
      // A fresh task has no cancel callback. This one never cancels, so all samples are run.
      task.get_cancel = [] { return false; };
      device->task_add(task);
      device->task_wait();
      for (int i = 0; i < 2; i++) {
        EXPECT_EQ(output[i].x, 3.0f * samples);
        EXPECT_EQ(output[i].y, 0.0f);
        EXPECT_EQ(output[i].z, 0.0f);
        EXPECT_EQ(output[i].w, 0.0f);
        // 3 x 0.33333334 rounds to 1.
        EXPECT_EQ(luma[i], float(samples));
      }
    }
    // The arrays are released while the device is still alive; it is destroyed at the closing
    // brace, before the scheduler is shut down.
    device->tex_free(nodes);
    device->tex_free(flags);
  }
  TaskScheduler::exit();
}

}  // namespace
}  // namespace vlt

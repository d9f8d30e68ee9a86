// The volume integration on the machine's OpenCL platform (PoCL here)
// against the CPU: the same cases over the same scene, within the
// tolerance that fast maths leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes_closure.h"
#include "util/path.h"

namespace vlt {
namespace volume_opencl_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
#include "cases/volume_case.h"
}  // namespace volume_opencl_test
}  // namespace vlt

#ifdef LUMO_HAVE_OPENCL

#include "opencl_context.h"

namespace {

namespace k = vlt::volume_opencl_test;

// Both the length of the CPU loop and the global work size of the launch, so loop index i and work
// item i compute the same case and fill the same VOLUME_CASE_FLOATS slots of their arrays.
const int kCases = 64;

// An absorbing, scattering medium of different colours on a box.
struct MediumScene {
  MediumScene() {
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::AbsorptionVolumeNode *a = g->create_node<vlt::AbsorptionVolumeNode>();
    a->color = vlt::make_float3(0.8f, 0.6f, 0.9f);
    a->density = 1.0f;
    vlt::ScatterVolumeNode *sc = g->create_node<vlt::ScatterVolumeNode>();
    sc->color = vlt::make_float3(0.3f, 0.5f, 0.7f);
    sc->density = 1.0f;
    sc->anisotropy = 0.4f;
    vlt::AddClosureNode *add = g->create_node<vlt::AddClosureNode>();
    g->connect(a->output("Volume"), add->input("Closure1"));
    g->connect(sc->output("Volume"), add->input("Closure2"));
    g->connect(add->output("Closure"), g->output()->input("Volume"));
    vlt::Shader *shader = s.AddShader(g, "medium");
    object = s.AddBox(vlt::make_float3(0, 0, -50), 1.0f, shader);
    EXPECT_EQ(s.Update(), "");
    // Written straight into the context's constants, the struct that the CPU cases read and that
    // is later uploaded, so both sides march with the same step settings.
    s.context().constants.integrator.volume_step_size = 0.25f;
    s.context().constants.integrator.volume_max_steps = 16;
    shader_id = s.scene().shader_manager->shader_id(shader);
  }
  lumo_test::KernelScene s;
  int object, shader_id;
};

// Builds the OpenCL source by pasting the text of the case header between the kernel headers and a
// generated entry point, so both devices compile the same volume_case.
std::string CaseProgram() {
  std::string cases;
  EXPECT_TRUE(vlt::path_read_text(std::string(LUMO_SOURCE_DIR) + "/tests/kernel/cases/volume_case.h",
                                  cases));
  // KERNEL_ARRAYS is expanded twice under different definitions of KERNEL_ARRAY: first as
  // parameters, each bringing its own leading comma, which is why none stands after "int shader",
  // then as assignments that copy those pointers into kg.
  return "#include \"compat/compat_opencl.h\"\n"
         "#include \"kernel.h\"\n" +
         cases +
         "\n#define KERNEL_ARRAY(type, name) , __global const type *__##name\n"
         "__kernel void volume_cases(__constant KernelConstants *data, __global float *out,\n"
         "                           int object, int shader KERNEL_ARRAYS)\n"
         "#undef KERNEL_ARRAY\n"
         "{\n"
         "  KernelContext kg;\n"
         "  int i = (int)get_global_id(0);\n"
         "  kg.data = data;\n"
         "#define KERNEL_ARRAY(type, name) kg.__##name = __##name;\n"
         "  KERNEL_ARRAYS\n"
         "#undef KERNEL_ARRAY\n"
         "  volume_case(&kg, i, object, shader, out + VOLUME_CASE_FLOATS * i);\n"
         "}\n";
}

TEST(VolumeOpenCL, CasesMatchTheCpu) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  MediumScene m;
  vlt::KernelContext *kg = &m.s.context();
  std::vector<float> cpu(size_t(kCases * VOLUME_CASE_FLOATS), 0.0f);
  for (int i = 0; i < kCases; i++) {
    k::volume_case(kg, i, m.object, m.shader_id, &cpu[size_t(i * VOLUME_CASE_FLOATS)]);
  }
  // The CPU cases leave heap blocks in the scratch area. They are freed only after the last case,
  // and the memset then clears the dangling pointers so that nothing later uses or frees them
  // again.
  std::free(kg->scratch.volume_steps[0]);
  std::free(kg->scratch.volume_steps[1]);
  std::memset(&kg->scratch, 0, sizeof(kg->scratch));

  std::string log;
  cl_program program = cl.Build(CaseProgram(), "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "volume_cases", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Starts at -1 where the CPU array starts at 0, so an untouched result does not pass for a
  // computed zero.
  std::vector<float> gpu(cpu.size(), -1.0f);
  {
    // Argument order must follow the generated signature: buffers 0 and 1 are data and out, then
    // come the two ints as arguments 2 and 3, then the scene arrays from argument 4. The arrays
    // begin at buffer 2, because the ints take argument slots but no buffer.
    lumo_test::LaunchBuffers buffers(cl);
    buffers.Add(sizeof(kg->constants), &kg->constants, CL_MEM_READ_ONLY);
    buffers.Add(gpu.size() * sizeof(float), gpu.data(), CL_MEM_READ_WRITE);
    cl_uint narg = 0;
    buffers.SetArgs(kernel, narg);
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &m.object), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, narg++, sizeof(int), &m.shader_id), CL_SUCCESS);
    buffers.AddArrays(*kg);
    buffers.SetArgs(kernel, narg, 2, buffers.mems.size());
    size_t global = kCases;
    ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    ASSERT_TRUE(buffers.Read(1, gpu.data(), gpu.size() * sizeof(float)));
  }
  clReleaseKernel(kernel);
  clReleaseProgram(program);

  // Fast maths may move a decision that sits on its threshold: a case
  // whose record or free flight decided otherwise is skipped, a few at
  // most; every other value agrees closely.
  int differ = 0, scattered = 0;
  for (int i = 0; i < kCases; i++) {
    const float *c = &cpu[size_t(i * VOLUME_CASE_FLOATS)];
    const float *o = &gpu[size_t(i * VOLUME_CASE_FLOATS)];
    if (c[6] != o[6] || c[16] != o[16]) {
      differ++;
      continue;
    }
    // Counts only cases on which both sides agree, since the others have already been skipped.
    scattered += c[16] == float(k::SEGMENT_SCATTERED);
    for (int j = 0; j < VOLUME_CASE_FLOATS; j++) {
      // The tolerance is absolute up to magnitude 1 and relative above it: 0.1 may be off by
      // 0.002, 5 by 0.01.
      EXPECT_NEAR(o[j], c[j], 2e-3f * std::max(1.0f, std::fabs(c[j]))) << "case " << i << " value " << j;
    }
  }
  // With 64 cases, at most 4 may differ.
  EXPECT_LE(differ, kCases / 16);
  // Keeps the comparison from passing without a single scattering case.
  EXPECT_GT(scattered, 0);
  EXPECT_GT(cpu[6], 1.0f);
}

}  // namespace

#endif  // LUMO_HAVE_OPENCL

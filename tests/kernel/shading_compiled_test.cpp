// Programs as the shader compiler writes them, run by the kernel's shader
// entries.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "render/render_test_util.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_math.h"
#include "shading_harness.h"

#ifdef LUMO_HAVE_OPENCL
#include "opencl_context.h"
#endif

namespace {

using namespace shading_test;

// Builds small shader graphs, has them compiled, copies the compiled entries into the harness's
// Program and runs them on the kernel's entries, then checks the closures that come out. The
// per-class tests take their node types from ShaderNodeTypes and wrap each in a graph with
// BuildClassGraph. On the CPU the closure count is compared with ExpectedClosures; the OpenCL test
// compares with the count of the CPU run instead, so both sides must start from the same shading
// point. RunCompiled makes a new scene per call, so runs do not share one.
TEST(ShadingCompiled, ConstantBackgroundEvaluatesToItsColour) {
  const struct {
    float3 color;
    float strength;
    float3 expected;
  } cases[] = {
      {make_float3(3, 0, 0), 1, make_float3(3, 0, 0)},
      {make_float3(0.5f, 1, 2), 2, make_float3(1, 2, 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.strength);
    vlt::render_test::Compiled compiled([&](vlt::ShaderGraph *g) {
      vlt::BackgroundNode *background = g->create_node<vlt::BackgroundNode>();
      background->color = c.color;
      background->strength = c.strength;
      vlt::render_test::ToSurface(g, background->output("Background"));
    });
    // Zero jump entries are reserved here because the compiled program brings its own; the entries
    // are appended unchanged, so positions in the compiled program stay valid.
    Program program(0);
    for (const vlt::render_test::Entry &e : compiled.s.program()) {
      program.nodes.push_back(uint4{e.x, e.y, e.z, e.w});
    }
    Scene scene;
    scene.Bind(program);
    Input in;
    // The shader's jump entry, behind the scene's default shaders.
    in.shader = 4;
    in.entry = shading_cases::BACKGROUND;
    const Result r = scene.Run(in);
    // Exact comparison works because the products have exact float values: (0.5, 1, 2) times 2 is
    // (1, 2, 4).
    EXPECT_EQ(r.background.x, c.expected.x);
    EXPECT_EQ(r.background.y, c.expected.y);
    EXPECT_EQ(r.background.z, c.expected.z);
    EXPECT_EQ(r.closure_count, 1);
  }
}

}  // namespace

namespace {

using vlt::ShaderGraph;
using vlt::ShaderInput;
using vlt::ShaderNode;
using vlt::ShaderOutput;
using vlt::SocketType;

// One graph per registered shader node class: every input fed by the
// geometry node's position (or a diffuse closure), so that nothing folds;
// every value output read by an emission closure, every closure output
// added to the surface.
struct ClassGraph {
  std::string name;
  // Counts the value outputs, each of which gets its own emission closure.
  int readouts = 0;
  int closure_outputs = 0;
};

// Leaves the graph ready to compile and returns what ExpectedClosures needs to predict the closure
// count. The node is made through its registered type, so one function serves classes unknown at
// compile time.
ClassGraph BuildClassGraph(const vlt::NodeType &type, ShaderGraph *g) {
  ClassGraph info;
  info.name = type.name.string();
  // The cast relies on the caller passing only types registered as SHADER, which ShaderNodeTypes
  // filters for.
  ShaderNode *node = static_cast<ShaderNode *>(type.create(&type));
  g->add(node);
  vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
  for (ShaderInput *in : node->inputs) {
    const std::string socket = in->name().string();
    // These two weights stay unlinked and keep their defaults.
    if (socket == "SurfaceMixWeight" || socket == "VolumeMixWeight") {
      continue;
    }
    if (in->type() == SocketType::CLOSURE) {
      vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
      g->connect(diffuse->output("BSDF"), in);
    }
    else if (in->link == nullptr && (in->type() == SocketType::FLOAT || in->type() == SocketType::INT ||
                                     SocketType::is_float3(in->type()))) {
      // Normal sockets get the normal; floats, integers and the other three-component types get
      // the position, through a conversion where the types differ. Inputs that already have a link
      // are left alone.
      g->connect(geometry->output(in->type() == SocketType::NORMAL ? "Normal" : "Position"), in);
    }
  }
  ShaderOutput *surface = nullptr;
  // Chains closures into one surface: the first is taken as it is, each later one costs an add
  // node, so three closures a, b, c become (a + b) + c with two add nodes.
  auto add = [&](ShaderOutput *closure) {
    if (surface == nullptr) {
      surface = closure;
      return;
    }
    vlt::AddClosureNode *sum = g->create_node<vlt::AddClosureNode>();
    g->connect(surface, sum->input("Closure1"));
    g->connect(closure, sum->input("Closure2"));
    surface = sum->output("Closure");
  };
  for (ShaderOutput *out : node->outputs) {
    if (out->type() == SocketType::CLOSURE) {
      info.closure_outputs++;
      add(out);
    }
    else {
      vlt::EmissionNode *emission = g->create_node<vlt::EmissionNode>();
      g->connect(out, emission->input("Color"));
      info.readouts++;
      add(emission->output("Emission"));
    }
  }
  // A class without outputs leaves the surface input unlinked.
  if (surface != nullptr) {
    g->connect(surface, g->output()->input("Surface"));
  }
  return info;
}

// Conversions the graph inserts between value sockets; the ones from or to
// closures and strings are never made.
bool ValueConversion(const std::string &name) {
  // The prefix is eight characters long, hence the 8; names without it are not conversions and
  // pass.
  if (name.compare(0, 8, "convert_") != 0) {
    return true;
  }
  return name.find("closure") == std::string::npos && name.find("string") == std::string::npos;
}

// Closures one graph of the class makes: one emission per read output,
// and the class's own.
int ExpectedClosures(const ClassGraph &info) {
  // No inputs to vary: their outputs are constant black, and the compiler
  // drops a closure of zero weight.
  if (info.name == "color" || info.name == "value") {
    return 0;
  }
  // Two diffuse closures as inputs.
  if (info.name == "add_closure" || info.name == "mix_closure") {
    return 2;
  }
  // A class with two value outputs and one closure output is expected to make 2 + 1 = 3 closures.
  return info.readouts + info.closure_outputs;
}

// BSDF classes whose closure kinds the closure node does not set up yet
// (microfacet, toon, hair and subsurface kinds): their counts are not
// checked here.
bool ClosureKindNotSetUp(const std::string &name) {
  static const char *const kNames[] = {"anisotropic_bsdf", "glass_bsdf", "glossy_bsdf",
                                       "hair_bsdf",        "refraction_bsdf", "subsurface_scattering",
                                       "toon_bsdf"};
  for (const char *n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Runs one compiled graph at a fixed shading point. The point repeats the values in kClassKernel;
// change both together, since the OpenCL test compares the two closure counts.
Result RunCompiled(const vlt::render_test::Compiled &compiled, Entry entry) {
  Program program(0);
  for (const vlt::render_test::Entry &e : compiled.s.program()) {
    program.nodes.push_back(uint4{e.x, e.y, e.z, e.w});
  }
  Scene scene;
  scene.Bind(program);
  Input in;
  // The shader's jump entry, behind the scene's default shaders.
  in.shader = 4;
  in.entry = entry;
  in.P = make_float3(0.3f, 0.5f, 0.8f);
  in.N = make_float3(0, 0, 1);
  // Unit length, as 0.36 + 0.64 = 1, and on the normal's side with a cosine of 0.8.
  in.I = make_float3(0.6f, 0, 0.8f);
  in.dP.dx = make_float3(0.01f, 0, 0);
  in.dP.dy = make_float3(0, 0.01f, 0);
  return scene.Run(in);
}

std::vector<const vlt::NodeType *> ShaderNodeTypes() {
  // Registration has to come before the registry is read below.
  vlt::render_test::Register();
  std::vector<const vlt::NodeType *> types;
  for (const auto &entry : vlt::NodeType::types()) {
    const vlt::NodeType &type = entry.second;
    // The output node is left out because a graph already has one, reached through g->output().
    if (type.type == vlt::NodeType::SHADER && type.name != "output" &&
        ValueConversion(type.name.string())) {
      types.push_back(&type);
    }
  }
  // Sorting by name makes the order independent of the registry's container.
  std::sort(types.begin(), types.end(),
            [](const vlt::NodeType *a, const vlt::NodeType *b) { return a->name < b->name; });
  return types;
}

TEST(ShadingCompiled, EveryNodeClassRunsToTheEndOfItsProgram) {
  const std::vector<const vlt::NodeType *> types = ShaderNodeTypes();
  // Guards against a registry that is nearly empty, with which the loop below would pass without
  // testing much.
  ASSERT_GT(types.size(), 100u);
  for (const vlt::NodeType *type : types) {
    ClassGraph info;
    // The callback fills info while Compiled is being constructed, so info.name is ready for the
    // trace on the next line.
    vlt::render_test::Compiled compiled([&](ShaderGraph *g) { info = BuildClassGraph(*type, g); });
    SCOPED_TRACE(info.name);
    for (Entry entry : {shading_cases::SURFACE, shading_cases::BACKGROUND}) {
      const Result r = RunCompiled(compiled, entry);
      EXPECT_EQ(r.asserts, 0);
      // Classes on this list still have to run without kernel asserts; only their count is
      // skipped.
      if (!ClosureKindNotSetUp(info.name)) {
        EXPECT_EQ(r.closure_count, ExpectedClosures(info)) << "entry " << int(entry);
      }
    }
  }
}

TEST(ShadingCompiled, VectorMathNormalFresnelMixAndDisplacementMakeTheirClosures) {
  using vlt::render_test::Compiled;
  // Vector math normalising the position into a diffuse normal.
  Compiled normal([](ShaderGraph *g) {
    vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
    vlt::VectorMathNode *math = g->create_node<vlt::VectorMathNode>();
    math->type = vlt::VECTOR_MATH_NORMALIZE;
    g->connect(geometry->output("Position"), math->input("Vector1"));
    vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
    g->connect(math->output("Vector"), diffuse->input("Normal"));
    vlt::render_test::ToSurface(g, diffuse->output("BSDF"));
  });
  // Two diffuse closures mixed by a Fresnel factor.
  Compiled fresnel([](ShaderGraph *g) {
    vlt::FresnelNode *factor = g->create_node<vlt::FresnelNode>();
    vlt::MixClosureNode *mix = g->create_node<vlt::MixClosureNode>();
    // The factor has to lie strictly between 0 and 1, or one of the two closures would lose its
    // weight and fail the checks below.
    g->connect(factor->output("Fac"), mix->input("Fac"));
    vlt::DiffuseBsdfNode *a = g->create_node<vlt::DiffuseBsdfNode>();
    vlt::DiffuseBsdfNode *b = g->create_node<vlt::DiffuseBsdfNode>();
    g->connect(a->output("BSDF"), mix->input("Closure1"));
    g->connect(b->output("BSDF"), mix->input("Closure2"));
    vlt::render_test::ToSurface(g, mix->output("Closure"));
  });
  // A diffuse surface with a linked displacement, bumped.
  Compiled displaced([](ShaderGraph *g) {
    vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
    vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
    vlt::render_test::ToSurface(g, diffuse->output("BSDF"));
    g->connect(geometry->output("Position"), g->output()->input("Displacement"));
  });
  const struct {
    const char *what;
    const Compiled *compiled;
    int closures;
  } cases[] = {{"vector math normal", &normal, 1},
               {"fresnel mix", &fresnel, 2},
               {"displacement", &displaced, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = RunCompiled(*c.compiled, shading_cases::SURFACE);
    EXPECT_EQ(r.asserts, 0);
    // Fatal, because the loop below indexes the closures up to this count.
    ASSERT_EQ(r.closure_count, c.closures);
    for (int i = 0; i < c.closures; i++) {
      EXPECT_EQ(r.closures[i].type, vlt::CLOSURE_DIFFUSE);
      EXPECT_GT(r.closures[i].weight.x, 0.0f);
    }
  }
  // The displacement program itself moves the point.
  const Result moved = RunCompiled(displaced, shading_cases::RUN_DISPLACEMENT);
  EXPECT_EQ(moved.asserts, 0);
}

#ifdef LUMO_HAVE_OPENCL

// KERNEL_ARRAYS is expanded twice with different definitions of KERNEL_ARRAY: first into one
// kernel parameter per array, then into assignments that store those parameters in the context.
// The shading point is cleared byte by byte because OpenCL C has no memset, and then gets the
// values RunCompiled uses. The closure count comes back in the x component of out[0].
const char *kClassKernel = R"(
#include "compat/compat_opencl.h"
#include "kernel.h"

#define KERNEL_ARRAY(type, name) , __global const type *__##name
__kernel void shading_class_case(__constant KernelConstants *data KERNEL_ARRAYS,
                                 __global float4 *out)
#undef KERNEL_ARRAY
{
  KernelContext kg;
  kg.data = data;
#define KERNEL_ARRAY(type, name) kg.__##name = __##name;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  ShadingPoint sd;
  __private uchar *bytes = (__private uchar *)&sd;
  for (int i = 0; i < (int)sizeof(ShadingPoint); i++) {
    bytes[i] = 0;
  }
  sd.shader = 4;
  sd.object = -1;
  sd.time = 0.5f;
  sd.P = make_float3(0.3f, 0.5f, 0.8f);
  sd.N = make_float3(0.0f, 0.0f, 1.0f);
  sd.I = make_float3(0.6f, 0.0f, 0.8f);
  sd.dP.dx = make_float3(0.01f, 0.0f, 0.0f);
  sd.dP.dy = make_float3(0.0f, 0.01f, 0.0f);
  evaluate_surface_shader(&kg, &sd, 0, 0, 0.0f, 0);
  out[0] = make_float4((float)sd.closure_count, 0.0f, 0.0f, 0.0f);
}
)";

// Each class graph on PoCL, in a kernel built with the node group and
// features that the shader manager reports for it: one build per group
// level, with the features of all graphs of that level.
TEST(ShadingCompiled, EveryNodeClassRunsOnOpenClWithItsReportedFeatures) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  // One class's compiled program with its CPU result, kept so that the features of a whole level
  // are known before the level's kernel is built.
  struct Run {
    std::string name;
    int group;
    int features;
    std::vector<uint4> program;
    int cpu_closures;
  };
  std::vector<Run> runs;
  int level_features[4] = {0, 0, 0, 0};
  for (const vlt::NodeType *type : ShaderNodeTypes()) {
    ClassGraph info;
    vlt::render_test::Compiled compiled([&](ShaderGraph *g) { info = BuildClassGraph(*type, g); });
    vlt::DeviceRequestedFeatures features;
    compiled.s.scene->shader_manager->collect_requested_features(compiled.s.scene.get(), &features);
    Run run;
    run.name = info.name;
    run.group = features.max_nodes_group;
    run.features = features.nodes_features;
    for (const vlt::render_test::Entry &e : compiled.s.program()) {
      run.program.push_back(uint4{e.x, e.y, e.z, e.w});
    }
    run.cpu_closures = RunCompiled(compiled, shading_cases::SURFACE).closure_count;
    // The group indexes level_features, which has four elements, so a value outside 0 to 3 must
    // stop the test here.
    ASSERT_GE(run.group, 0);
    ASSERT_LE(run.group, 3);
    // Features are combined as bits: classes reporting 1 and 4 at one level lead to a build with
    // 5.
    level_features[run.group] |= run.features;
    runs.push_back(run);
  }

  cl_int err;
  vlt::KernelConstants constants;
  std::memset(&constants, 0, sizeof(constants));
  cl_mem data = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               sizeof(constants), &constants, &err);
  // A zeroed 64 KiB block stands behind the named arrays that these runs do not fill.
  std::vector<char> zeros(1 << 16, 0);
  cl_mem empty = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, zeros.size(),
                                zeros.data(), &err);
  cl_mem out = clCreateBuffer(cl.context, CL_MEM_WRITE_ONLY, sizeof(vlt::float4), nullptr, &err);
  // The position of "__svm_nodes" among the named arrays.
  int svm_arg = -1, arrays = 0;
// Counts the arrays in parameter order. Argument 0 is the constants, so the array at position k is
// argument k + 1: position 2 gives 3. The output buffer follows them at 1 + arrays.
#define KERNEL_ARRAY(type, name) \
  if (std::string(#name) == "svm_nodes") svm_arg = 1 + arrays; \
  arrays++;
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  ASSERT_GT(svm_arg, 0);

  int builds = 0;
  for (int level = 0; level < 4; level++) {
    bool used = false;
    for (const Run &run : runs) used = used || run.group == level;
    if (!used) continue;
    builds++;
    const std::string options = "-cl-fast-relaxed-math -D__NODES_MAX_GROUP__=" +
                                std::to_string(level) +
                                " -D__NODES_FEATURES__=" + std::to_string(level_features[level]);
    SCOPED_TRACE(options);
    std::string log;
    cl_program program = cl.Build(kClassKernel, options.c_str(), log);
    ASSERT_NE(program, nullptr) << log;
    cl_kernel kernel = clCreateKernel(program, "shading_class_case", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &data);
    // This also binds the empty buffer to the node array's argument; the loop over the runs then
    // replaces it with each program, so the order matters.
    for (int a = 0; a < arrays; a++) clSetKernelArg(kernel, 1 + a, sizeof(cl_mem), &empty);
    clSetKernelArg(kernel, 1 + arrays, sizeof(cl_mem), &out);
    for (const Run &run : runs) {
      if (run.group != level) continue;
      SCOPED_TRACE(run.name);
      cl_mem svm = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                  run.program.size() * sizeof(uint4),
                                  const_cast<uint4 *>(run.program.data()), &err);
      clSetKernelArg(kernel, svm_arg, sizeof(cl_mem), &svm);
      const size_t one = 1;
      ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr,
                                       nullptr),
                CL_SUCCESS);
      vlt::float4 result;
      // The blocking read waits for the kernel to finish, so the result is complete before it is
      // compared and before the node buffer is released.
      ASSERT_EQ(clEnqueueReadBuffer(cl.queue, out, CL_TRUE, 0, sizeof(result), &result, 0,
                                    nullptr, nullptr),
                CL_SUCCESS);
      EXPECT_EQ(result.x, float(run.cpu_closures));
      clReleaseMemObject(svm);
    }
    clReleaseKernel(kernel);
    clReleaseProgram(program);
  }
  // The classes span every group level.
  EXPECT_EQ(builds, 4);
  clReleaseMemObject(data);
  clReleaseMemObject(empty);
  clReleaseMemObject(out);
}

#endif

}  // namespace

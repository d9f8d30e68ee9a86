// Baking on the CPU device through the bake manager: the kinds that need no
// shader run, over several task parts, every worker count and build.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_cpu.h"
#include "render/attribute.h"
#include "render/bake.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

// The square (1..3, 1..3) at z = 2 as two triangles facing +z, corners
// with UVs (0.1 x, 0.2 y), on one object.
const float3 kCorners[4] = {make_float3(1, 1, 2), make_float3(3, 1, 2), make_float3(3, 3, 2),
                            make_float3(1, 3, 2)};
const int kTriangles[2][3] = {{0, 1, 2}, {0, 2, 3}};

float3 CornerUV(int corner) {
  return make_float3(0.1f * kCorners[corner].x, 0.2f * kCorners[corner].y, 0.0f);
}

struct CpuBake {
  explicit CpuBake(int threads, int aa_samples = 4) {
    TaskScheduler::init(threads);
    register_node_types();
    device.reset(static_cast<CPUDevice *>(Device::create(info, stats, true)));
    scene.reset(new Scene(SceneParams(), info));

    Mesh *mesh = create_node<Mesh>();
    for (const float3 &p : kCorners) mesh->add_vertex(p);
    for (const auto &t : kTriangles) mesh->add_triangle(t[0], t[1], t[2], 0, false);
    mesh->used_shaders.push_back(scene->default_surface);
    Attribute *uv = mesh->attributes.add_standard(ATTR_STD_UV, ustring("uv"));
    float3 *uv_data = uv->data_float3();
    for (int t = 0; t < 2; t++) {
      for (int c = 0; c < 3; c++) uv_data[t * 3 + c] = CornerUV(kTriangles[t][c]);
    }
    scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    scene->objects.push_back(object);
    // The UV pass makes the "uv" attribute part of the kernel's map.
    Pass::add(PASS_UV, scene->film->passes);
    scene->integrator->aa_samples = aa_samples;
    scene->device_update(device.get(), progress);
  }
  ~CpuBake() {
    scene.reset();
    device.reset();
    TaskScheduler::exit();
  }

  // Texel i on triangle i % 2 at barycentrics spread over the triangle;
  // every fifth texel lies on no triangle.
  BakeData *Data(int n, float jitter) {
    BakeData *data = scene->bake_manager->init(0, 0, size_t(n));
    for (int i = 0; i < n; i++) {
      if (i % 5 == 4) {
        data->set_null(size_t(i));
        continue;
      }
      const float u = 0.05f + 0.9f * float(i) / float(n);
      const float v = 0.5f * (1.0f - u) * float(i % 3) / 2.0f;
      data->set(size_t(i), i % 2, make_float2(u, v), jitter, 0.5f * jitter, -jitter, jitter);
    }
    return data;
  }

  std::vector<float4> Bake(int kind, BakeData *data, std::vector<float4> *second = nullptr) {
    const float4 untouched = make_float4(-7, -7, -7, -7);
    std::vector<float4> result(data->size(), untouched), variance(data->size(), untouched);
    EXPECT_TRUE(scene->bake_manager->bake(device.get(), &scene->dscene, scene.get(), progress,
                                          kind, 0, data, result.data(), variance.data()));
    if (second) *second = variance;
    return result;
  }

  DeviceInfo info;
  Stats stats;
  Progress progress;
  std::unique_ptr<CPUDevice> device;
  std::unique_ptr<Scene> scene;
};

// u weights corner 0, v corner 1.
float3 Interpolate(int triangle, float u, float v, float3 (*at)(int)) {
  const int *t = kTriangles[triangle];
  const float3 a = at(t[0]), b = at(t[1]), c = at(t[2]);
  const float w = 1.0f - u - v;
  return make_float3(u * a.x + v * b.x + w * c.x, u * a.y + v * b.y + w * c.y,
                     u * a.z + v * b.z + w * c.z);
}

float3 CornerP(int corner) { return kCorners[corner]; }

TEST(BakeCpu, DirectionAndUvKindsOverSeveralParts) {
  CpuBake bake(8);
  const int n = 40;
  BakeData *data = bake.Data(n, 0.0f);
  DeviceTask parts(DeviceTask::SHADER);
  parts.shader_w = n;
  EXPECT_EQ(bake.device->get_split_task_count(parts), 8);

  std::vector<float4> second;
  const std::vector<float4> direction = bake.Bake(2, data, &second);
  // Every part reports each of its 4 samples.
  EXPECT_EQ(bake.progress.get_sample(), bake.scene->bake_manager->total_tasks * 4);
  // The work counts valid texel-samples only, each once.
  int64_t valid = 0;
  for (int i = 0; i < n; i++) valid += data->is_valid(size_t(i)) ? 1 : 0;
  ASSERT_GT(valid, 0);
  ASSERT_LT(valid, n);
  EXPECT_EQ(bake.scene->bake_manager->total_work, valid * 4);
  EXPECT_EQ(bake.scene->bake_manager->work_done.load(), valid * 4);
  const std::vector<float4> uv = bake.Bake(4, data);

  for (int i = 0; i < n; i++) {
    if (!data->is_valid(size_t(i))) {
      EXPECT_EQ(direction[i].x, -7.0f) << i;
      EXPECT_EQ(uv[i].x, -7.0f) << i;
      continue;
    }
    const float u = 0.05f + 0.9f * float(i) / float(n);
    const float v = 0.5f * (1.0f - u) * float(i % 3) / 2.0f;
    const float3 P = Interpolate(i % 2, u, v, CornerP);
    const float len = std::sqrt(P.x * P.x + P.y * P.y + P.z * P.z);
    // Without differentials every sample lands on the texel itself.
    EXPECT_NEAR(direction[i].x, P.x / len, 1e-6f) << i;
    EXPECT_NEAR(direction[i].y, P.y / len, 1e-6f) << i;
    EXPECT_NEAR(direction[i].z, P.z / len, 1e-6f) << i;
    EXPECT_EQ(direction[i].w, 1.0f) << i;
    EXPECT_NEAR(second[i].x, 0.0f, 1e-12f) << i;

    const float3 expected_uv = Interpolate(i % 2, u, v, CornerUV);
    EXPECT_NEAR(uv[i].x, expected_uv.x, 1e-6f) << i;
    EXPECT_NEAR(uv[i].y, expected_uv.y, 1e-6f) << i;
    EXPECT_EQ(uv[i].z, 1.0f) << i;
    EXPECT_EQ(uv[i].w, 1.0f) << i;
  }
}

// A shader task straight on the device: kind, samples and points as given.
struct ShaderRun {
  ShaderRun(CpuBake &bake, const std::vector<uint4> &input, int kind, int samples,
            size_t records)
      : output(records, make_float4(0, 0, 0, 0)) {
    DeviceTask task(DeviceTask::SHADER);
    task.shader_input = reinterpret_cast<uint64_t>(input.data());
    task.shader_output = reinterpret_cast<uint64_t>(output.data());
    task.shader_eval_type = kind;
    task.shader_w = int(input.size() / 2);
    task.num_samples = samples;
    task.get_cancel = [] { return false; };
    task.update_progress_sample = [this] { reports++; };
    bake.device->task_add(task);
    bake.device->task_wait();
  }
  std::vector<float4> output;
  std::atomic<int> reports{0};
};

uint Bits(float f) {
  uint u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// Differentials along x only.
std::vector<uint4> Point(int prim, float u, float v, float dudx = 0.0f, float dvdx = 0.0f) {
  return {make_uint4(0, uint(prim), Bits(u), Bits(v)), make_uint4(Bits(dudx), 0, Bits(dvdx), 0)};
}

TEST(BakeCpu, NormalKindSumsAndEmptyPointsStayUntouched) {
  CpuBake bake(2);
  ShaderRun normal(bake, Point(0, 0.3f, 0.3f), 3, 2, 1);
  EXPECT_EQ(normal.output[0].x, 1.0f);
  EXPECT_EQ(normal.output[0].y, 1.0f);
  EXPECT_EQ(normal.output[0].z, 2.0f);
  EXPECT_EQ(normal.output[0].w, 2.0f);

  for (int kind : {2, 3, 4, 9, 11, 17}) {
    std::vector<uint4> input = Point(-1, 0.3f, 0.3f, 0.1f, 0.1f);
    std::vector<float4> output(2, make_float4(-7, -7, -7, -7));
    DeviceTask task(DeviceTask::SHADER);
    task.shader_input = reinterpret_cast<uint64_t>(input.data());
    task.shader_output = reinterpret_cast<uint64_t>(output.data());
    task.shader_eval_type = kind;
    task.shader_w = 1;
    task.num_samples = 3;
    task.get_cancel = [] { return false; };
    bake.device->task_add(task);
    bake.device->task_wait();
    for (const float4 &o : output) {
      EXPECT_EQ(o.x, -7.0f) << kind;
      EXPECT_EQ(o.w, -7.0f) << kind;
    }
  }
}

TEST(BakeCpu, UFoldedOntoOneStaysFinite) {
  CpuBake bake(2);
  // u = 1 with no u differential stays 1 under jitter; v's range is empty.
  ShaderRun corner(bake, Point(0, 1.0f, 0.0f, 0.0f, 0.3f), 2, 8, 2);
  const float3 P = kCorners[kTriangles[0][0]];
  const float len = std::sqrt(P.x * P.x + P.y * P.y + P.z * P.z);
  EXPECT_TRUE(std::isfinite(corner.output[1].x));
  EXPECT_NEAR(corner.output[0].x, P.x / len, 1e-6f);
  EXPECT_NEAR(corner.output[0].z, P.z / len, 1e-6f);
}

TEST(BakeCpu, ACancelFinishesTheRunningSampleWithoutReportingIt) {
  CpuBake bake(2);
  // The cancel shows once two samples are reported: the third still runs.
  std::vector<uint4> input = Point(0, 0.3f, 0.3f);
  std::vector<float4> output(1, make_float4(0, 0, 0, 0));
  std::atomic<int> reports{0};
  DeviceTask task(DeviceTask::SHADER);
  task.shader_input = reinterpret_cast<uint64_t>(input.data());
  task.shader_output = reinterpret_cast<uint64_t>(output.data());
  task.shader_eval_type = 4;
  task.shader_w = 1;
  task.num_samples = 10;
  task.get_cancel = [&] { return reports.load() >= 2; };
  task.update_progress_sample = [&] { reports++; };
  bake.device->task_add(task);
  bake.device->task_wait();
  EXPECT_EQ(reports.load(), 2);
  EXPECT_EQ(output[0].w, 3.0f);
}

TEST(BakeCpu, ACancelFromAnotherThreadMidChunkKeepsWrittenTexelsExact) {
  // The cancel lands while chunks are in flight: the bake reports it, every
  // texel is either untouched or exactly the uncancelled result, and the
  // next bake on the chunks it left gives the uncancelled bits again.
  constexpr int kTexels = 600;
  auto bake_on = [](CpuBake &bake, BakeData *data, Progress &progress, bool *done) {
    std::vector<float4> result(kTexels, make_float4(-7, -7, -7, -7)), variance(result);
    *done = bake.scene->bake_manager->bake(bake.device.get(), &bake.scene->dscene,
                                           bake.scene.get(), progress, 2, 0, data,
                                           result.data(), variance.data());
    result.insert(result.end(), variance.begin(), variance.end());
    return result;
  };
  CpuBake fresh(4, 16);
  fresh.scene->bake_manager->set_shader_limit(8, 8);
  bool done = false;
  Progress fresh_progress;
  const std::vector<float4> expected = bake_on(fresh, fresh.Data(kTexels, 0.02f), fresh_progress,
                                               &done);
  ASSERT_TRUE(done);

  CpuBake bake(4, 16);
  bake.scene->bake_manager->set_shader_limit(8, 8);
  Progress cancelled;
  // The worker that reports the 40th sample waits until the other thread's
  // cancel has landed, so the bake cannot finish first however the threads run.
  std::promise<void> reached, landed;
  std::shared_future<void> landed_future = landed.get_future().share();
  bool signalled = false;
  cancelled.set_update_callback([&]() {
    if (!signalled && cancelled.get_sample() >= 40) {
      signalled = true;
      reached.set_value();
      landed_future.wait();
    }
  });
  std::thread canceller([&cancelled, &reached, &landed]() {
    reached.get_future().wait();
    cancelled.set_cancel("stop");
    landed.set_value();
  });
  // The manager deletes only its latest bake data: this one is ours once the
  // next bake replaces it.
  BakeData *cancelled_data = bake.Data(kTexels, 0.02f);
  const std::vector<float4> partial = bake_on(bake, cancelled_data, cancelled, &done);
  canceller.join();
  EXPECT_FALSE(done);
  int written = 0;
  for (size_t i = 0; i < partial.size(); i++) {
    if (partial[i].x == -7.0f && partial[i].w == -7.0f) {
      continue;
    }
    ASSERT_EQ(std::memcmp(&partial[i], &expected[i], sizeof(float4)), 0) << i;
    written++;
  }
  EXPECT_LT(written, int(partial.size()));

  Progress again;
  BakeData *again_data = bake.Data(kTexels, 0.02f);
  const std::unique_ptr<BakeData> owned(cancelled_data);
  EXPECT_EQ(std::memcmp(bake_on(bake, again_data, again, &done).data(),
                        expected.data(), expected.size() * sizeof(float4)),
            0);
  EXPECT_TRUE(done);
}

TEST(BakeCpu, SameBitsForEveryWorkerCountBuildAndChunkSize) {
  std::vector<float4> reference;
  for (int threads : {1, 2, 8}) {
    for (int isa = 0; isa < KERNEL_ISA_COUNT; isa++) {
      if (kernel_entries(KernelIsa(isa)) == nullptr) {
        continue;
      }
      // One chunk, and chunks of 64 texels whose parts flow into the next.
      for (size_t chunk_side : {size_t(0), size_t(8)}) {
        CpuBake bake(threads, 16);
        bake.device->pinned_isa = KernelIsa(isa);
        if (chunk_side != 0) {
          bake.scene->bake_manager->set_shader_limit(chunk_side, chunk_side);
        }
        BakeData *data = bake.Data(300, 0.02f);
        std::vector<float4> second;
        std::vector<float4> result = bake.Bake(2, data, &second);
        result.insert(result.end(), second.begin(), second.end());
        if (reference.empty()) {
          reference = result;
          continue;
        }
        ASSERT_EQ(std::memcmp(result.data(), reference.data(), result.size() * sizeof(float4)),
                  0)
            << threads << " threads, isa " << isa << ", chunks of " << chunk_side * chunk_side;
      }
    }
  }
}

TEST(BakeCpu, LaterBakesReuseChunksWithTheSameBits) {
  // Bakes of one manager in a row, each on chunks the previous ones left:
  // other sizes and kinds of one or two records a texel.
  const struct {
    int n;
    int kind;
  } bakes[] = {{300, 2}, {130, 2}, {300, 4}, {300, 2}, {70, 4}};
  CpuBake reused(2, 16);
  reused.scene->bake_manager->set_shader_limit(8, 8);
  // The manager deletes only its latest bake data; the earlier ones are ours.
  std::vector<std::unique_ptr<BakeData>> earlier;
  BakeData *latest = nullptr;
  for (const auto &b : bakes) {
    CpuBake fresh(2, 16);
    fresh.scene->bake_manager->set_shader_limit(8, 8);
    std::vector<float4> fresh_second, reused_second;
    const std::vector<float4> expected = fresh.Bake(b.kind, fresh.Data(b.n, 0.02f), &fresh_second);
    if (latest != nullptr) {
      earlier.emplace_back(latest);
    }
    latest = reused.Data(b.n, 0.02f);
    const std::vector<float4> result = reused.Bake(b.kind, latest, &reused_second);
    ASSERT_EQ(std::memcmp(result.data(), expected.data(), result.size() * sizeof(float4)), 0)
        << b.n << " texels, kind " << b.kind;
    ASSERT_EQ(std::memcmp(reused_second.data(), fresh_second.data(),
                          reused_second.size() * sizeof(float4)),
              0)
        << b.n << " texels, kind " << b.kind;
  }
}

// The back-face kind (18): the share of sixteen fixed directions whose
// nearest hit within the reach (dudx) is the back of a surface. Box A is
// [-0.5, 0.5]^3 facing out; a strip facing up at z = 0.3 runs through its
// wall x = 0.5. From the strip inside A every ray meets A from within; from
// the strip outside, the rays towards A meet its wall's front, though A's
// top lies behind the wall within reach.
TEST(BakeCpu, BackFaceShareTakesTheNearestHitOfEachRay) {
  TaskScheduler::init(2);
  register_node_types();
  DeviceInfo info;
  Stats stats;
  Progress progress;
  std::unique_ptr<CPUDevice> device(static_cast<CPUDevice *>(Device::create(info, stats, true)));
  std::unique_ptr<Scene> scene(new Scene(SceneParams(), info));
  Mesh *mesh = create_node<Mesh>();
  auto quad = [&](float3 a, float3 b, float3 c, float3 d, float3 n) {
    if (dot(cross(b - a, c - a), n) < 0.0f) std::swap(b, d);
    const int base = int(mesh->verts.size());
    for (const float3 &p : {a, b, c, d}) mesh->add_vertex(p);
    mesh->add_triangle(base, base + 1, base + 2, 0, false);
    mesh->add_triangle(base, base + 2, base + 3, 0, false);
  };
  auto corner = [](int i, int j, int k) {
    return make_float3(i ? 0.5f : -0.5f, j ? 0.5f : -0.5f, k ? 0.5f : -0.5f);
  };
  for (int side = 0; side < 2; side++) {
    const float s = side ? 1.0f : -1.0f;
    quad(corner(side, 0, 0), corner(side, 1, 0), corner(side, 1, 1), corner(side, 0, 1),
         make_float3(s, 0, 0));
    quad(corner(0, side, 0), corner(1, side, 0), corner(1, side, 1), corner(0, side, 1),
         make_float3(0, s, 0));
    quad(corner(0, 0, side), corner(1, 0, side), corner(1, 1, side), corner(0, 1, side),
         make_float3(0, 0, s));
  }
  // Triangle 13 is (s0, s2, s3) of the strip: at u = 0.5 its points lie on
  // y = 0 at x = 0.2 + v.
  quad(make_float3(0.2f, -0.3f, 0.3f), make_float3(1.2f, -0.3f, 0.3f),
       make_float3(1.2f, 0.3f, 0.3f), make_float3(0.2f, 0.3f, 0.3f), make_float3(0, 0, 1));
  mesh->used_shaders.push_back(scene->default_surface);
  scene->meshes.push_back(mesh);
  Object *object = create_node<Object>();
  object->mesh = mesh;
  scene->objects.push_back(object);
  scene->device_update(device.get(), progress);

  const struct {
    float x, share;
  } cases[] = {{0.47f, 1.0f}, {0.5125f, 0.0f}, {0.6f, 0.0f}};
  BakeData data(0, 0, 3);
  for (size_t i = 0; i < 3; i++) {
    data.set(i, 13, make_float2(0.5f, cases[i].x - 0.2f), 0.5f, 0.0f, 0.0f, 0.0f);
  }
  std::vector<float4> share(3, make_float4(-7, -7, -7, -7));
  EXPECT_TRUE(scene->bake_manager->bake(device.get(), &scene->dscene, scene.get(), progress, 18,
                                        0, &data, share.data(), nullptr));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(share[i].x, cases[i].share) << "x " << cases[i].x;
    EXPECT_EQ(share[i].w, 1.0f) << "x " << cases[i].x;
  }
  scene.reset();
  device.reset();
  TaskScheduler::exit();
}

}  // namespace
}  // namespace vlt

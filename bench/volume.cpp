// Decoupled against free-flight volume sampling on a 100-step segment
// through a voxel grid: one recording of the segment plus eight scatter
// picks from it, against eight marched free flights along it (what eight
// scatter points cost without a record). The medium scatters little, so
// the free flights march nearly the whole segment, as the recording does.
// Prints both times per segment, their ratio and the ratio to the target
// (at most 0.3). Best of a few rounds.
//
// Usage: bench_volume [segments per round, 2000] [rounds, 5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/kernel_scene.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/image.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"

namespace vlt {
namespace bench_volume {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace bench_volume
}  // namespace vlt

namespace {

namespace k = vlt::bench_volume;
using Clock = std::chrono::steady_clock;

// 10 / 0.1 gives the 100 steps of the segment. The step goes to the integrator settings and the
// length to the ray, so changing either one changes the step count.
const float kLength = 10.0f, kStep = 0.1f;
const int kPicks = 8;

// A 10 x 10 x 10 box of scattering (0.01 x the grid) around the segment.
struct GridScene {
  // The order matters: the image callbacks are set before the image is added, the shader exists
  // before the box that uses it, and the voxel attribute is filled before Update(). The context is
  // taken only after that.
  GridScene() {
    vlt::ImageManager *images = s.scene().image_manager;
    images->builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width,
                                       int &height, int &depth, int &components) {
      is_float = true;
      // 8 x 8 x 8 voxels of one component are the 512 floats that the pixel callback writes; the
      // two must change together.
      width = height = depth = 8;
      components = 1;
    };
    images->builtin_float_pixels_callback = [](const std::string &, void *, float *pixels) {
      for (int i = 0; i < 512; i++) {
        // Values run from 0.5 (i % 7 == 0) to 1 (i % 7 == 6), so the density varies along the
        // segment but is never zero.
        pixels[i] = 0.5f + 0.5f * float(i % 7) / 6.0f;
      }
      return true;
    };
    // Only the address is used, and the callbacks ignore it; being static, it stays valid after
    // the constructor returns.
    static int tag;
    bool is_float = false, is_linear = false;
    const int slot = images->add_image("grid", &tag, false, 0.0f, is_float, is_linear, 0, 1, true);
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::AttributeNode *density = g->create_node<vlt::AttributeNode>();
    density->attribute = vlt::ustring("density");
    vlt::ScatterVolumeNode *scatter = g->create_node<vlt::ScatterVolumeNode>();
    // Times a density of 0.5 to 1, this is 0.005 to 0.01 per unit length. Over 10 units the
    // optical depth is 0.05 to 0.1, so roughly 5 to 10% of flights scatter.
    scatter->color = vlt::make_float3(0.01f, 0.01f, 0.01f);
    g->connect(density->output("Fac"), scatter->input("Density"));
    g->connect(scatter->output("Volume"), g->output()->input("Volume"));
    vlt::Shader *shader = s.AddShader(g, "grid");
    shader->tag_update(&s.scene());
    const int object = s.AddBox(vlt::make_float3(0, 0, 5), 5.0f, shader);
    vlt::Mesh *mesh = s.scene().objects[size_t(object)]->mesh;
    vlt::Attribute *attr = mesh->attributes.add_standard(vlt::ATTR_STD_VOLUME_DENSITY);
    const vlt::VoxelAttribute voxel = {images, slot};
    // The attribute holds a handle, the image manager and slot, rather than the voxels themselves.
    std::memcpy(attr->data(), &voxel, sizeof(voxel));
    const std::string error = s.Update();
    if (!error.empty()) {
      std::fprintf(stderr, "scene: %s\n", error.c_str());
      std::exit(1);
    }
    kg = &s.context();
    kg->constants.integrator.volume_step_size = kStep;
    // Well above the 100 steps needed, so the cap does not shorten the march.
    kg->constants.integrator.volume_max_steps = 1024;
    std::memset(&state, 0, sizeof(state));
    state.flags = vlt::RKF_CAMERA;
    state.sample_count = 1;
    state.dimension_base = k::SAMPLE_FIRST_BOUNCE;
    state.volume_lcg = 1u;
    state.volume_entries[0].object = object;
    state.volume_entries[0].shader = s.scene().shader_manager->shader_id(shader);
    // The memset left 0 here, which could read as a shader id, so the entry after the box is
    // marked explicitly.
    state.volume_entries[1].shader = -1;
    std::memset(&ray, 0, sizeof(ray));
    // Starts on the box's z = 0 face and, with a unit direction, ends on its z = 10 face, so the
    // whole segment lies in the medium.
    ray.P = vlt::make_float3(0.1f, 0.2f, 0.0f);
    ray.D = vlt::make_float3(0, 0, 1);
    ray.t = kLength;
    sd.reset(new k::ShadingPoint);
  }
  // The body runs before the members are destroyed, so the context inside s is still alive.
  // Clearing the scratch afterwards leaves no freed pointers in it when s goes.
  ~GridScene() {
    std::free(kg->scratch.volume_steps[0]);
    std::free(kg->scratch.volume_steps[1]);
    std::memset(&kg->scratch, 0, sizeof(kg->scratch));
  }

  lumo_test::KernelScene s;
  // Points into s and is not owned.
  vlt::KernelContext *kg;
  k::BounceState state;
  vlt::KernelRay ray;
  std::unique_ptr<k::ShadingPoint> sd;
};

// Seconds per segment, best of the rounds; sink keeps the results alive.
template <typename F>
double BestTime(int segments, int rounds, F f) {
  double best = 1e30;
  for (int r = 0; r < rounds; r++) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < segments; i++) {
      f(i);
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count() / segments;
    // The minimum rather than the mean, so a round slowed by other work on the machine does not
    // count.
    best = t < best ? t : best;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const int segments = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Comes before the scene, whose constructor creates shader nodes.
  vlt::register_node_types();
  GridScene g;
  double sink = 0.0;
  int steps = 0;

  const double decoupled = BestTime(segments, rounds, [&](int i) {
    k::RecordedSegment rec;
    k::setup_shading_point_for_volume(g.kg, g.sd.get(), &g.ray);
    k::volume_record_segment(g.kg, &g.state, &g.ray, g.sd.get(), &rec, true);
    rec.sampling_mode = k::SEGMENT_SAMPLING_DISTANCE;
    steps = rec.step_count;
    for (int p = 0; p < kPicks; p++) {
      vlt::float3 T = vlt::make_float3(1, 1, 1);
      // The middles of eight equal strata: 0.0625, 0.1875, up to 0.9375.
      const float u = (float(p) + 0.5f) / kPicks;
      // Cycles through 0 to 96/97, never reaching 1; for i = 12, p = 3 it is 99 % 97 = 2, or about
      // 0.021.
      const float xi = float((i * kPicks + p) % 97) / 97.0f;
      k::volume_pick_recorded_scatter(g.kg, &g.state, &g.ray, g.sd.get(), &T, u, xi, &rec,
                                      nullptr, false);
      sink += T.x;
    }
    // Only after the last pick, since every pick reads the record.
    k::release_step_buffer(g.kg, &rec);
  });

  int scattered = 0;
  const double free_flight = BestTime(segments, rounds, [&](int i) {
    for (int p = 0; p < kPicks; p++) {
      vlt::float3 T = vlt::make_float3(1, 1, 1);
      // The multiplier is odd, so different flight numbers give different hashes modulo 2^32. Each
      // round repeats the same numbers and so the same work.
      const vlt::uint hash = vlt::uint(i * kPicks + p) * 2654435761u;
      g.state.sample_index = i * kPicks + p;
      if (k::volume_free_flight(g.kg, &g.state, g.sd.get(), &g.ray, nullptr, &T, &hash, true) ==
          k::SEGMENT_SCATTERED) {
        // Adds up over all rounds, which is why the percentage below divides by segments x rounds
        // x picks, 80000 by default.
        scattered++;
      }
      sink += T.x;
    }
  });

  const double ratio = decoupled / free_flight;
  std::printf("segment of %d recorded steps; %.1f%% of the free flights scattered\n", steps,
              100.0 * scattered / (double(segments) * rounds * kPicks));
  std::printf("record + %d picks: %.2f us per segment\n", kPicks, decoupled * 1e6);
  std::printf("%d marched free flights: %.2f us per segment\n", kPicks, free_flight * 1e6);
  // A ratio of 0.24 prints as 0.80 of target; 1 or less meets it.
  std::printf("ratio %.3f (target 0.3): %.2f of target\n", ratio, ratio / 0.3);
  // Printing the sum makes the results observable, so the timed work cannot be dropped; stderr
  // keeps it apart from the report.
  std::fprintf(stderr, "%g\n", sink);
  return 0;
}

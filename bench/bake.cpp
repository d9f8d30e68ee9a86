// Bake speed: texel-samples per second (covered texels x samples over the
// time of the bake evaluation alone) on generated interiors: a closed room
// with a displaced sphere of about 36K or 121K triangles, a point light and
// an emissive panel, 4 diffuse bounces, with one worker thread and with
// eight. Prints M/s, the ratio to the target and the parallel efficiency.
// Every figure is the best of a few rounds: other load only slows a round.
//
// The session's n worker threads run the parts while the thread that waits
// for the device sleeps. Each run is held to as many processors as it has
// workers: the one-thread run gets one processor, the parallel run n, and
// the efficiency is the speed-up over one processor divided by n.
//
// On a shared machine the others' load disturbs that figure, so the bench
// also prints how busy the parallel run's workers were: the share of the
// bake each spent running or ready to run (from the scheduler's per-thread
// statistics), which leaves out time lost to other processes and counts
// only time spent waiting for work. Beside it, the share they spent
// running, the rest being time others held the processors, and the work
// done per running second against the one-thread run's, which others'
// load moves far less: below 100 %, the parallel run does more or slower
// work per texel.
//
// The machine itself does not give n times one thread's speed to n busy
// threads (they share memory bandwidth and the last-level cache), so the
// bench also measures that ceiling in the same run: the shader work of the
// whole bake done by n one-thread runs at once, each on a processor of its
// own over the same scene and with nothing to coordinate, against one such
// run alone. The bake's efficiency is then printed again relative to it.
//
// Usage: bench_bake [samples] [threads for the parallel run] [rounds]
//                   [chunk side: chunks of side x side texels, 256; the
//                    program's own chunks follow its tile size, 64]

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/meshes.h"
#include "device/device_cpu.h"
#include "device/device_task.h"
#include "lumo/drivers.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/veltra_scene.h"
#include "render/bake.h"
#include "render/nodes.h"
#include "render/scene.h"
#include "render/session.h"
#include "util/time.h"

namespace {

using lumo_test::P;

constexpr double kTargetMegaPerSecond = 1.0;
constexpr double kTargetEfficiency = 0.9;

void Finish(lumo::Mesh *mesh, float resolution) {
  mesh->local_vertices_ = mesh->vertices_;
  mesh->local_normals_ = mesh->normals_;
  mesh->transform_ = vlt::transform_identity();
  mesh->lightmap_resolution_ = resolution;
}

// Sphere of radius r with a radial bump, rings x segments quads.
void AddDisplacedSphere(lumo::Mesh *mesh, int rings, int segments, float r, vlt::float3 o) {
  lumo_test::AddSphere(mesh, rings, segments, r, o);
  for (size_t i = 0; i < mesh->vertices_.size(); i++) {
    const vlt::float3 n = mesh->normals_[i];
    const float bump = 1.0f + 0.05f * std::sin(9.0f * n.x) * std::cos(7.0f * n.y + 3.0f * n.z);
    mesh->vertices_[i] = P(o.x + r * bump * n.x, o.y + r * bump * n.y, o.z + r * bump * n.z);
  }
}

struct Interior {
  lumo::Scene scene;
  int triangles = 0;
};

void BuildInterior(int rings, Interior *interior) {
  lumo::Scene &scene = interior->scene;
  auto *wall = new lumo::Material();
  wall->name_ = "wall";
  wall->base_color_ = P(0.8f, 0.8f, 0.8f);
  scene.AddMaterial(wall);
  auto *panel = new lumo::Material();
  panel->name_ = "panel";
  panel->emissive_ = true;
  panel->emission_strength_ = 5.0f;
  scene.AddMaterial(panel);

  // The room, 6 x 6 x 3, faces inward.
  auto *room = new lumo::Mesh(0, wall);
  const float s = 6.0f, h = 3.0f;
  lumo_test::AddQuad(room, P(0, 0, 0), P(0, s, 0), P(s, s, 0), P(s, 0, 0), P(0, 0, 1));
  lumo_test::AddQuad(room, P(0, 0, h), P(s, 0, h), P(s, s, h), P(0, s, h), P(0, 0, -1));
  lumo_test::AddQuad(room, P(0, 0, 0), P(s, 0, 0), P(s, 0, h), P(0, 0, h), P(0, 1, 0));
  lumo_test::AddQuad(room, P(0, s, 0), P(0, s, h), P(s, s, h), P(s, s, 0), P(0, -1, 0));
  lumo_test::AddQuad(room, P(0, 0, 0), P(0, 0, h), P(0, s, h), P(0, s, 0), P(1, 0, 0));
  lumo_test::AddQuad(room, P(s, 0, 0), P(s, s, 0), P(s, s, h), P(s, 0, h), P(-1, 0, 0));
  Finish(room, 24.0f);
  scene.AddMesh(room);

  auto *sphere = new lumo::Mesh(1, wall);
  AddDisplacedSphere(sphere, rings, 2 * rings, 1.0f, P(3.0f, 3.0f, 1.2f));
  Finish(sphere, 48.0f);
  scene.AddMesh(sphere);

  auto *lamp = new lumo::Mesh(2, panel);
  lumo_test::AddQuad(lamp, P(1, 1, 2.95f), P(1, 2, 2.95f), P(2, 2, 2.95f), P(2, 1, 2.95f),
                     P(0, 0, -1));
  Finish(lamp, 0.0f);
  scene.AddMesh(lamp);

  auto *light = new lumo::Light();
  light->type_ = lumo::kPoint;
  light->strength_ = 100.0f;
  light->instances_.push_back({P(4.5f, 4.5f, 2.5f), P(0, 0, 0)});
  scene.AddLight(light);
  for (const lumo::Mesh *mesh : scene.meshes()) interior->triangles += int(mesh->triangles_.size());
}

// Holds this thread, and the threads it starts from now on, to the first n
// processors it may use; the destructor gives the old set back.
class ProcessorLimit {
 public:
  explicit ProcessorLimit(int n) {
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof(old_), &old_) != 0) {
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; cpu++) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        kept++;
      }
    }
    if (kept < n) {
      std::fprintf(stderr, "only %d processors for %d threads\n", kept, n);
    }
    limited_ = sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~ProcessorLimit() {
    if (limited_) {
      sched_setaffinity(0, sizeof(old_), &old_);
    }
  }

 private:
  cpu_set_t old_;
  bool limited_ = false;
};

// Seconds a thread has spent running, and running or ready to run.
struct ThreadSeconds {
  double running = 0.0;
  double runnable = 0.0;
};

// Those of each thread of the process but the calling one, by thread id;
// empty where the statistics cannot be read.
std::map<std::string, ThreadSeconds> SchedulerSeconds() {
  const std::string self = std::to_string(long(syscall(SYS_gettid)));
  std::map<std::string, ThreadSeconds> seconds;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return seconds;
  }
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_name == self) {
      continue;
    }
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
    if (FILE *file = std::fopen(path.c_str(), "r")) {
      double running = 0.0, waiting = 0.0;
      if (std::fscanf(file, "%lf %lf", &running, &waiting) == 2) {
        seconds[entry->d_name] = ThreadSeconds{running * 1e-9, (running + waiting) * 1e-9};
      }
      std::fclose(file);
    }
  }
  closedir(dir);
  return seconds;
}

// Seconds of all threads between two readings.
ThreadSeconds SecondsBetween(const std::map<std::string, ThreadSeconds> &before,
                             const std::map<std::string, ThreadSeconds> &after) {
  ThreadSeconds sum;
  for (const auto &thread : after) {
    const auto it = before.find(thread.first);
    const ThreadSeconds start = it == before.end() ? ThreadSeconds() : it->second;
    sum.running += thread.second.running - start.running;
    sum.runnable += thread.second.runnable - start.runnable;
  }
  return sum;
}

// The processors this thread may use, in order.
std::vector<int> AllowedProcessors() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

// Shader inputs of one lightmap, as the bake hands them to the device.
struct LightmapInput {
  std::vector<vlt::uint4> records;
  int texels = 0;
};

// Rate of `runs` one-thread runs of the bake's shader work at once, each
// thread held to a processor of its own: texel-samples per second of one
// run, averaged over the runs. Each run evaluates every lightmap's texels
// with every sample, as the one-thread bake's parts do, into an output of
// its own.
double IndependentRunsRate(vlt::CPUDevice *device, const std::vector<LightmapInput> &inputs,
                           int samples, int runs) {
  const std::vector<int> cpus = AllowedProcessors();
  std::vector<double> rates(size_t(runs), 0.0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < runs; r++) {
    threads.emplace_back([&, r] {
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[size_t(r) % cpus.size()], &one);
        sched_setaffinity(0, sizeof(one), &one);
      }
      std::vector<std::vector<vlt::float4>> outputs;
      for (const LightmapInput &input : inputs) {
        outputs.emplace_back(size_t(input.texels) * 2, vlt::make_float4(0, 0, 0, 0));
      }
      // All runs start together.
      ready++;
      while (ready.load() < runs) {
        std::this_thread::yield();
      }
      long work = 0;
      const double start = vlt::time_seconds();
      for (size_t i = 0; i < inputs.size(); i++) {
        vlt::DeviceTask task(vlt::DeviceTask::SHADER);
        task.shader_input = reinterpret_cast<uint64_t>(inputs[i].records.data());
        task.shader_output = reinterpret_cast<uint64_t>(outputs[i].data());
        task.shader_eval_type = 11;
        task.shader_filter = 0x1FB;
        task.shader_x = 0;
        task.shader_w = inputs[i].texels;
        task.num_samples = samples;
        task.get_cancel = [] { return false; };
        device->thread_shader(task);
        for (int t = 0; t < inputs[i].texels; t++) {
          work += int(inputs[i].records[size_t(t) * 2].y) != -1 ? samples : 0;
        }
      }
      rates[size_t(r)] = double(work) / (vlt::time_seconds() - start);
    });
  }
  for (std::thread &thread : threads) thread.join();
  double sum = 0.0;
  for (double rate : rates) sum += rate;
  return sum / runs;
}

struct Figures {
  double seconds = 0.0;
  long texels = 0;
  // Over the workers; 0 without statistics.
  double runnable_seconds = 0.0;
  double running_seconds = 0.0;
  // Rates of one run alone and of each of `threads` runs at once (the
  // machine's ceiling); 0 when not measured.
  double alone_rate = 0.0;
  double together_rate = 0.0;
};

// The bake evaluation of every lightmap, timed without the set-up, in
// `rounds` rounds of which the fastest counts (others' load only slows a
// round down); with `ceiling`, each round then measures the machine's
// ceiling for that many threads, the best of each rate counting.
Figures Bake(Interior *interior, int samples, int threads, int rounds, int chunk_side,
             bool ceiling) {
  // Before the session starts its workers, which inherit the set.
  ProcessorLimit limit(threads);
  using lumo::options;
  options = lumo::Options();
  options.mode = lumo::kBake;
  options.max_diffuse_bounces = 4;
  options.session_params.samples = samples;
  options.session_params.threads = threads;
  options.session_params = lumo::MakeSessionParams(options, vlt::DeviceInfo());
  lumo::AtlasLayoutList layouts;
  if (!lumo::ComputeLightmapUvs(options, interior->scene.meshes(), &layouts).ok) {
    std::fprintf(stderr, "layout failed\n");
    std::exit(1);
  }
  vlt::Scene *scene = lumo::CreateVeltraScene();
  lumo::ConvertSceneForBake(&interior->scene, int(layouts.size()), scene);
  vlt::Session session(options.session_params);
  session.scene = scene;
  session.load_kernels();
  vlt::Pass::add(vlt::PASS_LIGHT, scene->film->passes);
  scene->film->tag_update(scene);
  scene->integrator->tag_update(scene);
  scene->bake_manager->set_shader_limit(size_t(chunk_side), size_t(chunk_side));
  scene->bake_manager->set_baking(true);
  session.tile_manager.set_samples(samples);
  session.reset(lumo::GetBufferParams(), samples);
  session.update_scene();
  Figures figures;
  std::vector<LightmapInput> inputs;
  vlt::BakeData *previous = nullptr;
  for (int round = 0; round < rounds; round++) {
    double seconds = 0.0;
    ThreadSeconds workers;
    for (size_t i = 0; i < layouts.size(); i++) {
      const int w = layouts[i]->width, hgt = layouts[i]->height;
      delete previous;
      vlt::BakeData *data = lumo::CreateLightmapBakeData(scene, int(i), w, hgt, 1);
      previous = data;
      session.tile_manager.set_samples(samples);
      session.reset(lumo::GetBufferParams(), samples);
      session.update_scene();
      std::vector<vlt::float4> light(data->size()), variance(data->size());
      scene->bake_manager->set_baking(true);
      const std::map<std::string, ThreadSeconds> before = SchedulerSeconds();
      const double start = vlt::time_seconds();
      scene->bake_manager->bake(session.device, &scene->dscene, scene, session.progress, 11,
                                0x1FB, data, light.data(), variance.data());
      seconds += vlt::time_seconds() - start;
      const ThreadSeconds spent = SecondsBetween(before, SchedulerSeconds());
      workers.running += spent.running;
      workers.runnable += spent.runnable;
      if (round == 0) {
        for (size_t t = 0; t < data->size(); t++) figures.texels += data->is_valid(t) ? 1 : 0;
        if (ceiling) {
          LightmapInput input;
          input.texels = int(data->size());
          for (size_t t = 0; t < data->size(); t++) {
            input.records.push_back(data->data(t));
            input.records.push_back(data->differentials(t));
          }
          inputs.push_back(std::move(input));
        }
      }
    }
    if (session.progress.get_error()) {
      std::fprintf(stderr, "bake failed: %s\n", session.progress.get_error_message().c_str());
      std::exit(1);
    }
    if (round == 0 || seconds < figures.seconds) {
      figures.seconds = seconds;
      figures.runnable_seconds = workers.runnable;
      figures.running_seconds = workers.running;
    }
    if (ceiling) {
      auto *device = static_cast<vlt::CPUDevice *>(session.device);
      const int aa_samples = scene->bake_manager->num_samples;
      figures.alone_rate =
          std::max(figures.alone_rate, IndependentRunsRate(device, inputs, aa_samples, 1));
      figures.together_rate = std::max(figures.together_rate,
                                       IndependentRunsRate(device, inputs, aa_samples, threads));
    }
  }
  return figures;
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 16;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  const int chunk_side = argc > 4 ? std::max(std::atoi(argv[4]), 1) : 256;
  vlt::register_node_types();
  for (int rings : {95, 174}) {
    Interior interior;
    BuildInterior(rings, &interior);
    const Figures one = Bake(&interior, samples, 1, rounds, chunk_side, false);
    const Figures many = Bake(&interior, samples, threads, rounds, chunk_side, true);
    const double rate1 = double(one.texels) * samples / one.seconds / 1e6;
    const double rate = double(many.texels) * samples / many.seconds / 1e6;
    const double efficiency = rate / (rate1 * threads);
    std::printf("bake %dK triangles, %ld texels x %d samples: 1 thread %.3f M/s, %d threads "
                "%.3f M/s (ratio to target %.2f), efficiency %.0f %% (ratio to target %.2f)\n",
                (interior.triangles + 500) / 1000, many.texels, samples, rate1, threads, rate,
                rate / kTargetMegaPerSecond, 100.0 * efficiency, efficiency / kTargetEfficiency);
    if (many.runnable_seconds > 0.0) {
      std::printf("  %d threads: workers busy %.1f %% of the bake (running or ready to run)\n",
                  threads, 100.0 * many.runnable_seconds / (many.seconds * threads));
    }
    if (one.running_seconds > 0.0 && many.running_seconds > 0.0) {
      std::printf("  %d threads: workers running %.1f %% of the bake; work per running second "
                  "%.0f %% of one thread's\n",
                  threads, 100.0 * many.running_seconds / (many.seconds * threads),
                  100.0 * (double(many.texels) / many.running_seconds) /
                      (double(one.texels) / one.running_seconds));
    }
    if (many.alone_rate > 0.0) {
      const double machine = many.together_rate / many.alone_rate;
      const double relative = efficiency / machine;
      std::printf("  machine ceiling: %d one-thread runs at once %.3f M/s each, one alone "
                  "%.3f M/s: %.0f %%; bake efficiency relative to it %.0f %% "
                  "(ratio to target %.2f)\n",
                  threads, many.together_rate / 1e6, many.alone_rate / 1e6, 100.0 * machine,
                  100.0 * relative, relative / kTargetEfficiency);
    }
  }
  double load[3];
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  return 0;
}

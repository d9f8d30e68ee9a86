// Bake speed: texel-samples per second (covered texels x samples over the
// time of the bake evaluation alone) on generated interiors: a closed room
// facing inward with a displaced sphere of about 36K or 121K triangles, a
// point light and an emissive panel, 4 diffuse bounces, with one worker
// thread and with eight. The options, and so the hierarchy the bake
// traverses, are the program's own ("--bake" parsed as the program parses
// it). Prints M/s, the ratio to the target and the parallel efficiency,
// the rays a texel-sample traces (counted on a share of the texels by a
// kernel build that counts its ray queries) and the rays per second of the
// bake. Every figure is the best of a few rounds: other load only slows a
// round.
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
// The bound that the traversal sets: the ray queries the counting build
// made, recorded in order and replayed through the traversal alone (at the
// highest instruction-set level this processor runs, as the device's
// kernel) on the parallel run's threads; the counted texel-samples over
// that time are the fastest bake this traversal allows on the bake's own
// ray mix, and the bake is printed with its ratio to it.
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

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bake/bake_counts.h"
#include "bake_session.h"
#include "rays/rays_loop.h"
#include "processor_limit.h"
#include "thread_seconds.h"
#include "common/interior.h"
#include "common/orientation.h"
#include "device/device_cpu.h"
#include "device/device_task.h"
#include "lumo/drivers.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/veltra_scene.h"
#include "render/bake.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader/nodes.h"
#include "util/time.h"

namespace {

using lumo_test::P;

// Texel-samples per second of the 8-thread bake at 36K triangles.
constexpr double kTargetMegaPerSecond = 1.6;
constexpr double kTargetEfficiency = 0.9;

struct Interior {
  lumo::Scene scene;
  int triangles = 0;
};

void BuildInterior(int rings, Interior *interior) {
  lumo_test::BuildInterior(rings, &interior->scene);
  for (const lumo::Mesh *mesh : interior->scene.meshes()) {
    interior->triangles += int(mesh->triangles_.size());
    // A mis-wound wall bakes its outside, and the figures with it.
    const lumo_test::OrientationFaults faults = lumo_test::MisorientedCorners(*mesh);
    if (faults.corners != 0) {
      std::fprintf(stderr, "mesh %d is wound against its normals: %s\n", mesh->id(),
                   faults.first.c_str());
      std::exit(1);
    }
  }
}

// The program's own options for a bake with these settings.
void SetProgramOptions(int samples, int threads, int chunk_side) {
  const std::string args[] = {"lumobake",  "--bake",      "--samples",
                              std::to_string(samples),    "--threads",
                              std::to_string(threads),    "--tile-size",
                              std::to_string(chunk_side), "bench-interior"};
  std::vector<const char *> argv;
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  const lumo::CommandLine line = lumo::ParseCommandLine(int(argv.size()), argv.data());
  if (line.action != lumo::CommandLineAction::kRunMode) {
    std::fprintf(stderr, "options: %s\n", line.error.c_str());
    std::exit(1);
  }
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

// Texel-samples per second of the traversal alone: the recorded queries of
// `texel_samples` texel-samples replayed on `threads` threads, which take
// blocks of consecutive queries in turn.
double TraversalBoundRate(const vlt::KernelContext &kg, const std::vector<RecordedQuery> &queries,
                          long texel_samples, int threads) {
  const RayLoop *loop = MeasuredRayLoops().back();
  const int kBlock = 1024;
  const int blocks = int((queries.size() + kBlock - 1) / kBlock);
  std::atomic<int> next{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> workers;
  const double start = vlt::time_seconds();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      long h = 0;
      for (int b = next++; b < blocks; b = next++) {
        const size_t first = size_t(b) * kBlock;
        const int n = int(std::min<size_t>(kBlock, queries.size() - first));
        h += loop->replay(&kg, queries.data() + first, n);
      }
      hits += h;
    });
  }
  for (std::thread &worker : workers) worker.join();
  const double seconds = vlt::time_seconds() - start;
  return seconds > 0.0 ? double(texel_samples) / seconds : 0.0;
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
  // Ray queries over the counted texel-samples; 0 when not counted.
  BakeRayCounts rays;
  // Texel-samples per second of the traversal alone on those queries; 0
  // when not measured.
  double bound_rate = 0.0;
  const char *bound_level = "";
  // FNV-1a over the bytes of every lightmap's light and variance, so that
  // runs can be compared for identical results.
  uint64_t digest = 1469598103934665603ull;
};

void AddToDigest(const void *data, size_t bytes, uint64_t *digest) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < bytes; i++) *digest = (*digest ^ p[i]) * 1099511628211ull;
}

// The bake evaluation of every lightmap, timed without the set-up, in
// `rounds` rounds of which the fastest counts (others' load only slows a
// round down); with `ceiling`, each round then measures the machine's
// ceiling for that many threads, the best of each rate counting.
Figures Bake(Interior *interior, int samples, int threads, int rounds, int chunk_side,
             bool ceiling) {
  // Before the session starts its workers, which inherit the set.
  ProcessorLimit limit(threads);
  using lumo::options;
  SetProgramOptions(samples, threads, chunk_side);
  lumo::AtlasLayoutList layouts;
  if (!lumo::ComputeLightmapUvs(options, interior->scene.meshes(), &layouts).ok) {
    std::fprintf(stderr, "layout failed\n");
    std::exit(1);
  }
  BakeSession bake(&interior->scene, int(layouts.size()));
  vlt::Session &session = bake.session;
  vlt::Scene *scene = bake.scene;
  Figures figures;
  std::vector<LightmapInput> inputs;
  std::vector<RecordedQuery> queries;
  for (int round = 0; round < rounds; round++) {
    double seconds = 0.0;
    ThreadSeconds workers;
    for (size_t i = 0; i < layouts.size(); i++) {
      vlt::BakeData *data = bake.StartLightmap(int(i), layouts[i]->width, layouts[i]->height);
      std::vector<vlt::float4> light(data->size()), variance(data->size());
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
        AddToDigest(light.data(), light.size() * sizeof(vlt::float4), &figures.digest);
        AddToDigest(variance.data(), variance.size() * sizeof(vlt::float4), &figures.digest);
        if (ceiling) {
          LightmapInput input;
          input.texels = int(data->size());
          for (size_t t = 0; t < data->size(); t++) {
            input.records.push_back(data->data(t));
            input.records.push_back(data->differentials(t));
          }
          // Every 16th texel: the counting build is no faster than a
          // one-thread bake.
          vlt::KernelContext *kg = new vlt::KernelContext();
          static_cast<vlt::CPUDevice *>(session.device)->copy_kernel_context(*kg);
          const BakeRayCounts counted =
              count_bake_rays(*kg, input.records.data(), input.texels, 16,
                              scene->bake_manager->num_samples, 11, 0x1FB, &queries);
          delete kg;
          figures.rays.texel_samples += counted.texel_samples;
          figures.rays.closest += counted.closest;
          figures.rays.shadow += counted.shadow;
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
      vlt::KernelContext *kg = new vlt::KernelContext();
      device->copy_kernel_context(*kg);
      figures.bound_rate = std::max(
          figures.bound_rate,
          TraversalBoundRate(*kg, queries, figures.rays.texel_samples, threads));
      figures.bound_level = MeasuredRayLoops().back()->name;
      delete kg;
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
    std::printf("  lightmap digest: 1 thread %016llx, %d threads %016llx%s\n",
                (unsigned long long)one.digest, threads, (unsigned long long)many.digest,
                one.digest == many.digest ? "" : " (DIFFER)");
    if (many.rays.texel_samples > 0) {
      const double closest = double(many.rays.closest) / double(many.rays.texel_samples);
      const double shadow = double(many.rays.shadow) / double(many.rays.texel_samples);
      const double texel_samples = double(many.texels) * samples;
      std::printf("  rays per texel-sample: %.2f closest-hit + %.2f shadow = %.2f (over %ld "
                  "texel-samples); inside the bake: 1 thread %.2f M rays/s, %d threads %.2f M "
                  "rays/s\n",
                  closest, shadow, closest + shadow, many.rays.texel_samples,
                  texel_samples * (closest + shadow) / one.seconds / 1e6, threads,
                  texel_samples * (closest + shadow) / many.seconds / 1e6);
    }
    if (many.bound_rate > 0.0) {
      std::printf("  traversal bound (the counted queries replayed through the %s walks alone, %d "
                  "threads): %.3f M texel-samples/s; bake %.3f M/s, ratio to the bound %.2f\n",
                  many.bound_level, threads, many.bound_rate / 1e6, rate,
                  rate / (many.bound_rate / 1e6));
    }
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

// Progress a parent can trust: bakes three copies of the bake benchmark's
// interior, one lightmap each, with the program's options and, at every report of a
// part's sample, takes the counts a record would carry at that moment and
// the estimate a parent makes from them: time left = elapsed x (total -
// done) / done. Prints per lightmap the largest error of that estimate
// from 10 % of the lightmap on, relative to the lightmap's bake time, and
// its ratio to the target of 20 %; beside it the same for a count of parts
// x samples, which empty parts of an atlas run up at once. The time of
// each tenth of the work shows where an error comes from: an even row is
// a fair unit, a slow first tenth a slow start (on a shared machine,
// mostly other processes: the load average is printed beside it).
//
// Usage: bench_bake_progress [samples] [threads]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/interior.h"
#include "lumo/drivers.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/lightmap_layout.h"
#include "lumo/options.h"
#include "lumo/veltra_scene.h"
#include "render/bake.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader/nodes.h"
#include "util/progress.h"
#include "util/time.h"

namespace {

constexpr double kTargetError = 0.20;

struct Reading {
  double elapsed;
  double work, parts;  // fractions done in texels of work and in parts
};

// Largest |estimated - actual time left| over the lightmap's time, from
// the first reading at or past a tenth done.
double WorstError(const std::vector<Reading> &readings, double seconds, bool by_work) {
  double worst = 0.0;
  for (const Reading &r : readings) {
    const double f = by_work ? r.work : r.parts;
    if (f < 0.1 || f >= 1.0) continue;
    const double left = r.elapsed * (1.0 - f) / f;
    worst = std::max(worst, std::fabs(left - (seconds - r.elapsed)) / seconds);
  }
  return worst;
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 16;
  const int threads = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 8;
  vlt::register_node_types();
  lumo::Scene app_scene;
  // Three rooms apart, one lightmap each.
  for (int k = 0; k < 3; k++) lumo_test::BuildInterior(95, &app_scene, 3 * k, 10.0f * k);
  const std::string args[] = {"lumobake", "--bake", "--samples", std::to_string(samples),
                              "--threads", std::to_string(threads), "--max-lightmap-size",
                              "384", "bench-interior"};
  std::vector<const char *> argv_list;
  for (const std::string &arg : args) argv_list.push_back(arg.c_str());
  if (lumo::ParseCommandLine(int(argv_list.size()), argv_list.data()).action !=
      lumo::CommandLineAction::kRunMode) {
    std::fprintf(stderr, "bad options\n");
    return 1;
  }
  using lumo::options;
  lumo::AtlasLayoutList layouts;
  if (!lumo::ComputeLightmapUvs(options, app_scene.meshes(), &layouts).ok) {
    std::fprintf(stderr, "layout failed\n");
    return 1;
  }
  vlt::Scene *scene = lumo::CreateVeltraScene();
  lumo::ConvertSceneForBake(&app_scene, int(layouts.size()), scene);
  vlt::Session session(options.session_params);
  session.scene = scene;
  session.load_kernels();
  vlt::Pass::add(vlt::PASS_LIGHT, scene->film->passes);
  scene->film->tag_update(scene);
  scene->integrator->tag_update(scene);
  scene->bake_manager->set_shader_limit(size_t(options.session_params.tile_size.x),
                                        size_t(options.session_params.tile_size.y));
  scene->bake_manager->set_baking(true);

  std::mutex mutex;
  std::vector<Reading> readings;
  double start = 0.0;
  session.progress.set_update_callback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    const lumo::BakeCounts counts = lumo::BakeProgressCounts(*scene->bake_manager);
    const vlt::BakeManager &bake = *scene->bake_manager;
    const double parts = double(session.progress.get_sample()) /
                         double(std::max(bake.total_tasks * bake.num_samples, 1));
    if (counts.total > 0) {
      readings.push_back({vlt::time_seconds() - start, double(counts.done) / counts.total, parts});
    }
  });
  std::printf("bake progress, %zu lightmaps, %d samples, %d threads: largest error of a "
              "parent's time-left estimate from 10 %% of each lightmap on, over its bake time\n",
              layouts.size(), samples, threads);
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1) std::printf("  load average before the bake: %.1f\n", load[0]);
  vlt::BakeData *previous = nullptr;
  double worst = 0.0;
  for (size_t i = 0; i < layouts.size(); i++) {
    const int w = layouts[i]->width, h = layouts[i]->height;
    delete previous;
    vlt::BakeData *data = lumo::CreateLightmapBakeData(scene, int(i), w, h, 1);
    previous = data;
    session.tile_manager.set_samples(samples);
    session.reset(lumo::GetBufferParams(), samples);
    session.update_scene();
    scene->bake_manager->set_baking(true);
    {
      // As the program does: probe bakes move the texels inside or
      // behind geometry first.
      auto run_probe = [&](vlt::BakeData *probe, vlt::float4 *share) {
        const bool probed = scene->bake_manager->bake(session.device, &scene->dscene, scene,
                                                      session.progress, 18, 0, probe, share,
                                                      nullptr);
        scene->bake_manager->set_baking(true);
        return probed;
      };
      lumo::OpenSideCounts counts;
      lumo::MoveTexelsToOpenSide(scene, int(i), w, h, 1, run_probe, data, &counts);
    }
    std::vector<vlt::float4> light(data->size()), variance(data->size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      readings.clear();
      start = vlt::time_seconds();
    }
    scene->bake_manager->bake(session.device, &scene->dscene, scene, session.progress, 11, 0x1FB,
                              data, light.data(), variance.data());
    const double seconds = vlt::time_seconds() - start;
    std::lock_guard<std::mutex> lock(mutex);
    size_t valid = 0;
    for (size_t t = 0; t < data->size(); t++) valid += data->is_valid(t) ? 1 : 0;
    const double by_work = WorstError(readings, seconds, true);
    const double by_parts = WorstError(readings, seconds, false);
    worst = std::max(worst, by_work);
    std::string deciles;
    double last = 0.0;
    size_t r = 0;
    for (int d = 1; d <= 10; d++) {
      while (r < readings.size() && readings[r].work < 0.1 * d - 1e-9) r++;
      const double t = r < readings.size() ? readings[r].elapsed : seconds;
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.0f", 1000.0 * (t - last));
      deciles += buf;
      last = t;
    }
    std::printf("  lightmap %zu (%dx%d, %zu of %zu texels valid, %.2f s): valid texel-samples "
                "%.1f %% (ratio to target %.2f); parts x samples %.1f %%\n",
                i + 1, w, h, valid, data->size(), seconds, 100.0 * by_work, by_work / kTargetError,
                100.0 * by_parts);
    std::printf("    ms per tenth of the work:%s\n", deciles.c_str());
  }
  session.progress.set_update_callback(nullptr);
  std::printf("  worst over the lightmaps: %.1f %% (ratio to target %.2f)\n", 100.0 * worst,
              worst / kTargetError);
  if (session.progress.get_error()) {
    std::fprintf(stderr, "bake failed: %s\n", session.progress.get_error_message().c_str());
    return 1;
  }
  return 0;
}

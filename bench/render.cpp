// Render speed-up: the example room at 320 x 240 with 32 samples, rendered
// as the render mode renders it (the program's options and tile side, the
// session thread's progressive passes), timed from the session's start to
// its end, with one worker thread and with eight, each run held to as many
// processors as it has workers. Prints the seconds, the speed-up and its
// ratio to the target, and beside it the speed-up the machine gives
// independent tasks right now (other load lowers both). Every time is the
// best of a few rounds.
//
// Usage: bench_render [samples] [threads for the parallel run] [rounds]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumo/drivers.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/scene_json.h"
#include "lumo/veltra_scene.h"
#include "machine_speedup.h"
#include "processor_limit.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader/nodes.h"
#include "util/time.h"

namespace {

constexpr double kTargetSpeedup = 6.0;

double Render(int samples, int threads) {
  // Before the session starts its workers, which inherit the set.
  ProcessorLimit limit(threads);
  const std::string room = std::string(LUMO_SOURCE_DIR) + "/examples/room";
  const std::string args[] = {"lumobake", "--samples", std::to_string(samples), "--threads",
                              std::to_string(threads), "--width", "320", "--height", "240",
                              "--camera-y", "-2.5", "--camera-z", "1.2", room};
  std::vector<const char *> argv;
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  if (lumo::ParseCommandLine(int(argv.size()), argv.data()).action !=
      lumo::CommandLineAction::kRunMode) {
    std::fprintf(stderr, "bad options\n");
    std::exit(1);
  }
  using lumo::options;
  lumo::Scene app_scene;
  lumo::LoadScene(&app_scene);
  vlt::Scene *scene = lumo::CreateVeltraScene();
  lumo::ConvertSceneForRender(&app_scene, scene);
  vlt::SessionParams params = options.session_params;
  const int side = lumo::RenderTileSide(params.tile_size.x, options.width, options.height, threads);
  params.tile_size = vlt::make_int2(side, side);
  vlt::Session session(params);
  session.reset(lumo::GetBufferParams(), samples);
  session.scene = scene;
  const double start = vlt::time_seconds();
  session.start();
  session.wait();
  const double seconds = vlt::time_seconds() - start;
  if (session.progress.get_error()) {
    std::fprintf(stderr, "render failed: %s\n", session.progress.get_error_message().c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 32;
  const int threads = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 8;
  const int rounds = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  vlt::register_node_types();
  double one = 0.0, many = 0.0;
  for (int round = 0; round < rounds; round++) {
    const double t1 = Render(samples, 1);
    const double tn = Render(samples, threads);
    one = round == 0 ? t1 : std::min(one, t1);
    many = round == 0 ? tn : std::min(many, tn);
  }
  const double speedup = one / many;
  const double machine = MachineSpeedup(threads, 20000000);
  std::printf("render example room 320x240, %d samples, tile side %d: 1 thread %.3f s, %d "
              "threads %.3f s: speed-up %.2f (ratio to target %.2f); machine speed-up now %.2f\n",
              samples, lumo::RenderTileSide(lumo::options.tile_size, 320, 240, threads), one, threads, many, speedup,
              speedup / kTargetSpeedup, machine);
  double load[3];
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  return 0;
}

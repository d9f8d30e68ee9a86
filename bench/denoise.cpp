// Denoising speed of one fully used lightmap (1024 x 1024 by default) at
// the default settings (search radius 10, patch radius 4, factor 0.45),
// with one worker thread and with one per logical processor, and the peak
// resident memory of each run (measured in a child process of its own).
// Two layouts: "mixed", shelves of entries from 8 to 256 texels a side
// (thin and small entries pay for their margins), and "large", entries of
// 256 x 256.
//
// Usage: bench_denoise [side] [worker count for the "all" run] [more counts...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "lumo/boxpack/boxpack.h"
#include "lumo/denoiser.h"
#include "lumo/image.h"
#include "util/task.h"
#include "util/time.h"

namespace {

// Shelves of entries from min_size to 256 texels on a side, filling the
// atlas.
std::unique_ptr<lumo::AtlasLayout> FullLayout(int side, int min_size) {
  auto layout = std::make_unique<lumo::AtlasLayout>();
  layout->width = side;
  layout->height = side;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> size(min_size, 256);
  int y = 0;
  while (y < side) {
    const int shelf = std::min(size(rng), side - y);
    int x = 0;
    while (x < side) {
      const int w = std::min(size(rng), side - x);
      auto *box = new lumo::Box(w, shelf);
      box->x_ = x;
      box->y_ = y;
      layout->boxes.push_back(box);
      x += w;
    }
    y += shelf;
  }
  return layout;
}

struct Figures {
  double seconds;
  double cpu_seconds;
  long peak_kib;
};

double CpuSeconds(const rusage &u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

Figures RunInChild(int side, int min_size, int threads) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto layout = FullLayout(side, min_size);
    lumo::Image<vlt::float4> lightmap(side, side), variance(side, side);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const float base = 0.4f + 0.3f * std::sin(0.02f * x) * std::cos(0.03f * y);
        lightmap.at(x, y) = {base + noise(rng), base + noise(rng), base + noise(rng), 1.0f};
        variance.at(x, y) = {0.0025f, 0.0025f, 0.0025f, 0.0f};
      }
    }
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    vlt::TaskScheduler::init(threads);
    const double start = vlt::time_seconds();
    lumo::DenoiseLightmap(10, 4, 0.45f, 0.02f, 1, layout.get(), nullptr, &variance, &lightmap);
    const double seconds = vlt::time_seconds() - start;
    vlt::TaskScheduler::exit();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    Figures figures{seconds, CpuSeconds(after) - CpuSeconds(before), after.ru_maxrss};
    if (write(fds[1], &figures, sizeof(figures)) != sizeof(figures)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures figures{0.0, 0.0, 0};
  if (read(fds[0], &figures, sizeof(figures)) != sizeof(figures)) std::abort();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return figures;
}

}  // namespace

int main(int argc, char **argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int all = argc > 2 ? std::atoi(argv[2])
                           : static_cast<int>(std::thread::hardware_concurrency());
  const double texels = static_cast<double>(side) * side;
  const long image_kib = static_cast<long>(texels * 2 * sizeof(vlt::float4) / 1024);
  // The waiting caller runs tasks too: "1" is one worker plus the caller.
  std::vector<int> counts = {1, all};
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  for (int min_size : {8, 256}) {
    std::printf("%s layout: lightmap %dx%d, %zu entries, lightmap and variance %ld KiB\n",
                min_size == 256 ? "large" : "mixed", side, side,
                FullLayout(side, min_size)->boxes.size(), image_kib);
    for (int threads : counts) {
      const Figures f = RunInChild(side, min_size, threads);
      std::printf(
          "  workers %2d: %.3f s, %.2f million texels/s, %.2f million texels per CPU second, "
          "peak resident %ld KiB\n",
          threads, f.seconds, texels / f.seconds / 1e6, texels / f.cpu_seconds / 1e6,
          f.peak_kib);
    }
  }
  return 0;
}

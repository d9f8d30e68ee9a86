// The OpenCL device (PoCL's CPU device, mega or split kernel) against the CPU
// device: the example room baked by the program with the same samples and
// the same number of worker threads on each, one run each. Prints the
// texel-samples per second of both and their ratio (there is no target),
// then, with both kernel caches cold, with only ours warm (PoCL's own
// cache emptied) and with both warm, the time from the program's start to
// the start of its bake, the bake's own time and the whole run's. The
// device keeps PoCL from compiling again at a kernel's first launch, so
// the first sample follows the bake's start at once: a cold bake that takes
// longer than the warm one would show such a compile.
//
// Run it under the processor set to measure (taskset): both devices then
// share the same cores.
//
// Usage: bench_opencl [samples] [threads] [mega|split]

#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/time.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  bool ok = false;
  double to_first_bake = 0.0;  // seconds from the start to the bake's first line
  double bake_seconds = 0.0;   // as the program reports it
  double whole_run = 0.0;      // seconds from the start to the program's end
};

std::string Quote(const std::string &text) { return "'" + text + "'"; }

Run Bake(const std::string &device, const std::string &scene, const std::string &lightmaps,
         int samples, int threads) {
  fs::remove_all(lightmaps);
  fs::create_directories(lightmaps);
  const std::string command = Quote(LUMOBAKE) + " --bake --device " + device + " --threads " +
                              std::to_string(threads) + " --samples " + std::to_string(samples) +
                              " --dump-raw-lightmap --lightmap-dir " + Quote(lightmaps) + " " +
                              Quote(scene) + " 2>&1";
  Run run;
  const double start = vlt::time_seconds();
  FILE *out = popen(command.c_str(), "r");
  if (out == nullptr) return run;
  char line[4096];
  while (std::fgets(line, sizeof(line), out) != nullptr) {
    const std::string text = line;
    if (run.to_first_bake == 0.0 && text.find("[Info] Baking lightmap 1") != std::string::npos)
      run.to_first_bake = vlt::time_seconds() - start;
    const size_t at = text.find("[Info] Baking time: ");
    if (at != std::string::npos) run.bake_seconds = std::atof(text.c_str() + at + 20);
    if (text.find("[Error]") != std::string::npos) std::fputs(line, stderr);
  }
  run.ok = pclose(out) == 0 && run.bake_seconds > 0.0;
  run.whole_run = vlt::time_seconds() - start;
  return run;
}

long Texels(const std::string &lightmaps) {
  auto in = OIIO::ImageInput::open(lightmaps + "/lightmap0.exr");
  if (!in) return 0;
  const long texels = long(in->spec().width) * in->spec().height;
  in->close();
  return texels;
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 64;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string kernel = argc > 3 ? argv[3] : "mega";
  if (kernel != "mega" && kernel != "split") {
    std::fprintf(stderr, "the kernel is mega or split, not %s\n", kernel.c_str());
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / ("bench_opencl_" + std::to_string(getpid()));
  const std::string scene = (work / "room").string();
  fs::create_directories(work);
  fs::copy(fs::path(LUMO_SOURCE_DIR) / "examples" / "room", scene, fs::copy_options::recursive);
  const std::string ours = (work / "xdg").string(), pocl = (work / "pocl").string();
  setenv(kernel == "split" ? "VELTRA_OPENCL_SPLIT_KERNEL_TEST" : "VELTRA_OPENCL_MEGA_KERNEL_TEST",
         "1", 1);
  setenv("XDG_CACHE_HOME", ours.c_str(), 1);
  setenv("POCL_CACHE_DIR", pocl.c_str(), 1);
  setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(threads).c_str(), 1);

  const Run cold = Bake("OPENCL_0", scene, (work / "lm").string(), samples, threads);
  fs::remove_all(pocl);
  const Run ours_warm = Bake("OPENCL_0", scene, (work / "lm").string(), samples, threads);
  const Run warm = Bake("OPENCL_0", scene, (work / "lm").string(), samples, threads);
  const Run cpu = Bake("CPU", scene, (work / "lm_cpu").string(), samples, threads);
  const long texels = Texels((work / "lm_cpu").string());
  fs::remove_all(work);
  if (!cold.ok || !ours_warm.ok || !warm.ok || !cpu.ok || texels == 0) {
    std::fprintf(stderr, "a bake failed\n");
    return 1;
  }
  const double opencl_rate = double(texels) * samples / warm.bake_seconds;
  const double cpu_rate = double(texels) * samples / cpu.bake_seconds;
  std::printf("bake of the example room, %ld texels x %d samples, %d threads, %s kernel\n",
              texels, samples, threads, kernel.c_str());
  std::printf("  OPENCL_0: %.3g texel-samples/s (%.2f s)\n", opencl_rate, warm.bake_seconds);
  std::printf("  CPU:      %.3g texel-samples/s (%.2f s)\n", cpu_rate, cpu.bake_seconds);
  std::printf("  OPENCL_0 / CPU: %.2f (no target)\n", opencl_rate / cpu_rate);
  std::printf("OPENCL_0 runs: to the bake's start (the first sample), the bake, the whole run:\n");
  const struct {
    const char *name;
    const Run *run;
  } rows[] = {{"both caches cold:", &cold}, {"our cache warm:  ", &ours_warm},
              {"both warm:       ", &warm}};
  for (const auto &row : rows)
    std::printf("  %s %.2f s, %.2f s, %.2f s\n", row.name, row.run->to_first_bake,
                row.run->bake_seconds, row.run->whole_run);
  return 0;
}

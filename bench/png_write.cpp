// Writing a finished RGBM lightmap as PNG at the strongest compression:
// seconds with 1 and N workers against the 2 s target for 4096 x 4096 on 8,
// and the file size against the image library's own PNG writer, at most
// 1 % larger (which also checks that both files read back to the same
// pixels). CPU seconds are printed too: on a shared machine they say more
// than the wall clock.
//
//   bench_png_write [side] [workers] [--no-library]

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumo/image.h"
#include "lumo/rgbm.h"
#include "util/task.h"

namespace {

constexpr double kTargetSeconds = 2.0;
// Largest file size against the image library's own.
constexpr double kSizeLimit = 1.01;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The machine may be shared: a busy one stretches the wall-clock figures.
double LoadAverage() {
  double load = 0.0;
  return getloadavg(&load, 1) == 1 ? load : -1.0;
}

uint32_t Next(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state;
}

float Uniform(uint32_t *state) { return static_cast<float>(Next(state) >> 8) / 16777216.0f; }

// Charts of smoothly varying light with a little noise left by the
// denoiser, separated by empty texels, as a packed lightmap looks.
lumo::Image<vlt::float4> MakeLightmap(int side) {
  lumo::Image<vlt::float4> image(side, side);
  uint32_t rng = 12345;
  int y = 2;
  while (y < side - 8) {
    const int row_height = 8 + static_cast<int>(Uniform(&rng) * side / 8);
    int x = 2;
    while (x < side - 8) {
      const int w = 8 + static_cast<int>(Uniform(&rng) * side / 6);
      const int h = std::min(row_height, side - 2 - y);
      const float r0 = 0.2f + 3.0f * Uniform(&rng), g0 = r0 * (0.7f + 0.3f * Uniform(&rng));
      const float b0 = r0 * (0.5f + 0.5f * Uniform(&rng));
      const float fx = 3.0f / side + 20.0f * Uniform(&rng) / side;
      const float fy = 3.0f / side + 20.0f * Uniform(&rng) / side;
      for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w && x + i < side - 2; ++i) {
          const float shade = 0.55f + 0.45f * std::sin(fx * (x + i)) * std::cos(fy * (y + j));
          const float noise = 1.0f + 0.03f * (Uniform(&rng) - 0.5f);
          image.at(x + i, y + j) =
              vlt::float4{r0 * shade * noise, g0 * shade * noise, b0 * shade * noise, 1.0f};
        }
      }
      x += w + 2 + static_cast<int>(Uniform(&rng) * 6);
    }
    y += row_height + 2;
  }
  lumo::EncodeRgbm(&image);
  return image;
}

// The same file written by the image library itself, as lightmaps were.
bool WriteWithLibrary(const lumo::Image<vlt::float4> &image, const std::string &path) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(image.width(), image.height(), 4, OIIO::TypeDesc::HALF);
  spec.attribute("oiio:ColorSpace", "sRGB");
  spec.attribute("compression", "filtered");
  spec.attribute("png:compressionLevel", 9);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  if (!out->open(path, spec)) return false;
  const OIIO::stride_t row = sizeof(vlt::float4) * image.width();
  bool ok = out->write_image(OIIO::TypeDesc::FLOAT, image.row(image.height() - 1),
                             sizeof(vlt::float4), -row);
  return out->close() && ok;
}

std::vector<unsigned char> Decode(const std::string &path) {
  std::vector<unsigned char> pixels;
  auto in = OIIO::ImageInput::open(path);
  if (!in) return pixels;
  const OIIO::ImageSpec &spec = in->spec();
  pixels.resize(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, pixels.data())) {
    pixels.clear();
  }
  in->close();
  return pixels;
}

long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int all = argc > 2 ? std::atoi(argv[2]) : 8;
  const bool library = !(argc > 3 && std::strcmp(argv[3], "--no-library") == 0);
  char pattern[] = "/tmp/bench_png_write_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string ours = dir + "/ours.png", theirs = dir + "/library.png";

  const lumo::Image<vlt::float4> image = MakeLightmap(side);
  std::printf("RGBM lightmap %dx%d (%zu MiB as floats)\n", side, side,
              image.size() * sizeof(vlt::float4) >> 20);
  double seconds_all = 0.0;
  for (int workers : {1, all}) {
    vlt::TaskScheduler::init(workers);
    double best = 1e30, cpu = 0.0;
    for (int run = 0; run < 3; ++run) {
      const double start = Now(), cpu_start = CpuSeconds();
      if (!lumo::WriteImage(image, true, true, true, ours)) {
        std::printf("write failed\n");
        return 1;
      }
      if (Now() - start < best) {
        best = Now() - start;
        cpu = CpuSeconds() - cpu_start;
      }
    }
    vlt::TaskScheduler::exit();
    // The waiting caller runs tasks too: "1" is one worker plus the caller.
    std::printf("  workers %2d: %.3f s (best of 3), %.3f CPU seconds\n", workers, best, cpu);
    if (workers == all) seconds_all = best;
  }
  std::printf("  %d workers against the %.1f s target: %.2f of it (load average now %.1f)\n", all,
              kTargetSeconds, seconds_all / kTargetSeconds, LoadAverage());
  const long our_size = FileSize(ours);
  std::printf("  file: %ld bytes\n", our_size);
  if (library) {
    const double start = Now();
    if (!WriteWithLibrary(image, theirs)) {
      std::printf("library write failed\n");
      return 1;
    }
    const double library_seconds = Now() - start;
    const long their_size = FileSize(theirs);
    const double size_ratio = static_cast<double>(our_size) / their_size;
    std::printf("  image library's writer: %.3f s, %ld bytes; ours is %+.2f %% in size, "
                "ratio to target (no more than +%.0f %%): %.4f\n",
                library_seconds, their_size, 100.0 * (size_ratio - 1.0), 100.0 * (kSizeLimit - 1.0),
                size_ratio / kSizeLimit);
    const std::vector<unsigned char> a = Decode(ours), b = Decode(theirs);
    std::printf("  pixels read back: %s\n", !a.empty() && a == b ? "identical" : "DIFFERENT");
  }
  unlink(ours.c_str());
  unlink(theirs.c_str());
  rmdir(dir.c_str());
  return 0;
}

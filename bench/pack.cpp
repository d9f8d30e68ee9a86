// "--pack" on a generated scene of about a million triangles: wall time and
// peak resident memory, against the size of the raw input.
//
//   bench_pack [triangles] [--meshes N] [--keep DIR]
//
// The scene is written, packed and measured in separate child processes, so
// the peak memory is that of the pack alone. A second run times the steps
// of the pack one by one. A second row packs N (default 10^6, 0 = skip)
// meshes of one triangle each, whose time must stay within seconds.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "lumo/pack.h"
#include "lumo/scene.h"
#include "lumo/scene_buffers.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"

namespace {

// Benchmarks the scene pack by writing synthetic scenes to disk, packing them and printing time
// and memory. The generators feed geometry through RawWriter, whose running byte counts become the
// offsets in the mesh table, so a stream's offset must be read before that stream is appended to;
// Close then writes the table, and scene.json follows. InChild runs the generating, packing and
// step timing each in a forked process, so nothing but the files on disk and the exit status comes
// back to main. ManyMeshesRow repeats the sequence for many tiny meshes in a directory of its own.
struct RawWriter {
  std::string raw_dir;
  FILE *files[5] = {};  // faces, faces16, vertices, normals, uvs0
  // Bytes appended to each stream so far, in the order of files; the generators use them as byte
  // offsets, not element counts.
  int64_t sizes[5] = {};
  // Starts with two header values; the 11 equals the number of values each mesh inserts below, so
  // the two must change together.
  std::vector<int32_t> meshes = {1, 11};

  explicit RawWriter(const std::string &dir) : raw_dir(dir + "/raw") {
    mkdir(raw_dir.c_str(), 0755);
    const char *names[5] = {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf"};
    for (int i = 0; i < 5; ++i) files[i] = std::fopen((raw_dir + "/" + names[i]).c_str(), "wb");
  }

  // The stream number picks the file, and the caller must pass the matching element type, as
  // nothing here checks it.
  template <typename T>
  void Append(int file, const std::vector<T> &values) {
    std::fwrite(values.data(), sizeof(T), values.size(), files[file]);
    sizes[file] += int64_t(values.size() * sizeof(T));
  }

  // Must come after the last mesh, since the table is collected in memory and written here in one
  // go.
  void Close() {
    for (FILE *f : files) std::fclose(f);
    FILE *f = std::fopen((raw_dir + "/meshes.buf").c_str(), "wb");
    std::fwrite(meshes.data(), 4, meshes.size(), f);
    std::fclose(f);
  }

  // Counts the table, header included, at 4 bytes per value, and needs no open file, so it still
  // works after Close.
  int64_t TotalBytes() const {
    int64_t total = 4 * int64_t(meshes.size());
    for (int64_t s : sizes) total += s;
    return total;
  }
};

// A wavy nx × ny grid of quads (two triangles each), shared vertices,
// turned by `angle` about z and moved by `offset`.
int64_t AddGrid(RawWriter *w, int32_t id, int nx, int ny, float angle, const float offset[3],
                bool uvs) {
  const int vx = nx + 1, vy = ny + 1, vertex_count = vx * vy;
  std::vector<float> positions, texture_uvs;
  std::vector<int8_t> normals;
  const float c = std::cos(angle), s = std::sin(angle);
  for (int j = 0; j < vy; ++j) {
    for (int i = 0; i < vx; ++i) {
      float x = 0.05f * i, y = 0.05f * j;
      float z = 0.2f * std::sin(0.3f * i) * std::cos(0.2f * j);
      positions.insert(positions.end(), {c * x - s * y + offset[0], s * x + c * y + offset[1], z + offset[2]});
      vlt::float3 n = vlt::make_float3(-0.06f * std::cos(0.3f * i) * std::cos(0.2f * j),
                                       0.04f * std::sin(0.3f * i) * std::sin(0.2f * j), 1.0f);
      // The z part is 1 before scaling, hence the constant. Turning about z changes neither the
      // length nor z, so this length also serves the turned normal.
      float l = std::sqrt(n.x * n.x + n.y * n.y + 1.0f);
      n = vlt::make_float3((c * n.x - s * n.y) / l, (s * n.x + c * n.y) / l, 1.0f / l);
      int8_t theta, phi;
      lumo::EncodeNormal(n, &theta, &phi);
      normals.insert(normals.end(), {theta, phi});
      if (uvs) texture_uvs.insert(texture_uvs.end(), {0.1f * i, 0.1f * j});
    }
  }
  std::vector<uint32_t> corners;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      // Both triangles share the diagonal a-e. With nx = 2 a row holds 3 vertices, so the quad i =
      // 0, j = 1 has a = 3, b = 4, d = 6, e = 7. Indices count from the mesh's own first vertex.
      uint32_t a = uint32_t(j * vx + i), b = a + 1, d = a + uint32_t(vx), e = d + 1;
      corners.insert(corners.end(), {a, b, e, a, e, d});
    }
  }
  // 65536 vertices still fit, because the highest index is then 65535: a grid of 255 x 255 quads
  // is the largest square one in the 16-bit stream.
  const bool use16 = vertex_count <= 65536;
  // Taken before the append below, while the stream's size is still the place where this mesh
  // begins.
  int32_t index_offset = int32_t(use16 ? w->sizes[1] : w->sizes[0]);
  if (use16) {
    w->Append(1, std::vector<uint16_t>(corners.begin(), corners.end()));
  } else {
    w->Append(0, corners);
  }
  const int32_t vertex_offset = int32_t(w->sizes[2]), normal_offset = int32_t(w->sizes[3]);
  // A mesh without UVs records -1 and appends nothing to that stream.
  const int32_t uv_offset = uvs ? int32_t(w->sizes[4]) : -1;
  w->Append(2, positions);
  w->Append(3, normals);
  if (uvs) w->Append(4, texture_uvs);
  const int32_t triangles = 2 * nx * ny;
  w->meshes.insert(w->meshes.end(), {id, id % 2, use16 ? 1 : 0, index_offset, triangles, vertex_offset,
                                     vertex_count, normal_offset, uv_offset, -1, -1});
  return triangles;
}

int64_t GenerateScene(const std::string &dir, int64_t target) {
  RawWriter w(dir);
  int64_t triangles = 0;
  int32_t id = 1;
  const float origin[3] = {0, 0, 0};
  // One large mesh with 32-bit indices, about a third of the total.
  int side = int(std::sqrt(double(target) / 6));
  // The default target gives side 408: 2 * 408^2 = 332,928 triangles on 409^2 = 167,281 vertices.
  // The 32-bit stream is used only from side 256 on, which takes a target of at least 393,216.
  triangles += AddGrid(&w, id++, side, side, 0.0f, origin, true);
  // Distinct meshes of varying size, and copies of some of them placed
  // elsewhere, which the pack stores once.
  std::vector<std::pair<int, int>> shapes;
  for (int k = 0; triangles < target * 5 / 6; ++k) {
    // The periods 23 and 17 share no factor, so a pair of sizes comes back only after 391 meshes.
    int nx = 40 + k % 23, ny = 50 + k % 17;
    // Ten grids to a row, 5 units apart; the largest measures 3.1 by 3.3 units, so neighbours
    // don't touch.
    const float offset[3] = {float(k % 10) * 5.0f, float(k / 10) * 5.0f, 1.0f};
    triangles += AddGrid(&w, id++, nx, ny, 0.0f, offset, k % 2 == 0);
    shapes.emplace_back(nx, ny);
  }
  for (size_t k = 0; triangles < target; ++k) {
    const std::pair<int, int> &shape = shapes[k % shapes.size()];
    size_t of = k % shapes.size();
    const float offset[3] = {float(of % 10) * 5.0f + 2.0f, float(of / 10) * 5.0f, 4.0f + float(k)};
    // The UV flag follows the copied shape's index, not k, so a copy has UVs exactly when its
    // model does. Every fourth copy is only moved, the others are turned too.
    triangles += AddGrid(&w, id++, shape.first, shape.second, 0.5f * float(k % 4), offset, of % 2 == 0);
  }
  w.Close();

  std::string json = R"({"materials":[{"name":"a"},{"name":"b"}],"nodeConfigs":[{"name":"n","lightmapResolution":8}],"nodes":[)";
  // id has already moved past the last mesh, so the nodes take 1 to id - 1, one for each mesh.
  for (int32_t i = 1; i < id; ++i) {
    json += (i > 1 ? "," : "") + std::string(R"({"config":"n","id":)") + std::to_string(i) + "}";
  }
  json += "]}";
  FILE *f = std::fopen((dir + "/scene.json").c_str(), "wb");
  std::fwrite(json.data(), 1, json.size(), f);
  std::fclose(f);
  std::printf("scene: %d meshes, %lld triangles, raw input %.1f MiB\n", id - 1,
              static_cast<long long>(triangles), double(w.TotalBytes()) / (1 << 20));
  return w.TotalBytes();
}

// `count` meshes of one triangle each, every one with its own node, all at
// different places: the first half have shapes of their own, the second
// half repeat them. Every step of the pack must stay near-linear
// in the number of meshes.
void GenerateManyMeshes(const std::string &dir, int32_t count) {
  RawWriter w(dir);
  std::vector<uint16_t> corners = {0, 1, 2};
  int8_t theta, phi;
  lumo::EncodeNormal(vlt::make_float3(0.0f, 0.0f, 1.0f), &theta, &phi);
  const std::vector<int8_t> normals = {theta, phi, theta, phi, theta, phi};
  for (int32_t i = 0; i < count; ++i) {
    // Halving rounds up, so a count of 5 gives sizes 0, 1, 2, 0, 1, and a count of 1 still divides
    // by 1 rather than 0.
    const float s = 0.1f + 0.004f * float(i % ((count + 1) / 2));
    const float x = float(i % 1000) * 2.0f, y = float(i / 1000) * 2.0f;
    // Each mesh adds 6 bytes of indices, 36 of positions and 6 of normals; the default million
    // brings the vertex offset to about 36,000,000, within int32_t.
    const int32_t index_offset = int32_t(w.sizes[1]), vertex_offset = int32_t(w.sizes[2]);
    const int32_t normal_offset = int32_t(w.sizes[3]);
    w.Append(1, corners);
    w.Append(2, std::vector<float>{x, y, 0.0f, x + s, y, 0.0f, x, y + 0.5f * s, 0.0f});
    w.Append(3, normals);
    w.meshes.insert(w.meshes.end(), {i + 1, i % 2, 1, index_offset, 1, vertex_offset, 3,
                                     normal_offset, -1, -1, -1});
  }
  w.Close();

  std::string json = R"({"materials":[{"name":"a"},{"name":"b"}],"nodeConfigs":[{"name":"n","lightmapResolution":8}],"nodes":[)";
  for (int32_t i = 1; i <= count; ++i) {
    json += (i > 1 ? "," : "") + std::string(R"({"config":"n","id":)") + std::to_string(i) + "}";
  }
  json += "]}";
  FILE *f = std::fopen((dir + "/scene.json").c_str(), "wb");
  std::fwrite(json.data(), 1, json.size(), f);
  std::fclose(f);
  std::printf("scene: %d meshes of one triangle\n", count);
}

struct ChildResult {
  double seconds;
  double cpu_seconds;  // user and system: less swayed by a busy machine
  double peak_mib;
};

// Runs fn in a child process; its wall time and peak resident memory.
ChildResult InChild(const std::function<void()> &fn) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips the usual flushing of stdio, so the child's output would be lost without this.
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  struct rusage usage;
  // Gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would mix in the
  // earlier ones.
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  return {seconds, cpu, double(usage.ru_maxrss) / 1024.0};
}

// Resident and peak memory so far, MiB.
std::string Memory() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    // The second field of statm is the resident size in pages, scaled by the page size below.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  char text[64];
  std::snprintf(text, sizeof(text), "rss %6.1f peak %6.1f MiB", double(resident) * sysconf(_SC_PAGESIZE) / (1 << 20),
                double(usage.ru_maxrss) / 1024);
  return text;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Restarts the clock only after printing, so reading the memory figures isn't charged to the next
// step.
void Step(const char *name, std::chrono::steady_clock::time_point *t) {
  std::printf("  %-22s %.3f s  %s\n", name, Since(*t), Memory().c_str());
  *t = std::chrono::steady_clock::now();
}

// The steps of PackScene, timed one by one, with the memory after each.
void TimedSteps(const std::string &dir) {
  using clock = std::chrono::steady_clock;
  // The first step therefore includes parsing scene.json and reading its nodes, not just the raw
  // buffers.
  auto t = clock::now();
  const lumo::ScenePaths paths(dir);
  rapidjson::Document document;
  lumo::ReadSceneJson(paths, &document);
  lumo::LightmapResolutions resolutions;
  lumo::ReadNodes(document, &resolutions);
  lumo::Scene scene;
  {
    // The inner block destroys the buffers before the later steps run, so their memory figures are
    // taken without this object.
    lumo::SceneBuffers buffers;
    buffers.ReadPerVertexLightmapUvs(dir);
    Step("read raw buffers", &t);
    lumo::ReadMaterials(paths, document, &scene);
    lumo::ReadLights(document, &scene);
    buffers.CreateMeshes(&scene);
    Step("create meshes", &t);
  }
  lumo::ApplyLightmapResolutions(resolutions, scene.meshes());
  // Leaves the end of the buffers and the lightmap resolutions out of the local frames' time.
  t = clock::now();
  scene.ComputeLocalFrames();
  Step("local frames", &t);
  scene.ShiftUvIslands();
  Step("shift UV islands", &t);
  scene.FindRepeatedMeshes();
  int repeats = 0;
  for (const lumo::Mesh *mesh : scene.meshes()) repeats += mesh->source_ != nullptr;
  Step(("repeated meshes (" + std::to_string(repeats) + ")").c_str(), &t);
  lumo::WriteAndReleaseSceneBuffers(dir, &scene);
  Step("pack and write", &t);
}

void RemoveScene(const std::string &dir) {
  // rmdir removes only empty directories, so a new output file must be added to these lists or the
  // directory stays behind. Names that don't exist are passed over.
  for (const char *name : {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf",
                           "meshes.buf"}) {
    unlink((dir + "/raw/" + name).c_str());
  }
  for (const char *name : {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf", "uvs1.buf",
                           "meshes.buf", "transforms.buf", "bounds.buf", "scene.json"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir((dir + "/raw").c_str());
  rmdir(dir.c_str());
}

std::string NewTempDir() {
  // mkdtemp fills in the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/bench_pack_XXXXXX";
  return mkdtemp(pattern);
}

// "--pack" of a million meshes of one triangle each, against its target.
void ManyMeshesRow(int32_t count) {
  constexpr double kTargetSeconds = 5.0;
  const std::string dir = NewTempDir();
  InChild([&] { GenerateManyMeshes(dir, count); });
  ChildResult pack = InChild([&] { lumo::PackScene(dir, false); });
  // The factor is time over target, so 0.50 x means half the time allowed; missing the target
  // doesn't change the exit status.
  std::printf("pack of %d one-triangle meshes: %.3f s (target %.1f s: %.2f x), cpu %.3f s, peak RSS %.1f MiB\n",
              count, pack.seconds, kTargetSeconds, pack.seconds / kTargetSeconds, pack.cpu_seconds,
              pack.peak_mib);
  InChild([&] {
    std::printf("steps:\n");
    TimedSteps(dir);
  });
  RemoveScene(dir);
}

}  // namespace

int main(int argc, char **argv) {
  int64_t target = 1000000;
  int32_t meshes = 1000000;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      keep = argv[++i];
    } else if (std::strcmp(argv[i], "--meshes") == 0 && i + 1 < argc) {
      meshes = std::atoi(argv[++i]);
    } else {
      target = std::atoll(argv[i]);
    }
  }
  std::string dir = keep;
  if (dir.empty()) {
    dir = NewTempDir();
  } else {
    mkdir(dir.c_str(), 0755);
  }

  int64_t raw_bytes = 0;
  InChild([&] { GenerateScene(dir, target); });
  struct stat st;
  for (const char *name : {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf", "meshes.buf"}) {
    // GenerateScene's return value stays in the child, so the parent adds up the file sizes
    // instead.
    if (stat((dir + "/raw/" + name).c_str(), &st) == 0) raw_bytes += st.st_size;
  }
  const double raw_mib = double(raw_bytes) / (1 << 20);

  // An empty child shows the memory a fork starts with, printed beside the pack's peak but not
  // subtracted from it.
  ChildResult idle = InChild([] {});
  ChildResult pack = InChild([&] { lumo::PackScene(dir, false); });
  int64_t packed_bytes = 0;
  for (const char *name : {"faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf", "uvs1.buf",
                           "meshes.buf", "transforms.buf", "bounds.buf"}) {
    if (stat((dir + "/" + name).c_str(), &st) == 0) packed_bytes += st.st_size;
  }
  std::printf("pack: %.3f s, peak RSS %.1f MiB (%.1f MiB at start), %.2f x raw input; packed %.1f MiB\n",
              pack.seconds, pack.peak_mib, idle.peak_mib, pack.peak_mib / raw_mib,
              double(packed_bytes) / (1 << 20));
  InChild([&] {
    std::printf("steps:\n");
    TimedSteps(dir);
  });

  if (keep.empty()) RemoveScene(dir);
  // Uses its own temporary directory and removes it, even with --keep.
  if (meshes > 0) ManyMeshesRow(meshes);
  return 0;
}

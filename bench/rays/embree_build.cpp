/*
 * Times Embree's high-quality build of one triangle mesh. One device serves the whole call, while
 * each run makes a new scene, copies the mesh into buffers Embree allocates, and times the scene
 * commit alone. The times are then sorted and the middle one is returned.
 */
#include "embree_build.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/time.h"

double EmbreeHighQualityBuildMs(const std::vector<vlt::float3> &verts, const std::vector<int> &tris,
                                int threads, int runs) {
  const std::string config = "threads=" + std::to_string(threads);
  RTCDevice device = rtcNewDevice(config.c_str());
  if (device == nullptr) {
    std::fprintf(stderr, "Embree device failed\n");
    std::exit(1);
  }
  std::vector<double> times;
  for (int r = 0; r < runs; r++) {
    // A new scene per run makes each commit a full build rather than an update of a tree already
    // built.
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetGeometryBuildQuality(geometry, RTC_BUILD_QUALITY_HIGH);
    float *v = static_cast<float *>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), verts.size()));
    for (size_t i = 0; i < verts.size(); i++) {
      v[3 * i] = verts[i].x;
      v[3 * i + 1] = verts[i].y;
      v[3 * i + 2] = verts[i].z;
    }
    unsigned *index = static_cast<unsigned *>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), tris.size() / 3));
    for (size_t i = 0; i < tris.size(); i++) index[i] = unsigned(tris[i]);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    // The attached scene holds its own reference, so releasing the scene later frees the geometry
    // and its buffers too.
    rtcReleaseGeometry(geometry);
    // The commit is the build; the copy above is the caller's part, as
    // ours starts from the mesh.
    const double start = vlt::time_seconds();
    rtcCommitScene(scene);
    times.push_back((vlt::time_seconds() - start) * 1000.0);
    rtcReleaseScene(scene);
  }
  rtcReleaseDevice(device);
  std::sort(times.begin(), times.end());
  // With 5 runs this is index 2, the true median; with 4 it is also index 2, the slower of the
  // middle two.
  return times[times.size() / 2];
}

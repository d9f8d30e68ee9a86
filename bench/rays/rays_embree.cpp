/*
 * Builds an Embree scene from the benchmark mesh and counts how many rays hit it. The constructor
 * copies the mesh and commits the scene, which must happen before any query; trace then sends rays
 * one at a time and only reads the scene. Device and scene live in the hidden State, which keeps
 * Embree's types out of the header.
 */
#include "rays_embree.h"

#include <embree3/rtcore.h>

#include <cstdio>
#include <cstdlib>

struct EmbreeScene::State {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
};

EmbreeScene::EmbreeScene(const ray_scenes::RayMesh &mesh) : state_(new State()) {
  state_->device = rtcNewDevice(nullptr);
  if (state_->device == nullptr) {
    std::fprintf(stderr, "Embree device failed\n");
    std::exit(1);
  }
  state_->scene = rtcNewScene(state_->device);
  // Its best tree, as ours is built with spatial splits.
  rtcSetSceneBuildQuality(state_->scene, RTC_BUILD_QUALITY_HIGH);
  RTCGeometry geometry = rtcNewGeometry(state_->device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *verts = static_cast<float *>(rtcSetNewGeometryBuffer(
      geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.verts.size()));
  for (size_t i = 0; i < mesh.verts.size(); i++) {
    verts[3 * i] = mesh.verts[i].x;
    verts[3 * i + 1] = mesh.verts[i].y;
    verts[3 * i + 2] = mesh.verts[i].z;
  }
  unsigned *index = static_cast<unsigned *>(
      rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                              3 * sizeof(unsigned), mesh.num_triangles()));
  for (size_t i = 0; i < 3 * mesh.num_triangles(); i++) index[i] = unsigned(mesh.tris[i]);
  rtcCommitGeometry(geometry);
  rtcAttachGeometry(state_->scene, geometry);
  rtcReleaseGeometry(geometry);
  // Builds the tree; the geometry had to be committed and attached first to be part of it.
  rtcCommitScene(state_->scene);
}

EmbreeScene::~EmbreeScene() {
  // The scene goes before the device it was made from.
  rtcReleaseScene(state_->scene);
  rtcReleaseDevice(state_->device);
}

int EmbreeScene::trace(const vlt::KernelRay *rays, int count, bool shadow) const {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  int hits = 0;
  for (int i = 0; i < count; i++) {
    const vlt::KernelRay &r = rays[i];
    RTCRayHit q;
    q.ray.org_x = r.P.x;
    q.ray.org_y = r.P.y;
    q.ray.org_z = r.P.z;
    q.ray.dir_x = r.D.x;
    q.ray.dir_y = r.D.y;
    q.ray.dir_z = r.D.z;
    q.ray.tnear = 0.0f;
    // The ray's length bounds the search, so hits beyond r.t are not counted.
    q.ray.tfar = r.t;
    q.ray.time = 0.0f;
    q.ray.mask = ~0u;
    q.ray.id = 0;
    q.ray.flags = 0;
    if (shadow) {
      // Embree reports an occluded ray by setting tfar to minus infinity, hence the sign test; no
      // hit record is filled.
      rtcOccluded1(state_->scene, &context, &q.ray);
      hits += q.ray.tfar < 0.0f ? 1 : 0;
    } else {
      // Embree leaves geomID untouched on a miss, so it must start as invalid for the test after
      // the query to work.
      q.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      q.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(state_->scene, &context, &q);
      hits += q.hit.geomID != RTC_INVALID_GEOMETRY_ID ? 1 : 0;
    }
  }
  return hits;
}

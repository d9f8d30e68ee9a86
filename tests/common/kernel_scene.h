#ifndef TESTS_COMMON_KERNEL_SCENE_H
#define TESTS_COMMON_KERNEL_SCENE_H

// A small renderer scene built through the scene managers and bound into a
// kernel context the way the CPU device binds its arrays and constants, so
// kernel code under test reads what a render would read.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/curves.h"
#include "render/scene.h"
#include "util/progress.h"
#include "util/transform.h"

namespace vlt {
class Shader;
class ShaderGraph;
}

namespace lumo_test {

// Scene building shared by the fixture and the render tests; each returns
// the new object's index.
vlt::Shader *AddShaderTo(vlt::Scene *scene, vlt::ShaderGraph *graph, const char *name);
int AddMeshTo(vlt::Scene *scene, const std::vector<vlt::float3> &verts,
              const std::vector<int> &triangles, vlt::Shader *shader,
              const vlt::Transform &tfm = vlt::transform_identity(), bool smooth = false);
int AddBoxTo(vlt::Scene *scene, const vlt::float3 &centre, float half, vlt::Shader *shader);
// Surfaces of one closure node: diffuse of the albedo, white emission of
// the strength, transparent of grey c.
vlt::Shader *DiffuseSurfaceIn(vlt::Scene *scene, float albedo);
vlt::Shader *EmissionSurfaceIn(vlt::Scene *scene, float strength);
vlt::Shader *TransparentSurfaceIn(vlt::Scene *scene, float c);

// A flat-shaded latitude-longitude sphere (convex, outward-facing).
int AddSphereTo(vlt::Scene *scene, const vlt::float3 &centre, float radius, int rings,
                vlt::Shader *shader);

// One hair strand: keys as (position, radius); motion, when given, holds
// the same keys at the step before and the step after the shutter's
// middle.
struct CurveStrand {
  std::vector<vlt::float4> keys;
  std::vector<vlt::float4> motion_before;
  std::vector<vlt::float4> motion_after;
};

// One object of hair strands with the given shader (the default surface
// when null); strands with motion keys give the mesh one motion step per
// side. Returns the object's index.
int AddCurvesTo(vlt::Scene *scene, const std::vector<CurveStrand> &strands, vlt::Shader *shader,
                const vlt::Transform &tfm = vlt::transform_identity());

// A mesh whose vertices move ("motion_P"): steps holds the positions of
// the 2 s time steps other than the current frame (s = 1 or 2, so
// "motion_steps" 3 or 5), in time order, one per vertex each.
int AddMovingMeshTo(vlt::Scene *scene, const std::vector<vlt::float3> &verts,
                    const std::vector<int> &triangles,
                    const std::vector<std::vector<vlt::float3>> &steps, vlt::Shader *shader,
                    const vlt::Transform &tfm = vlt::transform_identity(), bool smooth = false);

// Motion blur on the integrator (the CPU device's MOTION_BLUR), with the
// camera's shutter time in frames.
void UseMotionBlurIn(vlt::Scene *scene, float shuttertime = 1.0f);

// The motion pass with motion blur off: the film gains PASS_MOTION, so the
// camera and the objects upload their previous- and next-frame transforms
// ("__objects_vector") and the rays stay at the frame's centre.
void UseMotionPassIn(vlt::Scene *scene);

class KernelScene {
 public:
  explicit KernelScene(const vlt::SceneParams &params = vlt::SceneParams());
  ~KernelScene();
  KernelScene(const KernelScene &) = delete;
  KernelScene &operator=(const KernelScene &) = delete;

  vlt::Scene &scene() { return *scene_; }

  // A used shader with the given graph (owned by the shader).
  vlt::Shader *AddShader(vlt::ShaderGraph *graph, const char *name = "test");

  // One object of a triangle mesh (three vertex indices per triangle); the
  // default surface when no shader is given. Returns the object's index.
  int AddMesh(const std::vector<vlt::float3> &verts, const std::vector<int> &triangles,
              vlt::Shader *shader = nullptr,
              const vlt::Transform &tfm = vlt::transform_identity(), bool smooth = false);

  // A unit square in the z = 0 plane centred on (x, y), facing +z, as one
  // object of two triangles.
  int AddSquare(float x, float y, float z, float half, vlt::Shader *shader = nullptr);

  // A closed cube around centre with outward-facing triangles, as one
  // object.
  int AddBox(const vlt::float3 &centre, float half, vlt::Shader *shader = nullptr);

  int AddCurves(const std::vector<CurveStrand> &strands, vlt::Shader *shader = nullptr,
                const vlt::Transform &tfm = vlt::transform_identity());

  // A further object of object's mesh; a mesh of two objects is instanced.
  int AddInstance(int object, const vlt::Transform &tfm);

  int AddMovingMesh(const std::vector<vlt::float3> &verts, const std::vector<int> &triangles,
                    const std::vector<std::vector<vlt::float3>> &steps,
                    vlt::Shader *shader = nullptr,
                    const vlt::Transform &tfm = vlt::transform_identity(), bool smooth = false);

  // Object motion: the transforms at the shutter's open, centre and close.
  void SetObjectMotion(int object, const vlt::Transform &pre, const vlt::Transform &mid,
                       const vlt::Transform &post);

  void UseMotionBlur(float shuttertime = 1.0f) { UseMotionBlurIn(scene_.get(), shuttertime); }
  void UseMotionPass() { UseMotionPassIn(scene_.get()); }

  // The hair settings ("primitive", "line_method", "subdivisions", widths).
  vlt::CurveSystemManager &curves() { return *scene_->curve_system_manager; }

  // Shader tasks of later updates (displacement, background maps) run the
  // shader entry of the given build (SSE2 unless named) over the context as
  // bound at that moment; without this call they leave their outputs as
  // they are.
  void RunShaderTasks(vlt::KernelIsa isa = vlt::KERNEL_ISA_SSE2);

  // Runs the managers; the context holds every array and the constant
  // block they uploaded. The progress error is returned, empty on success.
  std::string Update();

  vlt::KernelContext &context() { return *kg_; }

 private:
  class BindingDevice;

  std::unique_ptr<vlt::KernelContext> kg_;
  std::unique_ptr<BindingDevice> device_;
  vlt::Progress progress_;
  std::unique_ptr<vlt::Scene> scene_;
};

}  // namespace lumo_test

#endif

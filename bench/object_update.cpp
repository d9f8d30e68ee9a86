// Object update time: 100k objects over 1k meshes (every third object
// scaled non-uniformly, the rest placed and scaled uniformly), packed with
// one, two and eight scheduler workers (one task per worker).
// Prints ms per update, the speed-ups and the ratio to the target (eight
// threads at least 3x faster than one).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/fake_device.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/progress.h"
#include "util/task.h"
#include "util/time.h"
#include "machine_speedup.h"

namespace {

std::unique_ptr<vlt::Scene> MakeScene() {
  std::unique_ptr<vlt::Scene> scene(new vlt::Scene(vlt::SceneParams(), vlt::DeviceInfo()));
  for (int m = 0; m < 1000; m++) {
    vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
    for (int t = 0; t < 16; t++) {
      // Index of this triangle's first vertex. Triangles share no vertices, so t = 2 starts at 6
      // and uses 6, 7 and 8.
      const int v = int(mesh->verts.size());
      mesh->add_vertex(vlt::make_float3(float(t), 0.0f, float(m)));
      mesh->add_vertex(vlt::make_float3(float(t) + 1.0f, 0.5f, float(m)));
      mesh->add_vertex(vlt::make_float3(float(t), 1.0f, float(m) + 0.25f));
      mesh->add_triangle(v, v + 1, v + 2, 0, true);
    }
    scene->meshes.push_back(mesh);
  }
  for (int i = 0; i < 100000; i++) {
    vlt::Object *ob = vlt::create_node<vlt::Object>();
    // Each mesh is shared by 100 objects. As 1000 is not a multiple of 3, those objects include
    // both uniform and non-uniform scales.
    ob->mesh = scene->meshes[i % 1000];
    // Objects stand on a grid 317 wide: i = 1000 goes to x = 49, y = 3 and, as 1000 % 3 is 1, gets
    // the uniform scale.
    ob->tfm = vlt::transform_translate(float(i % 317), float(i / 317), 0.0f) *
              (i % 3 == 0 ? vlt::transform_scale(1.0f, 2.0f, 0.5f) :
                            vlt::transform_scale(1.5f, 1.5f, 1.5f));
    ob->pass_id = i;
    scene->objects.push_back(ob);
  }
  return scene;
}

// Returns the median time in ms, so a single slow run does not shift the result much. The caller
// must have started the scheduler.
double TimeUpdate(vlt::Scene *scene, int runs) {
  vlt::test::FakeDevice device;
  vlt::Progress progress;
  std::vector<double> times;
  for (int r = 0; r < runs; r++) {
    // Set again before each run, outside the timed span, so that every run starts with the objects
    // marked as changed.
    scene->object_manager->need_update = true;
    const double start = vlt::time_seconds();
    scene->object_manager->device_update(&device, &scene->dscene, scene, progress);
    times.push_back((vlt::time_seconds() - start) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


}  // namespace

int main() {
  vlt::register_node_types();
  std::unique_ptr<vlt::Scene> scene = MakeScene();
  const int runs = 7;
  // Starts and stops the scheduler around each measurement, outside the timed spans, so worker
  // counts never overlap. All three measurements reuse one scene.
  auto timed = [&](int workers) {
    vlt::TaskScheduler::init(workers);
    const double ms = TimeUpdate(scene.get(), runs);
    vlt::TaskScheduler::exit();
    return ms;
  };
  const double one = timed(1);
  const double two = timed(2);
  const double eight = timed(8);
  // Starts a scheduler of its own, so it must run after timed(8) has shut its one down. The figure
  // is only printed and does not affect the verdict.
  const double machine = MachineSpeedup(8, 200000);
  const double speedup = one / eight;
  printf("independent tasks on 8 threads: speed-up %.2fx (below 8 when the machine is shared)\n",
         machine);
  printf("object update, 100000 objects over 1000 meshes: 1 thread %.1f ms, 2 threads %.1f ms "
         "(%.2fx), 8 threads %.1f ms (%.2fx)\n",
         one, two, one / two, eight, speedup);
  // Higher is better here: 24 ms against 8 ms is a speed-up of 3 and a ratio of 1.00, which just
  // meets the target.
  printf("ratio to target: speed-up %.2f (3x at 8 threads)\n", speedup / 3.0);
  printf("%s\n", speedup >= 3.0 ? "target met" : "target missed");
  return 0;
}

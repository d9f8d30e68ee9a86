// Branched against path tracing on a closed cube of white walls, half
// diffuse and half translucent, in a uniform mapped sky, camera inside.
// The branched render (4 branches per closure class, so 8 indirect paths
// per camera hit) against the path method at 8x the samples: the same
// number of indirect paths. Prints both times, the ratio and the ratio to
// the target (branched at most 1.25x the path time). Best of a few rounds.
//
// Usage: bench_branched [branched samples, 16] [threads, 4] [rounds, 3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "render/background.h"
#include "render/buffers.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"

namespace {

const int kSide = 64;

vlt::Shader *AddShader(vlt::Scene *scene, vlt::ShaderGraph *graph, const char *name) {
  vlt::Shader *shader = vlt::create_node<vlt::Shader>();
  shader->name = vlt::ustring(name);
  shader->set_graph(graph);
  scene->shaders.push_back(shader);
  return shader;
}

// Both methods get the same geometry, shaders, sky and bounce limits; `branched` changes only the
// integrator's method and its sample counts, so the times differ by method alone.
void BuildScene(vlt::Scene *scene, bool branched) {
  vlt::ShaderGraph *g = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = g->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = vlt::make_float3(1, 1, 1);
  vlt::TranslucentBsdfNode *translucent = g->create_node<vlt::TranslucentBsdfNode>();
  translucent->color = vlt::make_float3(1, 1, 1);
  vlt::MixClosureNode *mix = g->create_node<vlt::MixClosureNode>();
  // An even mix keeps both closures present at every wall hit, which the count of 4 + 4 indirect
  // paths relies on.
  mix->fac = 0.5f;
  g->connect(diffuse->output("BSDF"), mix->input("Closure1"));
  g->connect(translucent->output("BSDF"), mix->input("Closure2"));
  g->connect(mix->output("Closure"), g->output()->input("Surface"));
  vlt::Shader *walls = AddShader(scene, g, "walls");

  vlt::ShaderGraph *sky = new vlt::ShaderGraph();
  vlt::BackgroundNode *b = sky->create_node<vlt::BackgroundNode>();
  b->color = vlt::make_float3(1.0f, 0.5f, 0.25f);
  b->strength = 1.0f;
  sky->connect(b->output("Background"), sky->output()->input("Surface"));
  vlt::Shader *sky_shader = AddShader(scene, sky, "sky");
  scene->background->shader = sky_shader;
  scene->background->tag_update(scene);
  vlt::Light *light = vlt::create_node<vlt::Light>();
  light->type = vlt::LIGHT_BACKGROUND;
  light->shader = sky_shader;
  light->map_resolution = 4;
  scene->lights.push_back(light);

  // A closed cube around the camera, faces wound outward.
  vlt::Mesh *mesh = vlt::create_node<vlt::Mesh>();
  // Bits 0, 1 and 2 of i choose the sign of x, y and z: corner 5 (binary 101) is (1, -1, 1). The
  // quads below index corners by this numbering.
  for (int i = 0; i < 8; i++) {
    mesh->add_vertex(vlt::make_float3((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f,
                                      (i & 4) ? 1.0f : -1.0f));
  }
  // The order of the corners sets the normal. For 0, 2, 3, 1 the edges from corner 0 are (0, 2, 0)
  // and (2, 2, 0), whose cross product (0, 0, -4) points out of the z = -1 face.
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto &q : quads) {
    // Both triangles share the diagonal from q[0] to q[2] and keep the quad's winding.
    mesh->add_triangle(q[0], q[1], q[2], 0, false);
    mesh->add_triangle(q[0], q[2], q[3], 0, false);
  }
  mesh->used_shaders.push_back(walls);
  scene->meshes.push_back(mesh);
  vlt::Object *object = vlt::create_node<vlt::Object>();
  object->mesh = mesh;
  scene->objects.push_back(object);

  vlt::Integrator *integrator = scene->integrator;
  integrator->max_bounce = 8;
  integrator->max_diffuse_bounce = 8;
  integrator->max_transmission_bounce = 8;
  if (branched) {
    integrator->method = vlt::Integrator::BRANCHED_PATH;
    // These two counts add up to the factor 8 by which main multiplies the path samples. Changing
    // either one means changing that factor too, or the two renders no longer trace the same
    // number of indirect paths.
    integrator->diffuse_samples = 4;
    integrator->transmission_samples = 4;
  }
  integrator->tag_update(scene);
}

// Builds a fresh session and scene for each call, so no render reuses another's state. The time
// runs from the reset to the end of the wait: it includes the session's own scene preparation, but
// not BuildScene.
double RenderSeconds(bool branched, int samples, int threads) {
  vlt::SessionParams params;
  params.background = true;
  params.samples = samples;
  params.tile_size = vlt::make_int2(16, 16);
  params.threads = threads;
  std::unique_ptr<vlt::Session> session(new vlt::Session(params));
  // The session deletes its scene, so only the session is held by a smart pointer here.
  session->scene = new vlt::Scene(vlt::SceneParams(), params.device);
  BuildScene(session->scene, branched);
  vlt::BufferParams buffer_params;
  // Equal full and partial sizes render the whole 64 x 64 image, which the 16 x 16 tiles split
  // into 16.
  buffer_params.width = buffer_params.full_width = kSide;
  buffer_params.height = buffer_params.full_height = kSide;
  buffer_params.passes = session->scene->film->passes;
  const auto start = std::chrono::steady_clock::now();
  session->reset(buffer_params, samples);
  session->start();
  // The render runs on the session's own thread, so the clock may be read only after this wait;
  // without it the time would cover little more than the launch.
  session->wait();
  const auto end = std::chrono::steady_clock::now();
  // A failed render may stop early, and its short time would then win the minimum in main, so the
  // bench exits instead.
  if (!session->progress.get_error_message().empty()) {
    std::fprintf(stderr, "error: %s\n", session->progress.get_error_message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 16;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // Node types must be registered before BuildScene creates its first node.
  vlt::register_node_types();
  // Larger than any real render time, so the first round replaces both.
  double best_branched = 1e30, best_path = 1e30;
  for (int r = 0; r < rounds; r++) {
    best_branched = std::min(best_branched, RenderSeconds(true, samples, threads));
    // At 16 branched samples a pixel gets 16 x 8 = 128 indirect paths from its camera hits; the
    // path method, with one per camera hit, needs 128 samples for as many.
    best_path = std::min(best_path, RenderSeconds(false, 8 * samples, threads));
  }
  // Below 1 the branched render is the faster one. For example, 2.5 s against 2.0 s gives 1.25,
  // which is a ratio to the target of 1.000, just within it.
  const double ratio = best_branched / best_path;
  const double target = 1.25;
  std::printf("branched %d samples: %.3f s\n", samples, best_branched);
  std::printf("path %d samples: %.3f s\n", 8 * samples, best_path);
  std::printf("branched / path: %.3f (target <= %.2f, ratio to target %.3f)\n", ratio, target,
              ratio / target);
  return 0;
}

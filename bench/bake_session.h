#ifndef BENCH_BAKE_SESSION_H
#define BENCH_BAKE_SESSION_H

// A bake session set up as the program's bake sets one up, from the options
// the bench parsed: the scene converted for its lightmaps, the kernels, the
// light pass, chunks of the options' tile size.

#include <cstdio>
#include <cstdlib>

#include "lumo/drivers.h"
#include "lumo/lightmap_bake_data.h"
#include "lumo/options.h"
#include "lumo/scene.h"
#include "lumo/veltra_scene.h"
#include "render/bake.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/scene.h"
#include "render/session.h"

class BakeSession {
 public:
  BakeSession(lumo::Scene *app_scene, int lightmaps)
      : session(lumo::options.session_params), scene(lumo::CreateVeltraScene()) {
    lumo::ConvertSceneForBake(app_scene, lightmaps, scene);
    // The session deletes it.
    session.scene = scene;
    session.load_kernels();
    vlt::Pass::add(vlt::PASS_LIGHT, scene->film->passes);
    scene->film->tag_update(scene);
    scene->integrator->tag_update(scene);
    scene->bake_manager->set_shader_limit(size_t(session.params.tile_size.x),
                                          size_t(session.params.tile_size.y));
    scene->bake_manager->set_baking(true);
    PrepareLightmap();
  }

  // The texels of lightmap `index` of w x h, after what the program does
  // before each lightmap's bake. The previous lightmap's data goes; the
  // bake manager deletes the last one itself.
  vlt::BakeData *StartLightmap(int index, int w, int h) {
    delete previous_;
    previous_ = lumo::CreateLightmapBakeData(scene, index, w, h, 1);
    PrepareLightmap();
    return previous_;
  }

  vlt::Session session;
  vlt::Scene *scene;

 private:
  void PrepareLightmap() {
    const int samples = lumo::options.session_params.samples;
    session.tile_manager.set_samples(samples);
    session.reset(lumo::GetBufferParams(), samples);
    session.update_scene();
    if (session.progress.get_error()) {
      std::fprintf(stderr, "bake set-up failed: %s\n",
                   session.progress.get_error_message().c_str());
      std::exit(1);
    }
    scene->bake_manager->set_baking(true);
  }

  vlt::BakeData *previous_ = nullptr;
};

#endif  // BENCH_BAKE_SESSION_H

#ifndef LUMO_PACK_H
#define LUMO_PACK_H

// Writing the packed scene buffers: the "--pack" mode, which builds its
// meshes from "scene.json" and the raw buffers, and the rewrite at the end
// of the bake and post-process modes from the scene in memory.

#include <string>

namespace lumo {

class Scene;
class StagedFiles;

// obsolete_uv_format: the packed "uvs1.buf" holds one lightmap UV per
// triangle corner (the older layout) rather than one per vertex.
void PackScene(const std::string &scene_dir, bool obsolete_uv_format);
// The scene is not changed. With files, the nine files join that set and
// are replaced by its Commit.
void WriteSceneBuffers(const std::string &scene_dir, const Scene &scene,
                       StagedFiles *files = nullptr);
// The same files from a scene that is about to be dropped: each mesh's
// geometry is released once the buffer set holds it, so that the peak
// memory stays near one copy of the geometry.
void WriteAndReleaseSceneBuffers(const std::string &scene_dir, Scene *scene);

}  // namespace lumo

#endif  // LUMO_PACK_H

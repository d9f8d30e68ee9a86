/*
 * Forms the paths inside a scene directory by joining fixed names onto the stored directory, and
 * wraps a few file-system calls. Packed and raw buffers take their file name from the same switch,
 * so the two differ only by the "raw" directory. No path builder checks that its file exists;
 * callers find out when they open it or ask for its size.
 */
#include "lumo/scene_paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lumo/console.h"
#include "util/path.h"

namespace lumo {

std::string BufferFname(BufferType type) {
  switch (type) {
    case kFaces:
      return "faces.buf";
    case kFaces16:
      return "faces16.buf";
    case kVertices:
      return "vertices.buf";
    case kNormals:
      return "normals.buf";
    case kUvs0:
      return "uvs0.buf";
    case kUvs1:
      return "uvs1.buf";
    case kMeshes:
      return "meshes.buf";
    case kTransforms:
      return "transforms.buf";
    case kBounds:
      return "bounds.buf";
  }
  // Reached only by a value outside the enumerators, such as a bad cast from an integer. With no
  // default case, compilers can warn when a new enumerator lacks a name.
  LUMO_ASSERT(false);
  return std::string();
}

namespace {

// Joined once and kept for the life of the process.
const std::string &RawTexturesDir() {
  static const std::string dir = PathJoin("raw", "textures");
  return dir;
}

const std::string &SmallTexturesDir() {
  static const std::string dir = PathJoin(PathJoin("img", "small"), "std");
  return dir;
}

const std::string &LargeTexturesDir() {
  static const std::string dir = PathJoin(PathJoin("img", "large"), "std");
  return dir;
}

}  // namespace

std::string ScenePaths::SceneJson() const { return PathJoin(scene_dir_, "scene.json"); }

std::string ScenePaths::Buffer(BufferType type) const {
  return PathJoin(scene_dir_, BufferFname(type));
}

std::string ScenePaths::RawBuffer(BufferType type) const {
  return PathJoin(scene_dir_, PathJoin("raw", BufferFname(type)));
}

std::string ScenePaths::RawTexture(const std::string &name) const {
  return PathJoin(scene_dir_, PathJoin(RawTexturesDir(), name));
}

std::string ScenePaths::SmallTexture(const std::string &name) const {
  return PathJoin(scene_dir_, PathJoin(SmallTexturesDir(), name));
}

std::string ScenePaths::LargeTexture(const std::string &name) const {
  return PathJoin(scene_dir_, PathJoin(LargeTexturesDir(), name));
}

std::string ScenePaths::RawAtlas(const std::string &atlas_id) const {
  // The prefix must stand at position 0, since the cut below counts on its length: "atlases/a0"
  // leaves "/a0" and gives the texture name "atlases/a0.png".
  LUMO_ASSERT(atlas_id.find("atlases/") == 0);
  // From the eighth character on: the '/' after "atlases" and the name.
  return RawTexture("atlases" + atlas_id.substr(7) + ".png");
}

std::string CurrentWorkingDir() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // ERANGE means only that the buffer was too short, so it doubles from 256 to 512 and so on;
    // any other error gives an empty string.
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool ChangeWorkingDir(const std::string &path) { return chdir(path.c_str()) == 0; }

std::string PathFileName(const std::string &path) { return vlt::path_filename(path); }

std::string PathDirName(const std::string &path) { return vlt::path_dirname(path); }

std::string PathJoin(const std::string &dir, const std::string &name) {
  return vlt::path_join(dir, name);
}

bool GetFileSize(const std::string &path, uint64_t *size) {
  const size_t n = vlt::path_file_size(path);
  // Written even on failure, when it holds the converted -1, so the result must be checked before
  // the size is used.
  if (size != nullptr) *size = n;
  return n != static_cast<size_t>(-1);
}

// The old directory is saved before the change. The working directory belongs to the whole
// process, so other threads see the change too.
ScopedWorkingDir::ScopedWorkingDir(const std::string &dir) : previous_dir_(CurrentWorkingDir()) {
  ChangeWorkingDir(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() { ChangeWorkingDir(previous_dir_); }

}  // namespace lumo

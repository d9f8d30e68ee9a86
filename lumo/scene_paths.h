#ifndef LUMO_SCENE_PATHS_H
#define LUMO_SCENE_PATHS_H

// Every path the application forms inside a scene directory, the names of
// the geometry buffer files, and small file-system helpers.

#include <cstdint>
#include <string>

namespace lumo {

// In the order the packed files are written.
enum BufferType : int32_t {
  kFaces = 0,
  kFaces16 = 1,
  kVertices = 2,
  kNormals = 3,
  kUvs0 = 4,
  kUvs1 = 5,
  kMeshes = 6,
  kTransforms = 7,
  kBounds = 8,
};
constexpr int kBufferTypeCount = 9;

// File name of a buffer type; any other value ends the program.
std::string BufferFname(BufferType type);

class ScenePaths {
 public:
  // The scene directory as given on the command line, relative or absolute.
  explicit ScenePaths(const std::string &scene_dir) : scene_dir_(scene_dir) {}

  const std::string &scene_dir() const { return scene_dir_; }

  std::string SceneJson() const;
  // Packed buffers, at the top of the scene directory.
  std::string Buffer(BufferType type) const;
  // Unpacked input buffers under "raw".
  std::string RawBuffer(BufferType type) const;
  // Source textures under "raw/textures".
  std::string RawTexture(const std::string &name) const;
  std::string SmallTexture(const std::string &name) const;
  std::string LargeTexture(const std::string &name) const;
  // "atlases/<name>" lives at raw/textures/atlases/<name>.png.
  std::string RawAtlas(const std::string &atlas_id) const;

 private:
  std::string scene_dir_;
};

std::string CurrentWorkingDir();
bool ChangeWorkingDir(const std::string &path);
std::string PathFileName(const std::string &path);
std::string PathDirName(const std::string &path);
std::string PathJoin(const std::string &dir, const std::string &name);
// True when the file exists; size gets its length in bytes.
bool GetFileSize(const std::string &path, uint64_t *size);

// Changes the current directory for the life of the scope. Failures of
// either change are ignored: relative paths then keep resolving against the
// previous directory.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string &dir);
  virtual ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir &) = delete;
  ScopedWorkingDir &operator=(const ScopedWorkingDir &) = delete;

 private:
  std::string previous_dir_;
};

}  // namespace lumo

#endif  // LUMO_SCENE_PATHS_H

#ifndef LUMO_SCENE_JSON_H
#define LUMO_SCENE_JSON_H

// "scene.json": materials, textures, lights and the node tree that gives
// each mesh its lightmap resolution; the texture-atlas entries written back
// into it; and the file and JSON helpers every JSON file of the program
// uses. A JSON value of the wrong kind is fatal with the key's name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "lumo/scene.h"
#include "lumo/scene_paths.h"
#include "util/types.h"

namespace lumo {

class StagedFiles;

// Mesh id to lightmap resolution; ordered so that every walk over it is
// deterministic.
typedef std::map<int32_t, float> LightmapResolutions;

// Everything "scene.json" and the raw buffers hold, prepared, into an
// empty scene.
void ReadScene(const ScenePaths &paths, Scene *scene);
// ReadScene of the options' scene directory, then the camera (render mode)
// and background of the options.
void LoadScene(Scene *scene);

void ReadSceneJson(const ScenePaths &paths, rapidjson::Document *document);
// Replaces "scene.json" whole or leaves it untouched; fatal on failure.
// With files, the file is only staged there and replaced by their Commit.
void WriteSceneJson(const ScenePaths &paths, const rapidjson::Document &document,
                    StagedFiles *files = nullptr);

void ReadMaterials(const ScenePaths &paths, const rapidjson::Document &document, Scene *scene);
void ReadLights(const rapidjson::Document &document, Scene *scene);
void ReadNodes(const rapidjson::Document &document, LightmapResolutions *resolutions);
// Every mesh's lightmap resolution from the node tree; -1 (the options')
// for a mesh no node names.
void ApplyLightmapResolutions(const LightmapResolutions &resolutions,
                              const std::vector<Mesh *> &meshes);

// The scene's texture of the object's "id", created from the object on
// first use.
Texture *FindOrCreateTexture(const ScenePaths &paths, const rapidjson::Value &json_texture,
                             Scene *scene);

// Rewrites "scene.json" with the scene's atlas textures under "atlases" and
// the atlas placement of every material's base-colour texture. Keys the
// program does not know keep their values. With files, staged as in
// WriteSceneJson.
void WriteTextureAtlasesInfoToJson(const ScenePaths &paths, const Scene &scene,
                                   StagedFiles *files = nullptr);

// True when the file was read and parsed without error; otherwise why
// (when given) says what went wrong.
bool ReadJsonFile(const std::string &path, rapidjson::Document *document);
bool ReadJsonFile(const std::string &path, rapidjson::Document *document, std::string *why);
// The file that JSON value errors name, from now on.
void SetJsonFileForMessages(const std::string &path);
// Compact text, replacing the file whole or not at all.
bool WriteJsonFile(const std::string &path, const rapidjson::Document &document);
// The same text staged into a set of outputs.
bool StageJsonFile(const std::string &path, const rapidjson::Document &document,
                   StagedFiles *files);


// The member, or fatal "Required JSON value '<key>' is missing.".
const rapidjson::Value &GetRequiredJsonValue(const rapidjson::Value &object, const char *key);
// Exactly three numbers; key names the array in error messages.
vlt::float3 ReadJsonVector3(const rapidjson::Value &array, const char *key = "");
// Required member, three angles in degrees, returned in radians.
vlt::float3 ReadJsonRotation(const rapidjson::Value &object, const char *key);
// The member's number or the default, degrees, returned in radians.
float GetJsonAngle(const rapidjson::Value &object, const char *key, float default_degrees);
// Replace the member's value, or add the member at the end of the object.
void SetJsonStringMember(const char *key, const std::string &text, rapidjson::Value *object,
                         rapidjson::Document::AllocatorType &allocator);
void SetJsonMember(const char *key, rapidjson::Value &value, rapidjson::Value *object,
                   rapidjson::Document::AllocatorType &allocator);

}  // namespace lumo

#endif  // LUMO_SCENE_JSON_H

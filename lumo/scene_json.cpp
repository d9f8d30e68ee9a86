/*
 * Turns the scene's JSON document into materials, textures, lights, lightmap resolutions, a camera
 * and a background, and writes texture atlas placements back into the document. LoadScene starts
 * the read through ReadScene, which takes the node tree first, then the geometry buffers, then
 * materials and lights, and creates meshes once the materials exist. The typed accessors check a
 * value's kind and end the program through JsonError, so the readers pass no error codes around.
 * Error messages draw on one shared location record, which ReadSceneJson resets and JsonScope
 * objects extend. Writes go through a StagedFiles set, the caller's or a local one.
 */
#include "lumo/scene_json.h"


#include <cmath>
#include <cstdarg>
#include <new>
#include <utility>

#include <rapidjson/error/en.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lumo/console.h"
#include "lumo/file_io.h"
#include "lumo/image.h"
#include "lumo/maths.h"
#include "lumo/options.h"
#include "lumo/scene_buffers.h"
#include "util/image_limits.h"
#include "util/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace lumo {

namespace {

using rapidjson::Value;

// Deeper documents are refused: writing one back recurses once per level.
constexpr int kMaxJsonDepth = 4096;

// Larger magnitudes are refused: the renderer carries scene values in
// single precision through products (and squares, for variances), where
// they would turn into infinities and NaN.
constexpr double kMaxJsonMagnitude = 1e18;

// Where the reader is: the file and the path of keys and indices to the
// value at hand, so that every error names the value it is about.
struct JsonWhere {
  // Empty until SetJsonFileForMessages is called; JsonError then leaves out the file prefix.
  std::string file;
  // Holds one entry per live JsonScope, outermost first, such as "lights[0]" followed by
  // "instances[2]".
  std::vector<std::string> path;
};

// The single record is changed without a lock, so scene documents must be read on one thread at a
// time.
JsonWhere &Where() {
  static JsonWhere where;
  return where;
}

// One step into the document for the scope's lifetime.
class JsonScope {
 public:
  // Open a scope only after checking the value itself under its key: the error functions append
  // the key they are given, so an earlier scope would name it twice.
  explicit JsonScope(const char *key) { Where().path.emplace_back(key); }
  JsonScope(const char *key, unsigned index) {
    Where().path.push_back(std::string(key) + "[" + std::to_string(index) + "]");
  }
  // Removes the last step whichever scope added it, so scopes must end in the reverse order of
  // their creation, as local variables do.
  ~JsonScope() { Where().path.pop_back(); }
  // A copy would pop a second time and remove a step that belongs to an enclosing scope.
  JsonScope(const JsonScope &) = delete;
  JsonScope &operator=(const JsonScope &) = delete;
};

// "lights[0].strength" for key "strength" inside the first light.
std::string JsonPath(const char *key) {
  std::string path;
  for (const std::string &step : Where().path) {
    if (!path.empty()) path += '.';
    path += step;
  }
  // With a null or empty key the result is the path of the enclosing scopes alone.
  if (key != nullptr && key[0] != '\0') {
    if (!path.empty()) path += '.';
    path += key;
  }
  return path;
}

// Formats in two passes: the first only measures, the second writes. For "abc" n is 3, the buffer
// gets 4 characters to fit the terminator, and the final resize drops it again. A formatting error
// (negative n) gives an empty string.
std::string FormatText(const char *format, va_list args) {
  va_list copy;
  // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
  // args for the second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size_t(n > 0 ? n : 0) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(size_t(n > 0 ? n : 0));
  return text;
}

// The message with the file in front of it.
[[noreturn]] void JsonError(const char *format, ...) LUMO_PRINTF(1, 2);
// The finished text is passed on as a "%s" argument, never as a format, so a percent sign in a key
// or file name is printed as it is.
[[noreturn]] void JsonError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatText(format, args);
  va_end(args);
  if (Where().file.empty()) FatalError("%s", text.c_str());
  FatalError("%s: %s", Where().file.c_str(), text.c_str());
}

// The kind carries its own article: key "strength" with kind "a number" inside the first light
// gives "JSON value 'lights[0].strength' is not a number".
[[noreturn]] void WrongKind(const char *key, const char *kind) {
  JsonError("JSON value '%s' is not %s", JsonPath(key).c_str(), kind);
}

std::string ToString(const Value &value) {
  return std::string(value.GetString(), value.GetStringLength());
}

// Null means the key is absent. A member holding JSON null counts as present, so the accessors
// refuse it as the wrong kind and do not use their fallback.
const Value *FindMember(const Value &object, const char *key) {
  LUMO_ASSERT(object.IsObject());
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

float NumberOf(const Value &value, const char *key) {
  if (!value.IsNumber()) WrongKind(key, "a number");
  const double number = value.GetDouble();
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused as well. What passes is well inside the range of float, so the cast below cannot
  // overflow.
  if (!(std::fabs(number) <= kMaxJsonMagnitude)) {
    JsonError("JSON value '%s' is %.9g, beyond the largest magnitude %g", JsonPath(key).c_str(),
              number, kMaxJsonMagnitude);
  }
  return static_cast<float>(number);
}

// The fallback covers a missing key only; a present value of the wrong kind or beyond the limit is
// fatal.
float GetNumberOr(const Value &object, const char *key, float fallback) {
  const Value *value = FindMember(object, key);
  return value == nullptr ? fallback : NumberOf(*value, key);
}

std::string StringOf(const Value &value, const char *key) {
  if (!value.IsString()) WrongKind(key, "a string");
  return ToString(value);
}

std::string GetRequiredString(const Value &object, const char *key) {
  return StringOf(GetRequiredJsonValue(object, key), key);
}

bool GetBoolOr(const Value &object, const char *key, bool fallback) {
  const Value *value = FindMember(object, key);
  if (value == nullptr) return fallback;
  if (!value->IsBool()) WrongKind(key, "a boolean");
  return value->IsTrue();
}

const Value *GetOptionalArray(const Value &object, const char *key) {
  const Value *value = FindMember(object, key);
  if (value != nullptr && !value->IsArray()) WrongKind(key, "an array");
  return value;
}

// Returns its argument, so it can wrap an expression or, as in ReadMaterials, stand alone as a
// check.
const Value &ObjectOf(const Value &value, const char *key) {
  if (!value.IsObject()) WrongKind(key, "an object");
  return value;
}

// An element of the array under key.
const Value &ElementObject(const Value &value, const char *key) {
  if (!value.IsObject()) WrongKind(key, "an array of objects");
  return value;
}

// Texture ids and extensions become file names inside the scene directory:
// refuse anything that could name a file elsewhere.
void CheckTextureFileName(const std::string &name) {
  // A NUL would end the name early once it is passed as a C string, so the file opened would
  // differ from the name checked.
  bool unsafe = name.find('\0') != std::string::npos ||
                (!name.empty() && (name[0] == '/' || name[0] == '\\'));
  size_t start = 0;
  // Checks the name component by component, with both slashes as separators. "a/../b" splits into
  // "a", ".." and "b" and is refused at the second; "a..b" is a single component and passes, as
  // does "wood/oak". The last component sets start to size + 1, which ends the loop.
  while (!unsafe && start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) unsafe = true;
    start = end + 1;
  }
  if (unsafe) {
    JsonError("Invalid texture file name '%s': it must stay inside the scene directory",
               name.c_str());
  }
}

// Strict UTF-8: no overlong forms, nothing above U+10FFFF, and no UTF-16
// surrogates, which the parser turns a lone "\udc00" escape into and which
// no reader of the files written from it accepts.
bool IsValidUtf8(const char *text, size_t size) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + size;
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    int tail;
    unsigned low = 0x80, high = 0xbf;  // range of the first continuation byte
    // Lead bytes 0xc0 and 0xc1 could only begin overlong forms and are left to the final else,
    // together with stray continuation bytes and anything above 0xf4.
    if (c >= 0xc2 && c <= 0xdf) {
      tail = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      tail = 2;
      // After 0xe0 a smaller second byte would encode a value below U+0800, which fits in two
      // bytes.
      if (c == 0xe0) low = 0xa0;
      // U+DC00 arrives as ED B0 80: the lead byte lowers the limit to 0x9f, and 0xb0 exceeds it.
      if (c == 0xed) high = 0x9f;  // U+D800 to U+DFFF
    } else if (c >= 0xf0 && c <= 0xf4) {
      tail = 3;
      // The same two limits for four bytes: below 0x90 the value would fit in three bytes, and
      // after 0xf4 anything over 0x8f lies above U+10FFFF.
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // Must come before the bytes are looked at: a sequence cut off by the end of the string would
    // otherwise be read past it.
    if (end - p < tail) return false;
    if (*p < low || *p > high) return false;
    // Starts at 1 because the first continuation byte was already held to its narrower range.
    for (int i = 1; i < tail; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += tail;
  }
  return true;
}

bool IsValidString(const Value &value) {
  return IsValidUtf8(value.GetString(), value.GetStringLength());
}

// Within the depth limit, and every string and key is valid UTF-8.
bool IsSoundDocument(const Value &root) {
  // Walks the tree with a stack of its own, since the depth is not yet known to be within the
  // limit and recursion could exhaust the call stack. The root has depth 1 and scalars count as a
  // level, so [[1]] reaches depth 3.
  std::vector<std::pair<const Value *, int>> stack = {{&root, 1}};
  while (!stack.empty()) {
    const Value *value = stack.back().first;
    const int depth = stack.back().second;
    stack.pop_back();
    if (depth > kMaxJsonDepth) return false;
    if (value->IsString()) {
      if (!IsValidString(*value)) return false;
    } else if (value->IsArray()) {
      for (const Value &element : value->GetArray()) stack.emplace_back(&element, depth + 1);
    } else if (value->IsObject()) {
      for (const auto &member : value->GetObject()) {
        if (!IsValidString(member.name)) return false;
        stack.emplace_back(&member.value, depth + 1);
      }
    }
  }
  return true;
}

Texture *ReadOptionalTexture(const ScenePaths &paths, const Value &json_material, const char *key,
                             Scene *scene) {
  const Value *value = FindMember(json_material, key);
  // A missing texture is not an error; the material keeps a null pointer for it.
  if (value == nullptr) return nullptr;
  const Value &json_texture = ObjectOf(*value, key);
  JsonScope scope(key);
  return FindOrCreateTexture(paths, json_texture, scene);
}

// Widening to double is exact, so the number written still stands for the same float.
Value FloatPair(const vlt::float2 &v, rapidjson::Document::AllocatorType &allocator) {
  Value pair(rapidjson::kArrayType);
  pair.PushBack(Value(static_cast<double>(v.x)), allocator);
  pair.PushBack(Value(static_cast<double>(v.y)), allocator);
  return pair;
}

}  // namespace

bool ReadJsonFile(const std::string &path, rapidjson::Document *document) {
  std::string text;
  return ReadJsonFile(path, document, nullptr);
}

// Fails in one of three stages: the file cannot be read, it does not parse, or it breaks the
// limits of IsSoundDocument. The reason is set only on failure, and why may be null.
bool ReadJsonFile(const std::string &path, rapidjson::Document *document, std::string *why) {
  std::string text;
  // Cleared first so that a failure that sets no errno gets the general text instead of the
  // message of some earlier error.
  errno = 0;
  if (!ReadFileToString(path, &text)) {
    if (why != nullptr) *why = errno != 0 ? std::strerror(errno) : "cannot be read";
    return false;
  }
  // Iterative parsing: a deeply nested file must not exhaust the stack.
  // Invalid UTF-8 is refused, or it would be copied into the files written.
  document->Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      text.data(), text.size());
  if (document->HasParseError()) {
    if (why != nullptr) {
      *why = std::string(rapidjson::GetParseError_En(document->GetParseError())) + " at byte " +
             std::to_string(document->GetErrorOffset());
    }
    return false;
  }
  // The iterative parser itself accepts any depth, so the limit that protects the recursive writer
  // has to be enforced here.
  if (!IsSoundDocument(*document)) {
    if (why != nullptr) *why = "nested too deeply or not valid UTF-8";
    return false;
  }
  return true;
}

// Serialises into memory first, so a document that cannot be written stages nothing. Accept
// recurses through the document, which is why ReadJsonFile limits the depth.
bool StageJsonFile(const std::string &path, const rapidjson::Document &document,
                   StagedFiles *files) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // Fails on values JSON cannot hold (NaN, infinity).
  if (!document.Accept(writer)) return false;
  return files->Stage(path, buffer.GetString(), buffer.GetSize());
}

// A failed staging skips the Commit, so the result is true only when both steps succeeded.
bool WriteJsonFile(const std::string &path, const rapidjson::Document &document) {
  StagedFiles files;
  return StageJsonFile(path, document, &files) && files.Commit();
}

// A value that is not an object is reported as lacking the key. The reference returned points into
// the document and lasts only as long as that part of it is left unchanged.
const Value &GetRequiredJsonValue(const Value &object, const char *key) {
  const Value *value = object.IsObject() ? FindMember(object, key) : nullptr;
  if (value == nullptr) JsonError("Required JSON value '%s' is missing.", JsonPath(key).c_str());
  return *value;
}

// The elements are checked under the array's key without an index, so a bad second entry of
// "baseColor" is reported as a fault of "baseColor".
vlt::float3 ReadJsonVector3(const Value &array, const char *key) {
  if (!array.IsArray()) WrongKind(key, "an array of 3 numbers");
  if (array.Size() != 3) {
    JsonError("Invalid size of a JSON array of doubles (%d, instead of 3) at '%s'",
              static_cast<int>(array.Size()), JsonPath(key).c_str());
  }
  return vlt::make_float3(NumberOf(array[0], key), NumberOf(array[1], key),
                          NumberOf(array[2], key));
}

// The document holds degrees and the result is in radians, converted axis by axis.
vlt::float3 ReadJsonRotation(const Value &object, const char *key) {
  const vlt::float3 degrees = ReadJsonVector3(GetRequiredJsonValue(object, key), key);
  return vlt::make_float3(DegreesToRadians(degrees.x), DegreesToRadians(degrees.y),
                          DegreesToRadians(degrees.z));
}

float GetJsonAngle(const Value &object, const char *key, float default_degrees) {
  return DegreesToRadians(GetNumberOr(object, key, default_degrees));
}

// Do not call this, or ReadSceneJson, while a JsonScope is alive: the path is emptied here, and
// the scope's destructor would then pop from an empty vector.
void SetJsonFileForMessages(const std::string &path) {
  Where().file = path;
  Where().path.clear();
}

// The text is copied into the document's allocator, so the caller's string need not outlive the
// call.
void SetJsonStringMember(const char *key, const std::string &text, Value *object,
                         rapidjson::Document::AllocatorType &allocator) {
  Value value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
  SetJsonMember(key, value, object, allocator);
}

// Replaces an existing member instead of adding a second one with the same key, so repeated runs
// over one document do not pile up duplicates. Either way the value is moved from and is null
// afterwards, which is why callers pass a named variable.
void SetJsonMember(const char *key, Value &value, Value *object,
                   rapidjson::Document::AllocatorType &allocator) {
  auto it = object->FindMember(key);
  if (it != object->MemberEnd()) {
    it->value = value;  // moves
  } else {
    object->AddMember(Value(key, allocator), value, allocator);
  }
}

void ReadSceneJson(const ScenePaths &paths, rapidjson::Document *document) {
  const std::string path = paths.SceneJson();
  LogDebug("Reading scene from %s", path.c_str());
  std::string why;
  if (!ReadJsonFile(path, document, &why)) {
    // A missing directory is a wrong path, not a broken file.
    struct stat info;
    // Looked at only after the read has failed, to choose the clearer message.
    if (stat(paths.scene_dir().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      FatalError("Failed to parse %s: the scene directory %s does not exist", path.c_str(),
                 paths.scene_dir().c_str());
    }
    FatalError("Failed to parse %s: %s", path.c_str(), why.c_str());
  }
  // FindMember asserts that it is given an object, so the readers that follow rely on this check.
  if (!document->IsObject()) FatalError("%s: the top level is not a JSON object", path.c_str());
  SetJsonFileForMessages(path);
}

// With files the document is only staged and appears when the caller commits that set; without,
// the local set is committed here. Both kinds of failure are fatal.
void WriteSceneJson(const ScenePaths &paths, const rapidjson::Document &document,
                    StagedFiles *files) {
  const std::string path = paths.SceneJson();
  StagedFiles own;
  StagedFiles *set = files != nullptr ? files : &own;
  if (!StageJsonFile(path, document, set)) FatalError("Failed to write %s", path.c_str());
  if (files == nullptr && !own.Commit()) FatalError("Failed to write %s", path.c_str());
}

Texture *FindOrCreateTexture(const ScenePaths &paths, const Value &json_texture, Scene *scene) {
  if (!json_texture.IsObject()) WrongKind("texture", "an object");
  const std::string id = GetRequiredString(json_texture, "id");
  // Textures are shared by id and the first description wins: when the id is known, the other
  // members of this object are not even read.
  if (Texture *texture = scene->FindTexture(id)) return texture;

  // The id needs a check of its own: ".." with the extension "png" becomes "...png", which passes
  // the second check. That one in turn catches an extension that contains a path.
  CheckTextureFileName(id);
  const bool alpha = GetBoolOr(json_texture, "alpha", false);
  const std::string raw_name = id + "." + GetRequiredString(json_texture, "rawExt");
  CheckTextureFileName(raw_name);
  const std::string raw_path = paths.RawTexture(raw_name);

  // The raw file serves as the standard one unless a listed web format replaces it below.
  std::string std_path = raw_path;
  if (const Value *std_ext_value = FindMember(json_texture, "stdExt")) {
    const std::string std_ext = StringOf(*std_ext_value, "stdExt");
    // Required only when "stdExt" is present.
    const Value &web_formats = GetRequiredJsonValue(json_texture, "webFormats");
    if (!web_formats.IsArray()) WrongKind("webFormats", "an array of strings");
    // All entries are checked up front because the selection loop below may stop early and leave
    // later ones unseen.
    for (const Value &format : web_formats.GetArray()) {
      if (!format.IsString()) WrongKind("webFormats", "an array of strings");
    }
    const std::string name = id + "." + std_ext;
    CheckTextureFileName(name);
    // With "bmp" as the standard extension the raw file stays in use, whatever formats are listed.
    if (std_ext != "bmp") {
      // "small/std" wins whenever it is listed.
      for (const Value &format : web_formats.GetArray()) {
        const std::string kind = ToString(format);
        if (kind == "small/std") {
          std_path = paths.SmallTexture(name);
          break;
        }
        // No break here, as "small/std" may still follow: ["large/std", "small/std"] sets the
        // large path first and then replaces it.
        if (kind == "large/std") std_path = paths.LargeTexture(name);
      }
    }
  }

  Texture *texture = new Texture(id, alpha, raw_path, std_path);
  scene->AddTexture(texture);
  return texture;
}

// Materials are added in document order, with index_ the position in the array.
// WriteTextureAtlasesInfoToJson pairs scene and document materials by that position, so no entry
// may be skipped or reordered.
void ReadMaterials(const ScenePaths &paths, const rapidjson::Document &document, Scene *scene) {
  const Value *materials = GetOptionalArray(document, "materials");
  const unsigned count = materials == nullptr ? 0u : materials->Size();
  LogDebug("Have %u materials", count);
  for (unsigned i = 0; i < count; ++i) {
    const Value &json_material = ElementObject((*materials)[i], "materials");
    JsonScope scope("materials", i);
    Material *material = new Material();
    material->name_ = GetRequiredString(json_material, "name");
    material->index_ = static_cast<int32_t>(i);
    material->emissive_ = GetBoolOr(json_material, "emissive", false);
    // The strength is mandatory for an emissive material and ignored for others, which keep the
    // initial value of Material.
    if (material->emissive_) {
      material->emission_strength_ =
          NumberOf(GetRequiredJsonValue(json_material, "emissionStrength"), "emissionStrength");
    }
    material->opacity_ = GetNumberOr(json_material, "opacity", 1.0f);

    material->base_color_texture_ =
        ReadOptionalTexture(paths, json_material, "baseColorTexture", scene);
    // A correction without a base colour texture is neither used nor checked.
    if (material->base_color_texture_ != nullptr) {
      if (const Value *correction = FindMember(json_material, "baseColorTextureCorrection")) {
        ObjectOf(*correction, "baseColorTextureCorrection");
        material->has_base_color_correction_ = true;
        material->base_color_contrast_ = GetNumberOr(*correction, "contrast", 0.0f);
        if (const Value *hsl = FindMember(*correction, "hslOffset")) {
          material->base_color_hsl_offset_ = ReadJsonVector3(*hsl, "hslOffset");
        }
      }
    }
    material->roughness_texture_ =
        ReadOptionalTexture(paths, json_material, "roughnessTexture", scene);
    material->metallic_texture_ =
        ReadOptionalTexture(paths, json_material, "metallicTexture", scene);
    material->bump_texture_ = ReadOptionalTexture(paths, json_material, "bumpTexture", scene);
    if (const Value *color = FindMember(json_material, "baseColor")) {
      material->base_color_ = ReadJsonVector3(*color, "baseColor");
    }
    scene->AddMaterial(material);
  }
}

// Optional members fall back to the values given here. A light without "instances" is still added,
// with an empty list.
void ReadLights(const rapidjson::Document &document, Scene *scene) {
  const Value *lights = GetOptionalArray(document, "lights");
  if (lights == nullptr) {
    LogDebug("Have 0 lights");
    return;
  }
  LogDebug("Have %u lights", lights->Size());
  for (unsigned i = 0; i < lights->Size(); ++i) {
    const Value &json_light = ElementObject((*lights)[i], "lights");
    JsonScope scope("lights", i);
    Light *light = new Light();
    const Value *type = FindMember(json_light, "type");
    const std::string type_name = type == nullptr ? "spot" : StringOf(*type, "type");
    if (type_name == "point") {
      light->type_ = kPoint;
    } else if (type_name == "sun") {
      light->type_ = kSun;
    } else if (type_name == "spot") {
      light->type_ = kSpot;
    } else {
      // Does not return, so type_ is set on every path that goes on.
      JsonError("Invalid light type %s at '%s'", type_name.c_str(), JsonPath("type").c_str());
    }
    light->strength_ = GetNumberOr(json_light, "strength", 10.0f);
    if (const Value *color = FindMember(json_light, "color")) {
      light->color_ = ReadJsonVector3(*color, "color");
    }
    light->size_ = GetNumberOr(json_light, "size", 0.1f);
    light->angle_ = GetJsonAngle(json_light, "angle", 140.0f);
    if (const Value *instances = GetOptionalArray(json_light, "instances")) {
      for (unsigned k = 0; k < instances->Size(); ++k) {
        const Value &json_instance = ElementObject((*instances)[k], "instances");
        JsonScope instance_scope("instances", k);
        Light::Instance instance;
        // Position and rotation have no defaults; an instance lacking either is fatal.
        instance.position =
            ReadJsonVector3(GetRequiredJsonValue(json_instance, "position"), "position");
        instance.rotation = ReadJsonRotation(json_instance, "rotation");
        light->instances_.push_back(instance);
      }
    }
    scene->AddLight(light);
  }
}

// Works in two steps: index the configs by name, then walk the node tree and hand each node's
// resolution down to its children.
void ReadNodes(const rapidjson::Document &document, LightmapResolutions *resolutions) {
  // Points into the document, which must therefore stay unchanged until the walk is done.
  std::map<std::string, const Value *> m;
  if (const Value *configs = GetOptionalArray(document, "nodeConfigs")) {
    for (unsigned i = 0; i < configs->Size(); ++i) {
      const Value &config = ElementObject((*configs)[i], "nodeConfigs");
      JsonScope scope("nodeConfigs", i);
      const std::string name = GetRequiredString(config, "name");
      if (const Value *resolution = FindMember(config, "lightmapResolution")) {
        // Called for its check alone, so that a bad value is reported with its place in
        // "nodeConfigs" even when no node uses the config.
        NumberOf(*resolution, "lightmapResolution");
      }
      // When two configs share a name, the later one replaces the earlier.
      m[name] = &config;
    }
  }

  const Value *nodes = GetOptionalArray(document, "nodes");
  if (nodes == nullptr) return;
  // Depth first, a node's children before its next sibling; an explicit
  // stack so that deep trees cannot exhaust the call stack.
  std::vector<std::pair<const Value *, float>> stack;
  // Pushed from last to first so that the first node is popped first. The test comes before the
  // decrement, which keeps the unsigned index from wrapping: size 3 visits 2, 1, 0 and size 0
  // visits nothing. The -1 stands for no resolution given.
  for (rapidjson::SizeType i = nodes->Size(); i-- > 0;) stack.emplace_back(&(*nodes)[i], -1.0f);
  while (!stack.empty()) {
    const Value &node = ElementObject(*stack.back().first, "nodes");
    // Copied before the pop, which destroys the entry; node refers to the document and stays
    // valid.
    const float parent_resolution = stack.back().second;
    stack.pop_back();

    // The tree is walked without its path: a node is named by its id.
    const Value &id = GetRequiredJsonValue(node, "id");
    if (!id.IsInt()) WrongKind("id", "a 32-bit integer");
    const std::string config = GetRequiredString(node, "config");
    auto it = m.find(config);
    if (it == m.end()) {
      JsonError("node %d names the config '%s', which no entry of 'nodeConfigs' has", id.GetInt(),
                config.c_str());
    }
    // A config without a resolution inherits the parent's. With 32 at the root, a child without
    // one gets 32, and a grandchild that sets 8 gets 8. If an id occurs twice, the node visited
    // later wins.
    const float resolution = GetNumberOr(*it->second, "lightmapResolution", parent_resolution);
    (*resolutions)[id.GetInt()] = resolution;

    if (const Value *children = GetOptionalArray(node, "children")) {
      for (rapidjson::SizeType i = children->Size(); i-- > 0;) {
        stack.emplace_back(&(*children)[i], resolution);
      }
    }
  }
}

// Reads the document afresh and changes only the atlas members, so everything else in it is
// carried over. With files, the result joins the caller's set.
void WriteTextureAtlasesInfoToJson(const ScenePaths &paths, const Scene &scene,
                                   StagedFiles *files) {
  rapidjson::Document document;
  ReadSceneJson(paths, &document);
  rapidjson::Document::AllocatorType &allocator = document.GetAllocator();

  Value atlases(rapidjson::kArrayType);
  for (const Texture *texture : scene.atlas_textures()) {
    Value atlas(rapidjson::kObjectType);
    const std::string &id = texture->id();
    // The id is copied because the document keeps the value; the literal "png" below lives for the
    // whole program and needs no copy.
    atlas.AddMember("id", Value(id.data(), static_cast<rapidjson::SizeType>(id.size()), allocator),
                    allocator);
    atlas.AddMember("rawExt", "png", allocator);
    atlas.AddMember("alpha", texture->alpha_, allocator);
    atlases.PushBack(atlas, allocator);
  }
  SetJsonMember("atlases", atlases, &document, allocator);

  auto materials_it = document.FindMember("materials");
  if (materials_it != document.MemberEnd() && !materials_it->value.IsArray()) {
    WrongKind("materials", "an array");
  }
  const rapidjson::SizeType count =
      materials_it == document.MemberEnd() ? 0 : materials_it->value.Size();
  // Materials are matched by index below, so differing counts would pair the wrong ones or index
  // past the end.
  if (count != scene.materials().size()) {
    FatalError("%s: the number of materials changed since the scene was read",
               paths.SceneJson().c_str());
  }
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    Value &json_material = materials_it->value[i];
    if (!json_material.IsObject()) WrongKind("materials", "an array of objects");
    const Texture *texture = scene.materials()[i]->base_color_texture_;
    if (texture == nullptr) continue;
    // The scene's texture was read from this very member, so a document that still matches has it.
    LUMO_ASSERT(json_material.HasMember("baseColorTexture"));
    Value &json_texture = json_material["baseColorTexture"];
    if (!json_texture.IsObject()) WrongKind("baseColorTexture", "an object");
    // An empty atlas id marks a texture that was not placed in an atlas.
    if (!texture->atlas_id_.empty()) {
      SetJsonStringMember("atlasId", texture->atlas_id_, &json_texture, allocator);
      Value offset = FloatPair(texture->atlas_offset_, allocator);
      SetJsonMember("atlasOffset", offset, &json_texture, allocator);
      Value scale = FloatPair(texture->atlas_scale_, allocator);
      SetJsonMember("atlasScale", scale, &json_texture, allocator);
    } else {
      // Clears the placement an earlier run may have left; removing an absent member does nothing.
      json_texture.RemoveMember("atlasId");
      json_texture.RemoveMember("atlasOffset");
      json_texture.RemoveMember("atlasScale");
    }
  }

  WriteSceneJson(paths, document, files);
}

// Runs after the meshes are created, since it looks them up by their ids.
void ApplyLightmapResolutions(const LightmapResolutions &resolutions,
                              const std::vector<Mesh *> &meshes) {
  for (Mesh *mesh : meshes) {
    // A mesh no node names keeps -1: the resolution of the options.
    auto it = resolutions.find(mesh->id());
    mesh->lightmap_resolution_ = it == resolutions.end() ? -1.0f : it->second;
  }
}

void ReadScene(const ScenePaths &paths, Scene *scene) {
  rapidjson::Document document;
  ReadSceneJson(paths, &document);

  LightmapResolutions resolutions;
  // Kept in a separate map for now, because the meshes these values belong to do not exist yet.
  ReadNodes(document, &resolutions);

  SceneBuffers buffers;
  buffers.ReadWithoutLightmaps(paths.scene_dir());
  // Must precede CreateMeshes, which builds the meshes from the merged vertices.
  buffers.Repack();

  ReadMaterials(paths, document, scene);
  ReadLights(document, scene);

  // The materials have to be in the scene by now; the steps that follow work on the finished
  // meshes.
  buffers.CreateMeshes(scene);
  ApplyLightmapResolutions(resolutions, scene->meshes());

  scene->ComputeLocalFrames();
  scene->ShiftUvIslands();
  scene->FindRepeatedMeshes();
}

void LoadScene(Scene *scene) {
  ReadScene(ScenePaths(options.scene_dir), scene);

  // Only render mode sets a camera. The options give angles in degrees, the camera takes radians.
  if (options.mode == kRender) {
    const vlt::float3 &p = options.camera_position;
    const CameraRotation &r = options.camera_rotation;
    LogDebug("Camera position: (%.2f, %.2f, %.2f)", p.x, p.y, p.z);
    LogDebug("Camera rotation: (%.2f, %.2f, %.2f)", r.yaw, r.pitch, r.roll);
    LogDebug("Camera field of view: %.1f", options.camera_fov);
    Camera *camera = new Camera();
    camera->position_ = p;
    camera->yaw_ = DegreesToRadians(r.yaw);
    camera->pitch_ = DegreesToRadians(r.pitch);
    camera->roll_ = DegreesToRadians(r.roll);
    camera->fov_ = DegreesToRadians(options.camera_fov);
    scene->SetCamera(camera);
  }

  // No background is set at all for these strengths. NaN needs its own test because it compares
  // unequal to zero.
  if (options.bg_strength == 0.0f || std::isnan(options.bg_strength)) return;
  Background *background = new Background();
  background->strength_ = options.bg_strength;
  if (!options.bg_map.empty()) {
    // A typo must not give a plain sky as if it were the map.
    if (options.mode == kBake || options.mode == kRender) {
      std::string why;
      ImageFileInfo info;
      // Asked before the file is opened for its header, and fills in the reason when it refuses.
      if (!vlt::image_file_probe_allowed(options.bg_map, &why)) {
        FatalError("Cannot read the background map %s: %s", options.bg_map.c_str(), why.c_str());
      }
      if (!ReadImageInfo(options.bg_map, &info)) {
        FatalError("Cannot read the background map %s: not an image file the program reads",
                   options.bg_map.c_str());
      }
    }
    // The map and the plain colour exclude each other; the occlusion settings further down apply
    // to both.
    background->use_map_ = true;
    background->map_path_ = options.bg_map;
    background->map_gamma_ = options.bg_map_gamma;
    background->map_yaw_ = DegreesToRadians(options.bg_map_yaw);
    background->mis_resolution_ = options.bg_map_mis_resolution;
  } else {
    background->color_ = options.bg_color;
  }
  background->ao_factor_ = options.bg_ao_factor;
  background->ao_distance_ = options.bg_ao_distance;
  scene->SetBackground(background);
}

}  // namespace lumo

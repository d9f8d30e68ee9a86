#ifndef LUMO_OPTIONS_H
#define LUMO_OPTIONS_H

// The command line: one process-wide options record, filled once by
// ParseOptions and read everywhere else.

#include <cstdint>
#include <string>

#include "device/session_params.h"
#include "render/scene_params.h"
#include "util/types.h"

namespace lumo {

enum Mode : int32_t {
  kRender = 0,
  kBake = 1,
  kPostProcess = 2,
  kUvScales = 3,
  kMakeAtlases = 4,
  kPack = 5,
  kRecodeLightmaps = 6,
};

// Camera orientation in degrees.
struct CameraRotation {
  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
};

struct Options {
  Mode mode = kRender;
  std::string scene_dir;
  // Render mode: where the rendered image goes; empty = not written.
  std::string image_path;
  bool dump_raw_lightmap = false;
  std::string lightmap_dir = ".";
  // Render size in pixels; 0 in either takes both from the scene's camera.
  int width = 0;
  int height = 0;
  // Largest lightmap side in texels.
  int max_lightmap_size = 4096;
  // Lightmap texels per length unit of the UV projection.
  float uv_project_resolution = 100.0f;
  // Normal angle limit of the UV projection, degrees.
  float uv_project_angle = 66.0f;
  // Texels kept free around chart content; no option sets it.
  int denoise_margin = 1;
  int max_diffuse_bounces = 4;
  // 0 = no clamping.
  float clamp_direct_samples = 0.0f;
  float clamp_indirect_samples = 0.0f;
  // Render tile side and bake chunk side, pixels.
  int tile_size = 256;
  // ParseCommandLine replaces the renderer's defaults of three settings:
  // BVH type static (BVH_STATIC) and spatial splits on here, and in
  // session_params samples 100 (the renderer's own default is unlimited);
  // the rest of session_params comes from MakeSessionParams.
  vlt::SceneParams scene_params;
  vlt::SessionParams session_params;
  vlt::float3 camera_position = vlt::make_float3(0.0f, 0.0f, 0.0f);
  CameraRotation camera_rotation;
  // Degrees.
  float camera_fov = 70.0f;
  // 0 = no background.
  float bg_strength = 0.0f;
  std::string bg_map;
  float bg_map_gamma = 1.0f;
  // Degrees.
  float bg_map_yaw = 0.0f;
  int bg_map_mis_resolution = 2048;
  vlt::float3 bg_color = vlt::make_float3(1.0f, 1.0f, 1.0f);
  // 0 disables ambient occlusion.
  float bg_ao_factor = 0.0f;
  float bg_ao_distance = 1.0f;
  // Status channel on standard output.
  bool status_messages = false;
  bool disable_post_process_filters = false;
  int denoise_radius = 10;
  int denoise_threshold = 4;
  float denoise_factor = 0.45f;
  float flood_dark_limit = 0.02f;
  // Texture-atlas pixels per metre.
  float atlas_entry_resolution = 700.0f;
  std::string uv_scales_path = "uv-scales.json";
};

extern Options options;

// Pack mode: read lightmap UVs in the old layout.
extern bool pack_obsolete_uv_format;
// Recode mode settings.
extern int recode_lightmaps_count;
extern float recode_lightmaps_input_scale;
extern bool recode_lightmaps_dual_input;

// What a command line asks for. ParseCommandLine has no effect but on
// `options` and the four globals, so that it can be run more than once.
enum class CommandLineAction {
  kRunMode,
  kListDevices,
  kPrintUsage,
  // The parser rejected the line: error line, usage, exit status 1.
  kParseError,
  // The line parsed but a value is unusable: error line, exit status 1.
  kFatalError,
};

struct CommandLine {
  CommandLineAction action = CommandLineAction::kRunMode;
  // The error text of kParseError and kFatalError, without a prefix.
  std::string error;
  std::string usage;
  bool debug = false;
  int verbose = 1;
};

CommandLine ParseCommandLine(int argc, const char *const *argv);

// The session settings of these options on that device: background
// operation, progressive except in bake mode, the samples and threads of
// the command line, square tiles of the tile size, start resolution 64, and
// in render mode with an image path the output "<image path>.jpg".
vlt::SessionParams MakeSessionParams(const Options &options, const vlt::DeviceInfo &device);

// The "--list-devices" text: one "id: type    : description" line per
// listed device of the machine, or of the given list.
std::string DeviceListText();
std::string DeviceListText(const vlt::vector<vlt::DeviceInfo> &devices);

// Fills `options` and the four globals from the command line. Returns only
// when a mode is to run; otherwise prints what is asked (usage, device
// list, error) and ends the process.
void ParseOptions(int argc, char **argv);

}  // namespace lumo

#endif  // LUMO_OPTIONS_H

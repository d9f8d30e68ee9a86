/*
 * Turns the program's arguments into the global options and a CommandLine verdict: run a mode,
 * print the usage or the device list, or report an error. ParseCommandLine resets the globals,
 * registers the options in an OptionTable whose callbacks check each number and store it through a
 * pointer, then settles the mode, the device and the session parameters. It only returns its
 * verdict; ParseOptions acts on it by printing, logging or exiting, and comes back with usable
 * options when a mode is to run. The order matters: OpenCL discovery is decided before the devices
 * are queried, and the usage is captured before parsing so that error paths have it too.
 */
#include "lumo/options.h"

#include <OpenImageIO/argparse.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "device/device.h"
#include "lumo/console.h"
#include "lumo/image.h"
#include "util/logging.h"

namespace lumo {

// ParseCommandLine resets this and the four variables below before it parses, so values from an
// earlier call do not leak into a later one. After a failed parse they may hold the options read
// up to the error.
Options options;
bool pack_obsolete_uv_format = false;
int recode_lightmaps_count = 0;
float recode_lightmaps_input_scale = 8.0f;
bool recode_lightmaps_dual_input = false;

namespace {

const char kUsageIntro[] =
    "lumobake: lightmap baker and path tracer\n"
    "\n"
    "Usage: lumobake [options] path_to_scene_dir";

// Accepts the text only if the whole of it is one decimal number: "12" gives 12, while "12x" and
// "abc" leave end on a letter and fail. On failure *out keeps its old value.
bool ParseInt(const char *text, int *out) {
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would refuse
  // a good number.
  errno = 0;
  char *end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Both range tests are needed: ERANGE reports text too large for a long, and the comparisons
  // catch values that fit a 64-bit long but not an int, such as 3000000000.
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// Like ParseInt, but strtof also reads "nan" and "inf", which pass here and are left to InRange.
// An underflow is kept: "1e-50" sets ERANGE too, yet its result is zero or tiny, not infinite,
// while "1e50" is refused.
bool ParseFloat(const char *text, float *out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  float value = std::strtof(text, &end);
  // An overflow would silently become infinity.
  if (*end != '\0' || (errno == ERANGE && std::isinf(value))) return false;
  *out = value;
  return true;
}

// The values an integer option accepts.
struct IntRange {
  // Both ends are included. INT_MIN or INT_MAX as an end means no limit on that side, and Describe
  // then leaves it out of its text.
  int min;
  int max;
};

constexpr IntRange kAnyInt = {INT_MIN, INT_MAX};
constexpr IntRange kNotNegative = {0, INT_MAX};
// Sizes in pixels or texels: images are read back only up to
// kMaxImageSide x kMaxImageSide pixels, so no side may exceed it.
constexpr IntRange kImageSide = {0, kMaxImageSide};

// The values a float option accepts: finite, within [min, max], where an
// open end excludes its bound.
struct FloatRange {
  float min;
  float max;
  bool min_open;
  bool max_open;
  // Not-a-number is taken as it is (and means "off" where accepted).
  bool nan = false;
};

// An infinite end marks a side without a limit. InRange refuses infinities anyway, so the open
// flags beside it only state the same thing.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr FloatRange kFinite = {-kInf, kInf, true, true};
constexpr FloatRange kAtLeastZero = {0.0f, kInf, false, true};
constexpr FloatRange kAboveZero = {0.0f, kInf, true, true};

// Every worker thread reserves a stack of several MiB: this many stay far
// below the address space and the usual process limits, and start within
// a fraction of a second (a start the machine still refuses is an error).
// 0 = one per logical processor.
constexpr IntRange kThreads = {0, 1024};
// Render and bake tiles are never larger than the images.
constexpr IntRange kTileSide = {1, kMaxImageSide};
// A lightmap must be readable again by the post-process mode.
constexpr IntRange kLightmapSide = {1, kMaxImageSide};
constexpr IntRange kMapResolution = {1, kMaxImageSide};
// Far deeper than any useful path.
constexpr IntRange kBounces = {0, 1024};
// Negative counts are refused later with their own message. Sample weights
// are floats, whose whole numbers stop at 2^24.
constexpr IntRange kSamples = {INT_MIN, 1 << 24};
// The closed ends let an angle of exactly 0 or 180 through, while the field of view below refuses
// both.
constexpr FloatRange kAngle = {0.0f, 180.0f, false, false};
constexpr FloatRange kFieldOfView = {0.0f, 180.0f, true, true};
// Not-a-number creates no background, like 0.
constexpr FloatRange kStrength = {0.0f, kInf, false, true, true};

bool InRange(int value, const IntRange &range) { return value >= range.min && value <= range.max; }

// Not-a-number is settled first because it compares false with everything. Infinity is refused
// next, whatever the bounds, so the comparisons below see finite values only.
bool InRange(float value, const FloatRange &range) {
  if (std::isnan(value)) return range.nan;
  if (!std::isfinite(value)) return false;
  if (range.min_open ? !(value > range.min) : !(value >= range.min)) return false;
  return range.max_open ? value < range.max : value <= range.max;
}

// Words the range to fit after "needs" in BadValue's message: kThreads gives "an integer from 0 to
// 1024" and kSamples "an integer of at most 16777216". The case without limits must come first, or
// one of the one-sided cases would print INT_MIN or INT_MAX.
std::string Describe(const IntRange &range) {
  if (range.min == INT_MIN && range.max == INT_MAX) return "an integer";
  if (range.max == INT_MAX) return "an integer of at least " + std::to_string(range.min);
  if (range.min == INT_MIN) return "an integer of at most " + std::to_string(range.max);
  return "an integer from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

// %g drops trailing zeros, so a limit reads "180" where std::to_string would give "180.000000". It
// keeps six significant digits, which fit the buffer for any float.
std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  return text;
}

// A closed range reads "a number from 0 to 180"; otherwise the text is put together from its ends,
// as in "a number above 0 and below 180" for kFieldOfView. A range that takes not-a-number does
// not say so.
std::string Describe(const FloatRange &range) {
  const bool low = range.min != -kInf, high = range.max != kInf;
  if (!low && !high) return "a finite number";
  if (low && high && !range.min_open && !range.max_open) {
    return "a number from " + Number(range.min) + " to " + Number(range.max);
  }
  // "Finite" is said only when a side is unlimited; two limits already rule infinity out.
  std::string text = low && high ? "a number" : "a finite number";
  if (low) text += (range.min_open ? " above " : " of at least ") + Number(range.min);
  if (low && high) text += " and";
  if (high) text += (range.max_open ? " below " : " of at most ") + Number(range.max);
  return text;
}

// Builds the table on an ArgParse and remembers the first bad value, since
// ArgParse itself would read "abc" as 0. A value out of its option's range
// is refused the same way, naming the option, so that no mode ever meets
// one it cannot honour.
class OptionTable {
 public:
  // The callbacks registered below hold this object's address and the destinations' addresses, so
  // the table must stay in place, and the destinations alive, until parsing is over.
  OptionTable() {
    parser_.intro(kUsageIntro);
    // The table has its own "--help", which must not exit on its own.
    parser_.add_help(false);
    // Errors have to come back through parse_args and geterror, so that the caller can choose
    // between the status channel and plain text.
    parser_.exit_on_error(false);
  }

  OIIO::ArgParse &parser() { return parser_; }
  const std::string &value_error() const { return value_error_; }

  // A flag can only be switched on, so the destination must hold its default before parsing
  // starts.
  void Flag(const char *name, bool *dest, const char *help) {
    parser_.arg(name).help(help).action([dest](OIIO::cspan<const char *>) { *dest = true; });
  }

  // The callback takes the place of ArgParse's own conversion: args[0] is the option as typed and
  // args[1] its value as text. A refused value leaves *dest untouched. When an option is repeated,
  // the last value stays.
  void Int(const char *name, int *dest, const char *help, IntRange range) {
    parser_.arg(name).help(help).action([this, dest, range](OIIO::cspan<const char *> args) {
      int value = 0;
      if (ParseInt(args[1], &value) && InRange(value, range)) {
        *dest = value;
      } else {
        BadValue(args[0], args[1], Describe(range));
      }
    });
  }

  void Float(const char *name, float *dest, const char *help, FloatRange range) {
    parser_.arg(name).help(help).action([this, dest, range](OIIO::cspan<const char *> args) {
      float value = 0.0f;
      if (ParseFloat(args[1], &value) && InRange(value, range)) {
        *dest = value;
      } else {
        BadValue(args[0], args[1], Describe(range));
      }
    });
  }

  // Text is stored unchecked, even when empty; a device id, for instance, is looked up only after
  // parsing.
  void Text(const char *name, std::string *dest, const char *help) {
    parser_.arg(name).help(help).action(
        [dest](OIIO::cspan<const char *> args) { *dest = args[1]; });
  }

 private:
  // Yields messages such as: Option "--threads" needs an integer from 0 to 1024, not "abc". Only
  // the first one is kept, so a later bad value cannot replace it.
  void BadValue(const char *option, const char *value, const std::string &kind) {
    if (value_error_.empty()) {
      value_error_ = std::string("Option \"") + option + "\" needs " + kind + ", not \"" +
                     value + "\"";
    }
    // Asks the parser to stop, so options after the bad value may never reach their destinations.
    parser_.abort();
  }

  OIIO::ArgParse parser_;
  std::string value_error_;
};

// print_help writes to std::cout, so the stream's buffer is swapped for a string's while it runs.
// It has to be put back before text is destroyed, or std::cout would be left pointing at a dead
// buffer.
std::string CaptureUsage(const OIIO::ArgParse &parser) {
  std::ostringstream text;
  std::streambuf *saved = std::cout.rdbuf(text.rdbuf());
  parser.print_help();
  std::cout.rdbuf(saved);
  return text.str();
}

// The format must consume exactly one int. Results longer than 127 characters are cut.
std::string Format(const char *format, int value) {
  char text[128];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

std::string DeviceListText() { return DeviceListText(vlt::Device::available_devices()); }

// Gives one line per listed device with the id first, which is the text "--device" expects. Taking
// the list as a parameter lets a caller format devices other than those of this machine.
std::string DeviceListText(const vlt::vector<vlt::DeviceInfo> &devices) {
  std::string text;
  for (const vlt::DeviceInfo &info : devices) {
    bool listed = info.type == vlt::DEVICE_CPU || info.type == vlt::DEVICE_CUDA ||
                  info.type == vlt::DEVICE_MULTI;
    // The type alone does not tell multi-devices apart, so those built on OpenCL are recognised by
    // their id.
    if (!listed || info.id.find("OPENCL_MULTI") != std::string::npos) continue;
    std::string type = vlt::Device::string_from_type(info.type);
    // The first call only measures. With a three-letter id and type and a one-letter description,
    // n is 3 + 2 + 8 + 2 + 1 + 1 = 17, the type being padded to eight columns.
    int n = std::snprintf(nullptr, 0, "%s: %-8s: %s\n", info.id.c_str(), type.c_str(),
                          info.description.c_str());
    // snprintf also writes a terminating zero, hence one byte more than n; the resize below drops
    // it again so that it does not end up inside the joined text.
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&line[0], line.size(), "%s: %-8s: %s\n", info.id.c_str(), type.c_str(),
                  info.description.c_str());
    line.resize(static_cast<size_t>(n));
    text += line;
  }
  return text;
}

// Neither exits nor prints, but does write the globals. When several outcomes apply, the order is:
// bad value, other parse error, device list, missing scene directory on the status channel, usage,
// unknown device, negative sample count.
CommandLine ParseCommandLine(int argc, const char *const *argv) {
  options = Options();
  // These defaults differ from those of a fresh Options. They are set before the table is parsed,
  // so that "--samples" can still override the count.
  options.session_params.samples = 100;
  options.scene_params.bvh_type = vlt::BVH_STATIC;
  options.scene_params.use_bvh_spatial_split = true;
  pack_obsolete_uv_format = false;
  recode_lightmaps_count = 0;
  recode_lightmaps_input_scale = 8.0f;
  recode_lightmaps_dual_input = false;

  // The OpenCL driver is woken only for a run that may name or use its
  // devices: the help, the device list or an OpenCL device id.
  bool opencl_wanted = false;
  // The raw arguments are scanned because the parser cannot run yet: the help text of "--device"
  // needs the device list, and that needs this decision. Any argument that starts with "OPENCL"
  // counts, wherever it stands.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "--list-devices" || arg.rfind("OPENCL", 0) == 0)
      opencl_wanted = true;
  }
  vlt::Device::set_opencl_discovery(opencl_wanted);

  std::string device_help = "Devices to use: ";
  // Held by reference, because the device chosen after parsing is a pointer into this list until
  // MakeSessionParams copies it.
  const vlt::vector<vlt::DeviceInfo> &devices = vlt::Device::available_devices();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) device_help += ", ";
    device_help += devices[i].id;
  }

  // The mode flags stay local and are turned into a single mode after parsing, so their order on
  // the command line does not matter.
  bool bake = false, post_process = false, uv_scales = false, make_atlases = false;
  bool pack = false, recode = false, list_devices = false, help = false;
  std::string device_id = "CPU";
  CommandLine result;

  OptionTable table;
  Options &o = options;
  vlt::SessionParams &session = o.session_params;
  // Collects the arguments that belong to no option. Each one overwrites the one before, so the
  // last is taken as the scene directory.
  table.parser().arg("%*").hidden().action([&o](OIIO::cspan<const char *> args) {
    for (const char *arg : args) o.scene_dir = arg;
  });
  table.Flag("--bake", &bake, "Bake lightmap(s)");
  table.Flag("--post-process", &post_process, "Post-process lightmap(s)");
  table.Flag("--uv-scales", &uv_scales, "Compute UV0 scales of materials");
  table.Flag("--make-atlases", &make_atlases, "Pack base color textures into atlases");
  table.Float("--atlas-entry-resolution %f", &o.atlas_entry_resolution,
              "How many pixels to use per 1m of atlased textures", kAboveZero);
  table.Flag("--disable-post-process-filters", &o.disable_post_process_filters,
             "Disable all post process filters");
  table.Int("--denoise-radius %d", &o.denoise_radius, "Adjust denoise", kNotNegative);
  table.Int("--denoise-threshold %d", &o.denoise_threshold, "Adjust denoise", kNotNegative);
  table.Float("--denoise-factor %f", &o.denoise_factor, "Adjust denoise", kAtLeastZero);
  table.Float("--flood-dark-limit %f", &o.flood_dark_limit, "Adjust flood filter", kFinite);
  table.Text("--device %s", &device_id, device_help.c_str());
  table.Flag("--status-messages", &o.status_messages,
             "Send status (progress and error) messages to stdout");
  table.Int("--max-diffuse-bounces %d", &o.max_diffuse_bounces,
            "Maximum number of diffuse bounces", kBounces);
  table.Float("--clamp-direct-samples %f", &o.clamp_direct_samples,
              "Clamp direct samples to the given value", kAtLeastZero);
  table.Float("--clamp-indirect-samples %f", &o.clamp_indirect_samples,
              "Clamp indirect samples to the given value", kAtLeastZero);
  table.Int("--samples %d", &session.samples, "Number of samples to render", kSamples);
  table.Int("--tile-size %d", &o.tile_size, "Width and height of one rendering tile", kTileSide);
  table.Text("--image-path %s", &o.image_path, "File path to write rendered image to");
  table.Int("--max-lightmap-size %d", &o.max_lightmap_size, "Maximum lightmap width and height", kLightmapSide);
  table.Float("--uv-project-resolution %f", &o.uv_project_resolution,
              "UV projection resolution (approx. pixels per length unit)", kAboveZero);
  table.Float("--uv-project-angle %f", &o.uv_project_angle, "UV projection normal angle limit", kAngle);
  table.Text("--lightmap-dir %s", &o.lightmap_dir, "Directory to write lightmap files");
  table.Flag("--pack", &pack, "Pack scene geometry");
  table.Flag("--pack-obsolete-uv-format", &pack_obsolete_uv_format,
             "When packing scene read lightmap uv in old format");
  table.Flag("--recode-lightmaps", &recode, "Recode obsolete lightmaps to the current RGBM format");
  table.Int("--recode-lightmaps-count %d", &recode_lightmaps_count,
            "The number of lightmaps to recode", kAnyInt);
  table.Float("--recode-lightmaps-input-scale %f", &recode_lightmaps_input_scale,
              "Scale of the input lightmap to recode", kAboveZero);
  table.Flag("--recode-lightmaps-dual-input", &recode_lightmaps_dual_input,
             "Read the input lightmap to recode from separate RGB & M files");
  table.Flag("--dump-raw-lightmap", &o.dump_raw_lightmap, "Dump raw lightmap to .exr file");
  table.Int("--threads %d", &session.threads, "CPU Rendering and Denoising Threads", kThreads);
  table.Int("--width  %d", &o.width, "Window width in pixel", kImageSide);
  table.Int("--height %d", &o.height, "Window height in pixel", kImageSide);
  table.Float("--camera-x %f", &o.camera_position.x, "Camera position, X coordinate", kFinite);
  table.Float("--camera-y %f", &o.camera_position.y, "Camera position, Y coordinate", kFinite);
  table.Float("--camera-z %f", &o.camera_position.z, "Camera position, Z coordinate", kFinite);
  table.Float("--camera-yaw %f", &o.camera_rotation.yaw, "Camera yaw", kFinite);
  table.Float("--camera-pitch %f", &o.camera_rotation.pitch, "Camera pitch", kFinite);
  table.Float("--camera-roll %f", &o.camera_rotation.roll, "Camera roll", kFinite);
  table.Float("--camera-fov %f", &o.camera_fov, "Camera field of view", kFieldOfView);
  table.Float("--bg-strength %f", &o.bg_strength,
              "bg-map or bg-color strength. 0 (default) disables background.", kStrength);
  table.Float("--bg-color-r %f", &o.bg_color.x,
              "Red background color channel. Used if bg-map is not given", kAtLeastZero);
  table.Float("--bg-color-g %f", &o.bg_color.y, "Green background color channel", kAtLeastZero);
  table.Float("--bg-color-b %f", &o.bg_color.z, "Blue background color channel", kAtLeastZero);
  table.Text("--bg-map %s", &o.bg_map, "Path to background texture");
  table.Float("--bg-map-gamma %f", &o.bg_map_gamma, "Gamma factor for the bg-map texture", kAboveZero);
  table.Float("--bg-map-yaw %f", &o.bg_map_yaw, "Rotation (deg) of the bg-map texture", kFinite);
  table.Int("--bg-map-mis-resolution %d", &o.bg_map_mis_resolution,
            "Multiple importance sample bg-map texture", kMapResolution);
  table.Float("--bg-ao-factor %f", &o.bg_ao_factor,
              "Ambient occlusion factor. 0 (default) disables AO", kAtLeastZero);
  table.Float("--bg-ao-distance %f", &o.bg_ao_distance, "Ambient occlusion distance", kAboveZero);
  table.Flag("--list-devices", &list_devices, "List information about all available devices");
  table.Text("--uv-scales-path %s", &o.uv_scales_path, "File path to write UV0 scales of materials");
  // The logging settings go into the result rather than the options; ParseOptions applies them.
  table.Flag("--debug", &result.debug, "Enable debug logging");
  table.Int("--verbose %d", &result.verbose, "Set verbosity of the logger", kAnyInt);
  table.Flag("--help", &help, "Print help message");

  result.usage = CaptureUsage(table.parser());

  int status = table.parser().parse_args(argc, const_cast<const char **>(argv));
  std::string parse_error = table.parser().geterror();
  // Checked before the parser's own state, since this message names the option and the accepted
  // range.
  if (!table.value_error().empty()) {
    result.action = CommandLineAction::kParseError;
    result.error = table.value_error();
    return result;
  }
  // Either sign of failure is enough, and a negative status without a message gets a general text,
  // so the error is never empty.
  if (status < 0 || !parse_error.empty()) {
    result.action = CommandLineAction::kParseError;
    result.error = parse_error.empty() ? "Invalid command line" : parse_error;
    return result;
  }
  // Comes before the scene directory checks, so "--list-devices" works on its own.
  if (list_devices) {
    result.action = CommandLineAction::kListDevices;
    return result;
  }
  // A parent on the status channel asked for a run: the usage is no answer
  // to it, and exit status 0 would tell it the run worked.
  if (!help && o.scene_dir.empty() && o.status_messages) {
    result.action = CommandLineAction::kFatalError;
    result.error = "No file path specified";
    return result;
  }
  if (help || o.scene_dir.empty()) {
    result.action = CommandLineAction::kPrintUsage;
    return result;
  }

  // When several mode flags are given, the first in this chain wins: "--pack --bake" bakes.
  // Without any of them the scene is rendered.
  if (bake) {
    o.mode = kBake;
  } else if (post_process) {
    o.mode = kPostProcess;
  } else if (uv_scales) {
    o.mode = kUvScales;
  } else if (make_atlases) {
    o.mode = kMakeAtlases;
  } else if (pack) {
    o.mode = kPack;
  } else if (recode) {
    o.mode = kRecodeLightmaps;
  } else {
    o.mode = kRender;
  }

  o.scene_params.shading_system = vlt::SHADINGSYSTEM_SVM;

  // The id must match exactly, including case; without "--device" the search is for "CPU".
  const vlt::DeviceInfo *chosen = nullptr;
  for (const vlt::DeviceInfo &info : devices) {
    if (info.id == device_id) {
      chosen = &info;
      break;
    }
  }
  if (chosen == nullptr || chosen->type == vlt::DEVICE_NONE) {
    result.action = CommandLineAction::kFatalError;
    result.error = "Unknown device: " + device_id;
    return result;
  }
  if (session.samples < 0) {
    result.action = CommandLineAction::kFatalError;
    result.error = Format("Invalid number of samples: %d", session.samples);
    return result;
  }
  // The mode must be set by now, because MakeSessionParams derives settings from it. session
  // refers to o.session_params, the call's own input; the function works on a copy, so the input
  // changes only once the result is assigned.
  session = MakeSessionParams(o, *chosen);
  result.action = CommandLineAction::kRunMode;
  return result;
}

// Starts from the parsed session parameters and sets only what depends on the mode, the device and
// the tile and image options. It reads no globals, so it can be called with any Options.
vlt::SessionParams MakeSessionParams(const Options &o, const vlt::DeviceInfo &device) {
  // Samples and threads come straight from the table.
  vlt::SessionParams session = o.session_params;
  session.device = device;
  session.background = true;
  // Baking is the one mode that does not render progressively.
  session.progressive = o.mode != kBake;
  session.tile_size = vlt::make_int2(o.tile_size, o.tile_size);
  session.start_resolution = 64;
  // Other modes leave the output path as it was, even if an image path was given. The extension is
  // appended to the path, so "out" becomes "out.jpg".
  if (o.mode == kRender && !o.image_path.empty()) {
    session.output_path = o.image_path + ".jpg";
  }
  return session;
}

namespace {

// The usage and the device list are the whole answer to their options, so
// a reader that went away is a failure, not a success.
[[noreturn]] void PrintAndExit(const std::string &text, int status) {
  // A short count from fwrite shows a failed write, but stdout is buffered, so a full disk or
  // closed pipe may show only at the flush. Both results are therefore tested before the requested
  // status is used.
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    LogError("Failed to write to standard output");
    std::exit(1);
  }
  std::exit(status);
}

}  // namespace

// Only kRunMode passes all the branches below and returns normally, with the global options ready
// for the mode to run.
void ParseOptions(int argc, char **argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  if (line.action == CommandLineAction::kParseError) {
    // The table may have stopped before "--status-messages": a parent that
    // asked for records gets the error as one, and no usage text on the
    // channel it parses.
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--status-messages") == 0) {
        EnableStatusMessages();
        // The message quotes what the user typed and may contain percent signs, so it is passed as
        // an argument and not as the format.
        FatalError("%s", line.error.c_str());
      }
    }
    LogError("%s", line.error.c_str());
    // Status 1 tells a caller that the command line was refused; the same usage text, when asked
    // for, exits with 0.
    PrintAndExit(line.usage, 1);
  }
  // The verbosity has an effect only together with "--debug". Parse errors were handled above, so
  // they are reported before logging is set up.
  if (line.debug) {
    vlt::logging_start();
    vlt::logging_verbosity_set(line.verbose);
  }
  if (line.action == CommandLineAction::kListDevices) {
    PrintAndExit(DeviceListText(), 0);
  }
  if (line.action == CommandLineAction::kPrintUsage) {
    PrintAndExit(line.usage, 0);
  }
  if (line.action == CommandLineAction::kFatalError) {
    // Parsing finished without an error on this path, so the flag in options can be relied on and
    // the raw arguments need no second look.
    if (options.status_messages) EnableStatusMessages();
    FatalError("%s", line.error.c_str());
  }
}

}  // namespace lumo

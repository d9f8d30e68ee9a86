/*
 * Checks how a command line becomes settings. One parse returns a CommandLine holding the action
 * to take, the error or usage text and the debug and verbosity values, and it fills the shared
 * options object and a few loose variables beside it. Those variables belong to the whole process,
 * so a test must read them before its next parse, and the expectations hold only if a parse
 * inherits nothing from the one before. The last two tests cover the device listing, which takes
 * no command line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/options.h"

namespace lumo {
namespace {

// The vector is taken by value, so the insertion leaves the caller's list alone. Only the pointers
// are copied, which suits the string literals used here. Unlike the argv of main, the array has no
// null pointer after its last entry, so the parser must stop at the count.
CommandLine Parse(std::vector<const char *> args) {
  // Entry 0 stands for the program name. An empty list therefore parses with a count of 1 and must
  // give the usage, not a scene directory called "lumobake".
  args.insert(args.begin(), "lumobake");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// The lone positional is needed: without a scene directory the parse ends in kPrintUsage instead
// of kRunMode.
TEST(Options, DefaultsAfterParsing) {
  CommandLine line = Parse({"scene"});
  ASSERT_EQ(line.action, CommandLineAction::kRunMode) << line.error;
  // A reference, not a copy, so it shows whatever the latest parse stored.
  const Options &o = options;
  EXPECT_EQ(o.mode, kRender);
  EXPECT_EQ(o.scene_dir, "scene");
  EXPECT_EQ(o.image_path, "");
  EXPECT_FALSE(o.dump_raw_lightmap);
  EXPECT_EQ(o.lightmap_dir, ".");
  EXPECT_EQ(o.width, 0);
  EXPECT_EQ(o.height, 0);
  EXPECT_EQ(o.max_lightmap_size, 4096);
  EXPECT_EQ(o.uv_project_resolution, 100.0f);
  EXPECT_EQ(o.uv_project_angle, 66.0f);
  EXPECT_EQ(o.denoise_margin, 1);
  EXPECT_EQ(o.max_diffuse_bounces, 4);
  EXPECT_EQ(o.clamp_direct_samples, 0.0f);
  EXPECT_EQ(o.clamp_indirect_samples, 0.0f);
  EXPECT_EQ(o.tile_size, 256);
  EXPECT_EQ(o.camera_position.x, 0.0f);
  EXPECT_EQ(o.camera_position.y, 0.0f);
  EXPECT_EQ(o.camera_position.z, 0.0f);
  EXPECT_EQ(o.camera_rotation.yaw, 0.0f);
  EXPECT_EQ(o.camera_rotation.pitch, 0.0f);
  EXPECT_EQ(o.camera_rotation.roll, 0.0f);
  EXPECT_EQ(o.camera_fov, 70.0f);
  EXPECT_EQ(o.bg_strength, 0.0f);
  EXPECT_EQ(o.bg_map, "");
  EXPECT_EQ(o.bg_map_gamma, 1.0f);
  EXPECT_EQ(o.bg_map_yaw, 0.0f);
  EXPECT_EQ(o.bg_map_mis_resolution, 2048);
  EXPECT_EQ(o.bg_color.x, 1.0f);
  EXPECT_EQ(o.bg_color.y, 1.0f);
  EXPECT_EQ(o.bg_color.z, 1.0f);
  EXPECT_EQ(o.bg_ao_factor, 0.0f);
  EXPECT_EQ(o.bg_ao_distance, 1.0f);
  EXPECT_FALSE(o.status_messages);
  EXPECT_FALSE(o.disable_post_process_filters);
  EXPECT_EQ(o.denoise_radius, 10);
  EXPECT_EQ(o.denoise_threshold, 4);
  // The float suffix matters in these exact comparisons: 0.45 as a double differs from the nearest
  // float, so the check would fail without it.
  EXPECT_EQ(o.denoise_factor, 0.45f);
  EXPECT_EQ(o.flood_dark_limit, 0.02f);
  EXPECT_EQ(o.atlas_entry_resolution, 700.0f);
  EXPECT_EQ(o.uv_scales_path, "uv-scales.json");

  EXPECT_EQ(o.scene_params.shading_system, vlt::SHADINGSYSTEM_SVM);
  EXPECT_EQ(o.scene_params.bvh_type, vlt::BVH_STATIC);
  EXPECT_TRUE(o.scene_params.use_bvh_spatial_split);
  EXPECT_TRUE(o.scene_params.use_bvh_unaligned_nodes);
  EXPECT_FALSE(o.scene_params.use_qbvh);
  EXPECT_FALSE(o.scene_params.persistent_data);

  const vlt::SessionParams &s = o.session_params;
  EXPECT_EQ(s.device.id, "CPU");
  EXPECT_EQ(s.device.type, vlt::DEVICE_CPU);
  // The text of the description is left open; it only has to be there.
  EXPECT_FALSE(s.device.description.empty());
  EXPECT_TRUE(s.background);
  // True because the mode is kRender; a bake clears it, as ModePrecedenceAndPositionals checks.
  EXPECT_TRUE(s.progressive);
  EXPECT_FALSE(s.progressive_refine);
  EXPECT_EQ(s.output_path, "");
  EXPECT_EQ(s.samples, 100);
  // The session keeps its own tile size, which has to agree with the tile_size option on both
  // axes.
  EXPECT_EQ(s.tile_size.x, 256);
  EXPECT_EQ(s.tile_size.y, 256);
  EXPECT_EQ(s.start_resolution, 64);
  EXPECT_EQ(s.threads, 0);
  // Compared with a double, so the field must hold 0.1 in double precision; a value that had
  // passed through float would not be equal.
  EXPECT_EQ(s.cancel_timeout, 0.1);
  EXPECT_EQ(s.reset_timeout, 0.1);
  EXPECT_EQ(s.text_timeout, 1.0);
  EXPECT_EQ(s.progressive_update_timeout, 1.0);

  // These settings live outside Options, as separate variables.
  EXPECT_FALSE(pack_obsolete_uv_format);
  EXPECT_EQ(recode_lightmaps_count, 0);
  EXPECT_EQ(recode_lightmaps_input_scale, 8.0f);
  EXPECT_FALSE(recode_lightmaps_dual_input);
  // Debug and verbosity come back in the returned CommandLine, not through the shared options.
  EXPECT_FALSE(line.debug);
  EXPECT_EQ(line.verbose, 1);
}

// Each row pairs arguments with a predicate that looks at the stored result. Besides plain values,
// the rows fix some rules of the syntax: an integer may carry a plus sign, zero samples are
// allowed, a path may contain a space, and a repeated option keeps its last value, so samples 5
// followed by 9 gives 9.
TEST(Options, EveryKindOfArgumentReachesItsField) {
  struct Case {
    std::vector<const char *> args;
    // Called after the parse, so it sees the new values. The row for a NaN strength needs
    // std::isnan, since NaN compares unequal even to itself.
    std::function<bool()> check;
  };
  const Options &o = options;
  const std::vector<Case> cases = {
      {{"--image-path", "out/a b.png"}, [&] { return o.image_path == "out/a b.png"; }},
      {{"--lightmap-dir", "maps"}, [&] { return o.lightmap_dir == "maps"; }},
      {{"--uv-scales-path", "u.json"}, [&] { return o.uv_scales_path == "u.json"; }},
      {{"--bg-map", "sky.hdr"}, [&] { return o.bg_map == "sky.hdr"; }},
      {{"--dump-raw-lightmap"}, [&] { return o.dump_raw_lightmap; }},
      {{"--disable-post-process-filters"}, [&] { return o.disable_post_process_filters; }},
      {{"--status-messages"}, [&] { return o.status_messages; }},
      {{"--pack-obsolete-uv-format"}, [] { return pack_obsolete_uv_format; }},
      {{"--recode-lightmaps-dual-input"}, [] { return recode_lightmaps_dual_input; }},
      {{"--recode-lightmaps-count", "7"}, [] { return recode_lightmaps_count == 7; }},
      {{"--recode-lightmaps-input-scale", "2.5"}, [] { return recode_lightmaps_input_scale == 2.5f; }},
      {{"--width", "640", "--height", "480"}, [&] { return o.width == 640 && o.height == 480; }},
      {{"--max-lightmap-size", "512"}, [&] { return o.max_lightmap_size == 512; }},
      {{"--uv-project-resolution", "12.5"}, [&] { return o.uv_project_resolution == 12.5f; }},
      {{"--uv-project-angle", "45"}, [&] { return o.uv_project_angle == 45.0f; }},
      {{"--max-diffuse-bounces", "0"}, [&] { return o.max_diffuse_bounces == 0; }},
      {{"--clamp-direct-samples", "3", "--clamp-indirect-samples", "4.5"},
       [&] { return o.clamp_direct_samples == 3.0f && o.clamp_indirect_samples == 4.5f; }},
      {{"--tile-size", "32"},
       [&] {
         // One argument has to reach three places: the option itself and both axes of the
         // session's tile size.
         return o.tile_size == 32 && o.session_params.tile_size.x == 32 &&
                o.session_params.tile_size.y == 32;
       }},
      {{"--samples", "0"}, [&] { return o.session_params.samples == 0; }},
      {{"--samples", "+12"}, [&] { return o.session_params.samples == 12; }},
      {{"--threads", "3"}, [&] { return o.session_params.threads == 3; }},
      {{"--camera-x", "1", "--camera-y", "-2", "--camera-z", "3e1"},
       [&] {
         // "-2" starts with a dash but is still taken as the value of the option before it, and
         // "3e1" shows that exponents are read, giving 30.
         return o.camera_position.x == 1.0f && o.camera_position.y == -2.0f &&
                o.camera_position.z == 30.0f;
       }},
      {{"--camera-yaw", "10", "--camera-pitch", "-20", "--camera-roll", "30.5"},
       [&] {
         return o.camera_rotation.yaw == 10.0f && o.camera_rotation.pitch == -20.0f &&
                o.camera_rotation.roll == 30.5f;
       }},
      {{"--camera-fov", "90"}, [&] { return o.camera_fov == 90.0f; }},
      {{"--bg-strength", "0.5", "--bg-map-gamma", "2.2", "--bg-map-yaw", "180"},
       [&] { return o.bg_strength == 0.5f && o.bg_map_gamma == 2.2f && o.bg_map_yaw == 180.0f; }},
      {{"--bg-strength", "nan"}, [&] { return std::isnan(o.bg_strength); }},
      {{"--bg-map-mis-resolution", "1"}, [&] { return o.bg_map_mis_resolution == 1; }},
      {{"--bg-color-r", "0.1", "--bg-color-g", "0.2", "--bg-color-b", "0.3"},
       [&] { return o.bg_color.x == 0.1f && o.bg_color.y == 0.2f && o.bg_color.z == 0.3f; }},
      {{"--bg-ao-factor", "0.7", "--bg-ao-distance", "5"},
       [&] { return o.bg_ao_factor == 0.7f && o.bg_ao_distance == 5.0f; }},
      {{"--denoise-radius", "0", "--denoise-threshold", "0", "--denoise-factor", "0.9"},
       [&] { return o.denoise_radius == 0 && o.denoise_threshold == 0 && o.denoise_factor == 0.9f; }},
      {{"--flood-dark-limit", "0.1"}, [&] { return o.flood_dark_limit == 0.1f; }},
      {{"--atlas-entry-resolution", "350"}, [&] { return o.atlas_entry_resolution == 350.0f; }},
      {{"--device", "CPU"}, [&] { return o.session_params.device.type == vlt::DEVICE_CPU; }},
      {{"--samples", "5", "--samples", "9"}, [&] { return o.session_params.samples == 9; }},
  };
  for (const Case &c : cases) {
    std::vector<const char *> args = c.args;
    // Placed last so that it follows directly after flags such as "--status-messages". If a flag
    // wrongly consumed a value, it would swallow "scene", no positional would remain and the
    // action would be kPrintUsage.
    args.push_back("scene");
    CommandLine line = Parse(args);
    // A failed expectation does not end the loop, so one run reports all the rows that are wrong.
    EXPECT_EQ(line.action, CommandLineAction::kRunMode) << c.args[0] << ": " << line.error;
    // Must run before the next iteration parses again and changes the shared values.
    EXPECT_TRUE(c.check()) << c.args[0];
  }
}

// When several modes are asked for, a fixed ranking decides, not the order of the arguments. In
// the row with recode, atlases and pack the middle one wins, so neither "first wins" nor "last
// wins" could pass.
TEST(Options, ModePrecedenceAndPositionals) {
  struct Case {
    std::vector<const char *> args;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {{}, kRender},
      {{"--bake"}, kBake},
      {{"--post-process"}, kPostProcess},
      {{"--uv-scales"}, kUvScales},
      {{"--make-atlases"}, kMakeAtlases},
      {{"--pack"}, kPack},
      {{"--recode-lightmaps"}, kRecodeLightmaps},
      {{"--pack", "--bake"}, kBake},
      {{"--uv-scales", "--post-process"}, kPostProcess},
      {{"--recode-lightmaps", "--make-atlases", "--pack"}, kMakeAtlases},
      {{"--recode-lightmaps", "--pack"}, kPack},
  };
  for (const Case &c : cases) {
    std::vector<const char *> args = c.args;
    args.push_back("scene");
    CommandLine line = Parse(args);
    ASSERT_EQ(line.action, CommandLineAction::kRunMode) << line.error;
    // The row without arguments has no element 0 to name in the message, hence the test for empty.
    EXPECT_EQ(options.mode, c.mode) << (c.args.empty() ? "" : c.args[0]);
    // Only the bake mode renders non-progressively.
    EXPECT_EQ(options.session_params.progressive, c.mode != kBake);
  }

  // Options may stand between positionals, and the last positional becomes the scene directory.
  // "--bake" takes no value, so "second" counts as a positional too and is then replaced by
  // "third".
  ASSERT_EQ(Parse({"first", "--bake", "second", "third"}).action, CommandLineAction::kRunMode);
  EXPECT_EQ(options.scene_dir, "third");
  EXPECT_EQ(options.mode, kBake);
}

// These lines end without running a mode. No scene is appended here, because its absence is itself
// a case: "--bake" alone gives the usage. Listing devices needs no scene and wins over "--help".
TEST(Options, ExitActions) {
  struct Case {
    std::vector<const char *> args;
    CommandLineAction action;
  };
  const std::vector<Case> cases = {
      {{}, CommandLineAction::kPrintUsage},
      {{"--bake"}, CommandLineAction::kPrintUsage},
      {{"--help", "scene"}, CommandLineAction::kPrintUsage},
      {{"--list-devices"}, CommandLineAction::kListDevices},
      {{"--help", "--list-devices", "scene"}, CommandLineAction::kListDevices},
      // The usage is answered before the values are checked.
      {{"--samples", "-1", "--device", "nope"}, CommandLineAction::kPrintUsage},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Parse(c.args).action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// The second parse expects verbosity 1 again, so the 3 from the first must not linger, and
// "--debug" must not raise the verbosity by itself.
TEST(Options, DebugAndVerbosity) {
  CommandLine line = Parse({"--verbose", "3", "scene"});
  EXPECT_FALSE(line.debug);
  EXPECT_EQ(line.verbose, 3);
  line = Parse({"--debug", "scene"});
  EXPECT_TRUE(line.debug);
  EXPECT_EQ(line.verbose, 1);
}

TEST(Options, ParseErrors) {
  // A number must be consumed to its last character, so "12abc" and "1.5x" fail, and an integer
  // option takes neither a fraction nor hexadecimal. 99999999999 exceeds the 32-bit limit of
  // 2147483647, and 1e99 exceeds the largest float, about 3.4e38. A lone "--samples" lacks its
  // value, and that error comes before the usage that a missing scene would otherwise give.
  const std::vector<std::vector<const char *>> cases = {
      {"--nope", "scene"},
      {"--samples"},
      {"--samples", "abc", "scene"},
      {"--samples", "12abc", "scene"},
      {"--samples", "", "scene"},
      {"--samples", "1.5", "scene"},
      {"--threads", "99999999999", "scene"},
      {"--width", "0x10", "scene"},
      {"--camera-x", "1.5x", "scene"},
      {"--bg-strength", "", "scene"},
      {"--bg-strength", "1e99", "scene"},
      // A bad value is an error even when the usage is asked for as well.
      {"--help", "--tile-size", "big"},
  };
  for (const std::vector<const char *> &args : cases) {
    CommandLine line = Parse(args);
    // Several rows start with the same option, so the number of arguments is printed to help tell
    // them apart.
    EXPECT_EQ(line.action, CommandLineAction::kParseError) << args[0] << " " << args.size();
    EXPECT_FALSE(line.error.empty());
  }
  // The message has to name both the option and the text that was refused.
  CommandLine line = Parse({"--samples", "abc", "scene"});
  EXPECT_NE(line.error.find("--samples"), std::string::npos) << line.error;
  EXPECT_NE(line.error.find("abc"), std::string::npos) << line.error;
}

// These values pass the parsing stage and are turned down afterwards, with kFatalError instead of
// kParseError. That later stage is also why a bad device or sample count does not stop the usage
// from being printed, while a malformed number does. Device names are matched with their case:
// "CPU" is accepted, "cpu" is not.
TEST(Options, UnusableValuesAreFatal) {
  struct Case {
    std::vector<const char *> args;
    // The complete error text, compared for equality.
    const char *error;
  };
  const std::vector<Case> cases = {
      {{"--device", "cpu"}, "Unknown device: cpu"},
      {{"--device", ""}, "Unknown device: "},
      {{"--samples", "-1"}, "Invalid number of samples: -1"},
  };
  for (const Case &c : cases) {
    std::vector<const char *> args = c.args;
    args.push_back("scene");
    CommandLine line = Parse(args);
    EXPECT_EQ(line.action, CommandLineAction::kFatalError) << c.error;
    EXPECT_EQ(line.error, c.error);
  }
}

// Every numeric option accepts only what the modes can honour; the first
// value outside is refused while parsing, with the option's name and the
// accepted range. The accepted ends are checked as well.
TEST(Options, ValuesOutsideTheirRangeAreRefused) {
  struct Case {
    const char *option;
    // Values tried one per parse, mostly just past an end of the range: for "--threads", -1 and
    // 1025 lie one step outside 0 to 1024.
    std::vector<const char *> refused;
    std::vector<const char *> accepted;
    const char *range;  // in the error text
  };
  // "--samples" has only an upper limit in this table, because a negative count gets through
  // parsing and is refused later as a fatal error. "--bg-strength" is the one row that accepts
  // "nan". A changed limit has to be changed here in both value lists and in the range text.
  const std::vector<Case> cases = {
      {"--threads", {"-1", "1025", "100000", "2147483647"}, {"0", "1024"},
       "an integer from 0 to 1024"},
      {"--max-lightmap-size", {"0", "16385", "65536", "2147483647"}, {"1", "16384"},
       "an integer from 1 to 16384"},
      {"--tile-size", {"0", "16385"}, {"1", "16384"}, "an integer from 1 to 16384"},
      {"--width", {"-1", "16385"}, {"0", "16384"}, "an integer from 0 to 16384"},
      {"--height", {"-2", "16385"}, {"0", "16384"}, "an integer from 0 to 16384"},
      {"--bg-map-mis-resolution", {"0", "-4", "16385"}, {"1", "16384"},
       "an integer from 1 to 16384"},
      {"--max-diffuse-bounces", {"-1", "1025"}, {"0", "1024"}, "an integer from 0 to 1024"},
      {"--samples", {"16777217", "2147483647"}, {"16777216"}, "an integer of at most 16777216"},
      {"--denoise-radius", {"-1"}, {"0", "2147483647"}, "an integer of at least 0"},
      {"--denoise-threshold", {"-3"}, {"0", "2147483647"}, "an integer of at least 0"},
      {"--uv-project-resolution", {"nan", "0", "-1", "inf"}, {"1e-3", "1e30"},
       "a finite number above 0"},
      {"--recode-lightmaps-input-scale", {"nan", "-1", "0", "inf"}, {"1e-3", "8"},
       "a finite number above 0"},
      {"--atlas-entry-resolution", {"nan", "0"}, {"0.5"}, "a finite number above 0"},
      {"--bg-map-gamma", {"0", "-inf"}, {"2.2"}, "a finite number above 0"},
      {"--bg-ao-distance", {"0", "nan"}, {"0.01"}, "a finite number above 0"},
      {"--uv-project-angle", {"nan", "-1", "180.1"}, {"0", "180"}, "a number from 0 to 180"},
      {"--camera-fov", {"0", "180", "nan"}, {"0.1", "179.9"},
       "a number above 0 and below 180"},
      {"--bg-strength", {"-1", "inf"}, {"0", "nan", "3"}, "a finite number of at least 0"},
      {"--denoise-factor", {"-0.1", "nan"}, {"0", "2"}, "a finite number of at least 0"},
      {"--clamp-direct-samples", {"-1", "inf"}, {"0"}, "a finite number of at least 0"},
      {"--clamp-indirect-samples", {"-1", "nan"}, {"0"}, "a finite number of at least 0"},
      {"--bg-color-r", {"-0.5"}, {"0", "1"}, "a finite number of at least 0"},
      {"--bg-color-g", {"nan"}, {"0"}, "a finite number of at least 0"},
      {"--bg-color-b", {"inf"}, {"0"}, "a finite number of at least 0"},
      {"--bg-ao-factor", {"-1"}, {"0"}, "a finite number of at least 0"},
      {"--flood-dark-limit", {"nan", "inf"}, {"-1", "0.5"}, "a finite number"},
      {"--camera-x", {"nan"}, {"-1e30"}, "a finite number"},
      {"--camera-y", {"inf"}, {"0"}, "a finite number"},
      {"--camera-z", {"-inf"}, {"0"}, "a finite number"},
      {"--camera-yaw", {"nan"}, {"720"}, "a finite number"},
      {"--camera-pitch", {"nan"}, {"-90"}, "a finite number"},
      {"--camera-roll", {"inf"}, {"10"}, "a finite number"},
      {"--bg-map-yaw", {"nan"}, {"-400"}, "a finite number"},
  };
  for (const Case &c : cases) {
    for (const char *value : c.refused) {
      CommandLine line = Parse({c.option, value, "scene"});
      EXPECT_EQ(line.action, CommandLineAction::kParseError) << c.option << " " << value;
      // Equality fixes the whole sentence, with the value quoted as it was typed. For "--threads
      // 1025" it reads: Option "--threads" needs an integer from 0 to 1024, not "1025".
      EXPECT_EQ(line.error, std::string("Option \"") + c.option + "\" needs " + c.range +
                                ", not \"" + value + "\"");
    }
    for (const char *value : c.accepted) {
      CommandLine line = Parse({c.option, value, "scene"});
      // Only acceptance is checked here; that values arrive in their fields is the business of
      // EveryKindOfArgumentReachesItsField.
      EXPECT_EQ(line.action, CommandLineAction::kRunMode)
          << c.option << " " << value << ": " << line.error;
    }
  }
  // Options without a range of their own: any integer is honoured.
  for (const char *option : {"--recode-lightmaps-count", "--verbose"}) {
    // The lowest 32-bit integer has no positive counterpart in 32 bits, so it would catch a parser
    // that reads the digits as an int and negates them afterwards.
    EXPECT_EQ(Parse({option, "-2147483648", "scene"}).action, CommandLineAction::kRunMode);
    EXPECT_EQ(Parse({option, "2147483647", "scene"}).action, CommandLineAction::kRunMode);
  }
}

TEST(Options, UsageListsTheTableInOrder) {
  // Parsing no arguments is the shortest way to a filled usage text.
  CommandLine line = Parse({});
  const std::string &usage = line.usage;
  EXPECT_NE(usage.find("\nUsage: lumobake [options] path_to_scene_dir\n"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("Devices to use: CPU\n"), std::string::npos) << usage;
  // A "%*" left in the text would be a printf-style width that was never expanded.
  EXPECT_EQ(usage.find("%*"), std::string::npos) << usage;

  std::vector<std::string> names;
  // Matches only a line that begins with spaces and then an option name, so headings and wrapped
  // descriptions are passed over. At most one name is taken per line, and it ends at the first
  // character outside the class, such as a space.
  std::regex option_line("^ +(--[a-z0-9-]+)");
  std::istringstream lines(usage);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    // The match points into text, which the next getline overwrites; storing m[1] as a string
    // makes the copy that outlives it.
    if (std::regex_search(text, m, option_line)) names.push_back(m[1]);
  }
  const std::vector<std::string> expected = {
      "--bake", "--post-process", "--uv-scales", "--make-atlases", "--atlas-entry-resolution",
      "--disable-post-process-filters", "--denoise-radius", "--denoise-threshold",
      "--denoise-factor", "--flood-dark-limit", "--device", "--status-messages",
      "--max-diffuse-bounces", "--clamp-direct-samples", "--clamp-indirect-samples", "--samples",
      "--tile-size", "--image-path", "--max-lightmap-size", "--uv-project-resolution",
      "--uv-project-angle", "--lightmap-dir", "--pack", "--pack-obsolete-uv-format",
      "--recode-lightmaps", "--recode-lightmaps-count", "--recode-lightmaps-input-scale",
      "--recode-lightmaps-dual-input", "--dump-raw-lightmap", "--threads", "--width", "--height",
      "--camera-x", "--camera-y", "--camera-z", "--camera-yaw", "--camera-pitch", "--camera-roll",
      "--camera-fov", "--bg-strength", "--bg-color-r", "--bg-color-g", "--bg-color-b", "--bg-map",
      "--bg-map-gamma", "--bg-map-yaw", "--bg-map-mis-resolution", "--bg-ao-factor",
      "--bg-ao-distance", "--list-devices", "--uv-scales-path", "--debug", "--verbose", "--help"};
  // Comparing whole lists catches a missing, extra, repeated or moved option. A new option must be
  // added to the expected names at its place in the usage.
  EXPECT_EQ(names, expected);
}

TEST(Options, DeviceListHasTheCpuLine) {
  // regex_match has to cover the entire text and "." does not match a newline, so a second device
  // line would fail the test. The type is padded to eight columns: "cpu" and five spaces.
  EXPECT_TRUE(std::regex_match(DeviceListText(), std::regex("CPU: cpu     : .+\n")))
      << DeviceListText();
}

// Multi-device entries print as "multi"; the OpenCL ones are not listed.
TEST(Options, DeviceListPrintsMultiEntries) {
  vlt::vector<vlt::DeviceInfo> devices(3);
  devices[0].type = vlt::DEVICE_MULTI;
  devices[0].id = "CUDA_MULTI_0";
  devices[0].description = "Card X 100 + 200 (2x)";
  // Only the description is set, so the expected "CPU: cpu" line relies on the id and type that a
  // default DeviceInfo carries.
  devices[1].description = "Host";
  // The type equals that of entry 0, so the type alone cannot decide which entry is left out.
  devices[2].type = vlt::DEVICE_MULTI;
  devices[2].id = "OPENCL_MULTI_2";
  devices[2].description = "Dev (2x)";
  // The remaining entries keep their order, and the omitted one leaves no blank line.
  EXPECT_EQ(DeviceListText(devices),
            "CUDA_MULTI_0: multi   : Card X 100 + 200 (2x)\n"
            "CPU: cpu     : Host\n");
}

}  // namespace
}  // namespace lumo

/*
 * Checks that a command line, parsed into the global options, becomes the render session settings
 * it asks for. ParseLine fills options as a side effect, so it has to run before the settings are
 * built or a session is opened. The second test goes on to a real session and looks at the thread
 * count and at how a shader task is divided.
 */
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "device/device_task.h"
#include "lumo/options.h"
#include "render/session.h"
#include "util/task.h"

namespace lumo {
namespace {

CommandLine ParseLine(std::vector<const char *> args) {
  args.insert(args.begin(), "lumobake");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(SessionParamsFromOptions, FollowTheModeAndTheCommandLine) {
  struct Case {
    std::vector<const char *> args;
    bool progressive;
    const char *output_path;
  };
  const Case cases[] = {
      {{"scene"}, true, ""},
      {{"--image-path", "out/a.png", "scene"}, true, "out/a.png.jpg"},
      {{"--bake", "--image-path", "out/a.png", "scene"}, false, ""},
  };
  for (const Case &c : cases) {
    std::vector<const char *> args = c.args;
    // The extra flags go in before the last element, so that the scene stays the final argument.
    args.insert(args.end() - 1, {"--samples", "7", "--tile-size", "32", "--threads", "5"});
    ASSERT_EQ(ParseLine(args).action, CommandLineAction::kRunMode);
    const vlt::SessionParams s = MakeSessionParams(options, vlt::Device::available_devices()[0]);
    EXPECT_TRUE(s.background);
    EXPECT_EQ(s.progressive, c.progressive);
    EXPECT_EQ(s.output_path, c.output_path);
    EXPECT_EQ(s.samples, 7);
    EXPECT_EQ(s.threads, 5);
    EXPECT_EQ(s.tile_size.x, 32);
    EXPECT_EQ(s.tile_size.y, 32);
    EXPECT_EQ(s.start_resolution, 64);
    EXPECT_EQ(s.device.id, "CPU");
    EXPECT_FALSE(s.progressive_refine);
  }
}

TEST(SessionParamsFromOptions, ThreadsReachTheSessionsDevice) {
  ASSERT_EQ(ParseLine({"--threads", "3", "scene"}).action, CommandLineAction::kRunMode);
  vlt::Session session(options.session_params);
  ASSERT_NE(session.device, nullptr);
  EXPECT_EQ(vlt::TaskScheduler::num_threads(), 3);

  vlt::DeviceTask task(vlt::DeviceTask::SHADER);
  task.shader_w = 1000;
  // Three parts would hold over 333 each, above the limit of 256, so 1000 is cut into 4 parts of
  // 250.
  EXPECT_EQ(session.device->get_split_task_count(task), 4);
  std::list<vlt::DeviceTask> parts;
  task.split(parts, 3, 256);
  for (const vlt::DeviceTask &part : parts) {
    EXPECT_EQ(part.shader_w, 250);
  }
}

}  // namespace
}  // namespace lumo

/*
 * Renders small frames through a session and checks pixel sums, status texts, cancelling and
 * failures. Render holds the parameters; its Start() creates the session, gives it a scene and
 * hooks its progress to Record(), which runs the test's on_status hook and then logs the status
 * under a mutex. Tests set params, configure and on_status before Start(), then wait for the
 * session to end or destroy it while it runs. Some tests build a Session directly instead, to
 * reach missing or failing devices and the making of the status text.
 */
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "common/program.h"
#include "device/device_cpu.h"
#include "device/device_multi.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader/nodes.h"

namespace vlt {
namespace {

// Neither side is a multiple of the tile size 16, so rounding up gives 7 x 4 = 28 tiles a pass.
// The tile counts in the tests below depend on these two sizes.
const int kWidth = 97;
const int kHeight = 61;

// A progressive background render of a camera-only scene at full
// resolution from the first pass, 16 x 16 tiles; every status the session
// reports is recorded.
struct Render {
  explicit Render(int samples, const std::string &output_path = "", int threads = 8,
                  TileOrder order = TILE_ORDER_CENTER) {
    register_node_types();
    params.background = true;
    params.progressive = true;
    params.samples = samples;
    params.tile_size = make_int2(16, 16);
    params.tile_order = order;
    params.threads = threads;
    params.output_path = output_path;
  }

  // The session reports to the recorder while it goes.
  ~Render() { session.reset(); }

  void Start(int start_resolution = INT_MAX) {
    params.start_resolution = start_resolution;
    session.reset(new Session(params));
    // From here to start() the session is set up before its thread runs, so the hooks, the scene
    // and the callback are in place when the first status comes.
    if (configure) configure(*session);
    session->scene = new Scene(SceneParams(), params.device);
    // The session pointer is already gone while its destructor reports.
    Progress *progress = &session->progress;
    session->progress.set_update_callback([this, progress] { Record(*progress); });
    BufferParams buffer_params;
    buffer_params.width = buffer_params.full_width = kWidth;
    buffer_params.height = buffer_params.full_height = kHeight;
    session->reset(buffer_params, params.samples);
    session->start();
  }

  void Record(Progress &progress) {
    std::string status, substatus;
    progress.get_status(status, substatus);
    // The hook runs before the lock is taken: if it throws, the mutex is not held and the status
    // is not recorded.
    if (on_status) on_status(status);
    std::lock_guard<std::mutex> lock(mutex);
    // Repeated reports of the same pair collapse into one entry, but a pair can come back after a
    // different one.
    if (statuses.empty() || statuses.back().first != status ||
        statuses.back().second != substatus) {
      statuses.emplace_back(status, substatus);
    }
    cond.notify_all();
  }

  // The statuses in the order they first appeared.
  std::vector<std::string> Distinct() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto &s : statuses) {
      if (seen.insert(s.first).second) out.push_back(s.first);
    }
    return out;
  }

  // Returns a copy, since the list may grow once the lock is released. At least one status must
  // have been recorded, as back() on an empty vector is undefined.
  std::pair<std::string, std::string> Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses.back();
  }

  void WaitForStatus(const std::string &status) {
    std::unique_lock<std::mutex> lock(mutex);
    // The search covers the whole log, so a status that has already passed still counts. There is
    // no timeout: a text that never comes blocks the test for good.
    cond.wait(lock, [&] {
      for (const auto &s : statuses) {
        if (s.first == status) return true;
      }
      return false;
    });
  }

  // The combined pass of pixel (x, y) of the whole-frame buffer.
  const float *Pixel(int x, int y) {
    // Needs a live session with a whole-frame buffer, which the tests that get here have because
    // they give an output path. Pixel (1, 2) starts 1 + 2 * 97 = 195 pixels in, times the floats
    // per pixel.
    RenderBuffers *buffers = session->buffers;
    return buffers->buffer.host() + size_t(x + y * kWidth) * buffers->params.get_passes_size();
  }

  SessionParams params;
  std::unique_ptr<Session> session;
  std::function<void(const std::string &)> on_status;
  // Runs on the new session before its scene is set and it starts.
  std::function<void(Session &)> configure;
  // The mutex, the condition and the log are declared after session, so by member order they would
  // be destroyed before it, while Record() still needs them for the reports of the session's
  // destructor. That is why ~Render() drops the session first.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<std::string, std::string>> statuses;
};

// The camera-only scene sees the default black background: every sample
// adds radiance 0 and alpha 1, so alpha counts the samples a pixel got.
bool HoldsSums(Render &render, int samples) {
  EXPECT_TRUE(render.session->buffers->copy_from_device());
  // The comparison can be exact, because adding 1.0f a few times gives whole numbers without
  // rounding: four samples leave 4.0f in alpha. A tile that was missed or rendered twice shows as
  // another count.
  const float s = float(samples);
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      const float *p = render.Pixel(x, y);
      if (p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f || p[3] != s) {
        ADD_FAILURE() << "pixel " << x << ", " << y << ": " << p[0] << " " << p[1] << " " << p[2]
                      << " " << p[3];
        return false;
      }
    }
  }
  return true;
}

TEST(SessionRender, EveryPixelGetsEverySampleOnEveryWorkerCountOrderAndBuild) {
  for (int threads : {1, 2, 8}) {
    for (int order = TILE_ORDER_CENTER; order <= TILE_ORDER_HILBERT_SPIRAL; order++) {
      for (int isa = 0; isa < KERNEL_ISA_COUNT; isa++) {
        if (kernel_entries(KernelIsa(isa)) == nullptr) {
          continue;
        }
        lumo_test::TempDir dir;
        Render render(4, dir.Path("out.png"), threads, TileOrder(order));
        render.configure = [isa](Session &session) {
          // The cast relies on the default device of SessionParams being the CPU one. Doing this
          // in configure sets the kernel build before the session starts to render.
          static_cast<CPUDevice *>(session.device)->pinned_isa = KernelIsa(isa);
        };
        render.Start();
        render.session->wait();
        EXPECT_EQ(TaskScheduler::num_threads(), threads);
        ASSERT_TRUE(HoldsSums(render, 4)) << threads << " threads, order " << order << ", isa "
                                          << isa;
      }
    }
  }
}

TEST(SessionRender, StatusesAndTheImageWrittenAtDestruction) {
  lumo_test::TempDir dir;
  const std::string path = dir.Path("out.png");
  Render render(4, path);
  render.Start();
  render.session->wait();
  ASSERT_TRUE(HoldsSums(render, 4));

  const std::vector<std::string> expected = {
      "Loading render kernels (may take a few minutes the first time)",
      "Waiting for render to start",
      "Updating Scene",
      "Path Tracing Sample 1/4",
      "Path Tracing Sample 2/4",
      "Path Tracing Sample 3/4",
      "Path Tracing Sample 4/4",
      "Finished"};
  std::vector<std::string> seen;
  // The scene update reports texts of its own in between, so only the expected ones are kept;
  // their order still has to match.
  for (const std::string &s : render.Distinct()) {
    for (const std::string &e : expected) {
      if (s == e) seen.push_back(s);
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(render.Last().first, "Finished");

  render.session.reset();
  EXPECT_EQ(render.Last(), std::make_pair(std::string("Writing Image"), path));

  // Mean (0, 0, 0, 1): black and opaque. The file's first row is the
  // display's last.
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->spec().width, kWidth);
  ASSERT_EQ(in->spec().height, kHeight);
  ASSERT_EQ(in->spec().nchannels, 4);
  std::vector<unsigned char> file(size_t(kWidth) * kHeight * 4);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, file.data()));
  for (int row = 0; row < kHeight; row++) {
    const int y = kHeight - 1 - row;
    for (int x = 0; x < kWidth; x++) {
      const unsigned char *p = &file[4 * (size_t(row) * kWidth + x)];
      ASSERT_EQ(p[0], 0) << x << " " << y;
      ASSERT_EQ(p[1], 0) << x << " " << y;
      ASSERT_EQ(p[2], 0);
      ASSERT_EQ(p[3], 255);
    }
  }
}

TEST(SessionCancel, FromTheProgressCallbackMidPass) {
  Render render(4, "", 2);
  std::atomic<int> released{0};
  render.on_status = [&](const std::string &status) {
    // 31 released tiles are the 28 of the first pass and three of the second, so the cancel falls
    // inside the second pass.
    if (status == "Path Tracing Sample 2/4" && released.load() >= 28 + 3) {
      render.session->progress.set_cancel("stop");
    }
  };
  render.configure = [&](Session &session) {
    session.write_render_tile_cb = [&](RenderTile &) { released++; };
  };
  render.Start();
  render.session->wait();

  EXPECT_EQ(render.Last(), std::make_pair(std::string("Cancel"), std::string("stop")));
  // 28 tiles a pass: the second pass stopped early, and every tile taken
  // was given back.
  const int taken = render.session->tile_manager.state.num_rendered_tiles;
  EXPECT_LT(taken, 2 * 28);
  EXPECT_GE(taken, 28 + 3);
  EXPECT_EQ(released.load(), taken);
}

TEST(SessionCancel, DestroyingARenderingSessionWritesWhatWasRendered) {
  lumo_test::TempDir dir;
  const std::string path = dir.Path("out.png");
  // With this many samples the destruction below meets a session that is still rendering. Waiting
  // for the third sample makes sure there is something to write.
  Render render(1000000, path);
  render.Start();
  render.WaitForStatus("Path Tracing Sample 3/1000000");
  render.session.reset();

  std::vector<std::pair<std::string, std::string>> statuses = render.statuses;
  bool cancelled = false;
  for (const auto &s : statuses) {
    cancelled |= s == std::make_pair(std::string("Cancel"), std::string("Exiting"));
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(statuses.back().first, "Writing Image");
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->spec().width, kWidth);
}

TEST(SessionFaults, NoDeviceMakesEveryOperationANoOp) {
  SessionParams params;
  params.background = true;
  params.output_path = "unused.png";
  params.device.type = DEVICE_NETWORK;
  params.device.id = "NETWORK_0";
  Session session(params);
  EXPECT_EQ(session.device, nullptr);
  EXPECT_EQ(session.buffers, nullptr);
  EXPECT_TRUE(session.progress.get_error());
  EXPECT_NE(session.progress.get_error_message().find("NETWORK_0"), std::string::npos);

  register_node_types();
  session.scene = new Scene(SceneParams(), DeviceInfo());
  // None of these calls may touch the null device or buffers, and wait() has to return although
  // nothing was rendered. The status then carries the error from the constructor.
  session.load_kernels();
  session.update_scene();
  session.reset(BufferParams(), 4);
  session.start();
  session.wait();
  std::string status, substatus;
  session.progress.get_status(status, substatus);
  EXPECT_EQ(status, "Cancel");
  EXPECT_EQ(substatus, session.progress.get_error_message());
}

// A sub-device's failure reaches the session's progress, which is all a
// bake looks at.
TEST(SessionFaults, SubDeviceErrorsReachTheProgress) {
  register_node_types();
  const struct {
    const char *failing;  // "load_kernels" refuses without an error text
    std::string message;
  } cases[] = {
      {"tex_alloc", "fake tex_alloc failure"},
      {"load_kernels", "Failed loading render kernel, see console for errors"},
  };
  for (const auto &c : cases) {
    SessionParams params;
    params.background = true;
    params.device.type = DEVICE_MULTI;
    params.device.multi_devices.resize(2);
    Session session(params);
    ASSERT_NE(session.device, nullptr);
    // The session made a multi-device of its own from the two entries. It is replaced by one over
    // two fake devices, of which only the second is made to fail, so the error has to travel up
    // from a sub-device.
    delete session.device;
    test::FakeDevice *subs[2] = {new test::FakeDevice(1), new test::FakeDevice(1)};
    session.device = new MultiDevice(params.device, session.stats, true, {subs[0], subs[1]});
    session.scene = new Scene(SceneParams(), DeviceInfo());
    if (std::string(c.failing) == "load_kernels") {
      subs[1]->kernels_load = false;
      session.load_kernels();
    }
    else {
      subs[1]->fail_on(c.failing);
      session.update_scene();
    }
    EXPECT_TRUE(session.progress.get_error()) << c.failing;
    EXPECT_EQ(session.progress.get_error_message(), c.message);
  }
}

TEST(SessionFaults, AnExceptionOnTheSessionThreadEndsWithCancel) {
  Render render(4);
  render.on_status = [](const std::string &status) {
    // The throw passes through Record() into the session thread, which has to catch it, since an
    // exception that leaves a thread ends the process.
    if (status == "Updating Scene") throw std::runtime_error("boom");
  };
  render.Start();
  render.session->wait();
  EXPECT_EQ(render.Last(), std::make_pair(std::string("Cancel"), std::string("boom")));
  EXPECT_TRUE(render.session->progress.get_error());
}

TEST(SessionFaults, TileBuffersOfTheirOwnAreFreed) {
  // No output path: every tile gets buffers of its own.
  Render render(4);
  std::atomic<uint64_t> before_tiles{0}, at_end{0};
  render.on_status = [&](const std::string &status) {
    // Only the first report is used, because later ones with the same text may come while tiles
    // hold buffers. 0 stands for not yet taken, and the EXPECT_NE below makes sure that a reading
    // was made at all.
    if (status == "Path Tracing Sample 1/4" && before_tiles.load() == 0) {
      before_tiles = render.session->stats.mem_used.load();
    }
    if (status == "Finished") {
      at_end = render.session->stats.mem_used.load();
    }
  };
  render.Start();
  render.session->wait();
  EXPECT_EQ(render.Last().first, "Finished");
  EXPECT_NE(before_tiles.load(), 0u);
  EXPECT_EQ(at_end.load(), before_tiles.load());
}

TEST(SessionFaults, ProgressiveRefineBuffersFollowEveryPassTiles) {
  // A start resolution of 32 makes a first pass of 48 x 30 pixels in six
  // tiles; the full-resolution passes have 28, some on other rectangles
  // under the same index.
  Render render(4, "", 4);
  render.params.progressive_refine = true;
  std::vector<RenderBuffers *> written;
  render.configure = [&](Session &session) {
    // The 28 calls expected below, rather than 28 for each pass, mean that refining hands out its
    // tiles in the last pass only.
    session.write_render_tile_cb = [&](RenderTile &tile) { written.push_back(tile.buffers); };
  };
  render.Start(32);
  render.session->wait();
  EXPECT_EQ(render.Last().first, "Finished");

  // The last pass's 28 tiles, each with a buffer of its own rectangle
  // holding the four samples of the full-resolution passes.
  ASSERT_EQ(written.size(), 28u);
  int pixels = 0;
  for (RenderBuffers *buffers : written) {
    const BufferParams &p = buffers->params;
    // The areas have to add up to 97 * 61 = 5917, so a buffer that kept its smaller rectangle from
    // the 48 x 30 pass would upset the sum.
    pixels += p.width * p.height;
    for (int j = 0; j < p.height; j++) {
      for (int i = 0; i < p.width; i++) {
        const float *v = buffers->buffer.host() + size_t(i + j * p.width) * 4;
        ASSERT_EQ(v[0], 0.0f);
        ASSERT_EQ(v[3], 4.0f);
      }
    }
  }
  EXPECT_EQ(pixels, kWidth * kHeight);
}

// The status texts from the counters they read.
struct StatusSession : Session {
  using Session::Session;
  using Session::update_status_time;
};

TEST(SessionStatus, TextsFromTilesAndSamples) {
  struct Case {
    bool progressive;
    int samples, num_tiles, tiles_out, progress_sample, pass_sample;
    const char *status;
  };
  // In the second case 35 samples are counted and the three other tiles account for 30, so the
  // last tile is at 5 of 10. The pass sample is 0-based, so 2 reads as 3/4; with INT_MAX samples
  // no total is shown.
  const Case cases[] = {
      // Tile by tile: the sample appears in the last tile, or with one tile.
      {false, 10, 4, 2, 15, 0, "Path Tracing Tile 2/4"},
      {false, 10, 4, 4, 35, 0, "Path Tracing Tile 4/4, Sample 5/10"},
      {false, 10, 1, 1, 3, 0, "Path Tracing Tile 1/1, Sample 3/10"},
      {true, 4, 28, 3, 0, 2, "Path Tracing Sample 3/4"},
      {true, INT_MAX, 28, 3, 0, 6, "Path Tracing Sample 7"},
  };
  for (const Case &c : cases) {
    SessionParams params;
    params.background = true;
    params.progressive = c.progressive;
    params.samples = c.samples;
    params.threads = 1;
    StatusSession session(params);
    // The session is not started here; the counters that the text is made from are set by hand.
    session.tile_manager.set_samples(c.samples);
    session.tile_manager.state.num_tiles = c.num_tiles;
    session.tile_manager.state.num_rendered_tiles = c.tiles_out;
    session.tile_manager.state.sample = c.pass_sample;
    for (int i = 0; i < c.progress_sample; i++) session.progress.increment_sample();
    session.update_status_time();
    std::string status, substatus;
    session.progress.get_status(status, substatus);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(substatus, "");

    // With the first argument true, "Paused" becomes the status and the text moves into the
    // sub-status.
    session.update_status_time(true, false);
    session.progress.get_status(status, substatus);
    EXPECT_EQ(status, "Paused");
    EXPECT_EQ(substatus, c.status);
  }
}

}  // namespace
}  // namespace vlt

/*
 * Checks the host side of the render and display buffers against a fake device that logs its
 * calls. BufferParams gives the size and pass layout, RenderBuffers allocates from it and turns
 * summed passes into pixels, and DisplayBuffer holds the pixels that are drawn or written to an
 * image. The tests fill host memory directly and then call the method that reads it, so they rely
 * on the fake's copies leaving that memory as it is. reset has to come first, since there is
 * nothing to fill or read before it.
 */
#include "render/buffers.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "common/program.h"

namespace vlt {
namespace {

// divide_type names the pass whose values this one is divided by when it is read; PASS_NONE leaves
// it undivided.
Pass MakePass(uint type, int components, bool filter, bool exposure,
              uint divide_type = PASS_NONE) {
  Pass pass;
  pass.type = type;
  pass.components = components;
  pass.filter = filter;
  pass.exposure = exposure;
  pass.divide_type = divide_type;
  return pass;
}

// directory_iterator promises no order, so the names go into a set and two listings can be
// compared directly.
std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(BufferParams, StrideAndModified) {
  BufferParams fresh;
  EXPECT_EQ(fresh.get_passes_size(), 4);
  EXPECT_FALSE(fresh.modified(BufferParams()));

  BufferParams params;
  // A new BufferParams already holds a four-float pass, so the list is cleared before sizes are
  // tested.
  params.passes.clear();
  params.passes.push_back(MakePass(PASS_DEPTH, 1, false, false));
  params.passes.push_back(MakePass(PASS_UV, 3, true, false));
  EXPECT_EQ(params.get_passes_size(), 4);
  params.passes.clear();
  params.passes.push_back(MakePass(PASS_COMBINED, 4, true, true));
  params.passes.push_back(MakePass(PASS_DEPTH, 1, false, false));
  // 4 + 1 = 5 floats round up to 8, the next multiple of 4.
  EXPECT_EQ(params.get_passes_size(), 8);

  // Every size counts, and the pass list by length and by type.
  int BufferParams::*const fields[] = {&BufferParams::width,      &BufferParams::height,
                                       &BufferParams::full_x,     &BufferParams::full_y,
                                       &BufferParams::full_width, &BufferParams::full_height};
  // One field changes at a time, so a comparison that leaves a field out fails for that field. The
  // value 1 has to differ from the field's default for this to work.
  for (int BufferParams::*field : fields) {
    BufferParams changed;
    changed.*field = 1;
    EXPECT_TRUE(changed.modified(fresh));
  }
  BufferParams longer;
  Pass::add(PASS_DEPTH, longer.passes);
  EXPECT_TRUE(longer.modified(fresh));
  BufferParams other;
  // The list keeps its length here, so comparing lengths alone would miss the change.
  other.passes[0].type = PASS_NORMAL;
  EXPECT_TRUE(other.modified(fresh));

  BufferParams tile;
  tile.width = 3;
  tile.full_x = 10;
  tile.full_y = 20;
  int offset, stride;
  tile.get_offset_stride(offset, stride);
  // offset + x + y * stride turns full-frame coordinates into an index in the tile: (10, 20) gives
  // -70 + 10 + 20 * 3 = 0, the first pixel.
  EXPECT_EQ(offset, -70);
  EXPECT_EQ(stride, 3);
}

TEST(RenderBuffers, ResetAllocatesZeroedPassesAndHashedSeeds) {
  test::FakeDevice device;
  {
    // The inner scope ends the life of the buffers before the device is checked for leftover
    // memory.
    RenderBuffers buffers(&device);
    // Before a reset there is nothing to copy, and this is reported as false.
    EXPECT_FALSE(buffers.copy_from_device());

    BufferParams params;
    params.width = 3;
    params.height = 2;
    params.full_x = 10;
    params.full_y = 20;
    params.full_width = params.full_height = 100;
    buffers.reset(&device, params);
    // The first pair is the pass buffer, zeroed on the device. The second is the seeds, filled in
    // on the host and copied over.
    EXPECT_EQ(device.ops(),
              (std::vector<std::string>{"mem_alloc", "mem_zero", "mem_alloc", "mem_copy_to"}));
    EXPECT_EQ(device.mem_types, (std::vector<MemoryType>{MEM_READ_WRITE, MEM_READ_WRITE}));

    ASSERT_EQ(buffers.buffer.size(), 3u * 2u * 4u);
    // The pass buffer is one flat row of 3 * 2 * 4 floats with height 0, while the seeds below
    // keep the tile's two dimensions.
    EXPECT_EQ(buffers.buffer.data_width, 24u);
    EXPECT_EQ(buffers.buffer.data_height, 0u);
    for (size_t i = 0; i < buffers.buffer.size(); i++) {
      EXPECT_EQ(buffers.buffer[i], 0.0f);
    }
    // The lookup3 final mix of full-frame (x, y), row after row.
    ASSERT_EQ(buffers.rng_state.size(), 6u);
    EXPECT_EQ(buffers.rng_state.data_width, 3u);
    EXPECT_EQ(buffers.rng_state.data_height, 2u);
    const uint seeds[6] = {0xeecd55f5, 0x835627ee, 0x192c197d,
                           0x864bbd64, 0x96ca685b, 0x543ee025};
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(buffers.rng_state[i], seeds[i]) << i;
    }

    EXPECT_TRUE(buffers.copy_from_device());
    EXPECT_EQ(device.ops().back(), "mem_copy_from");
    EXPECT_EQ(device.calls.back().bytes, 3u * 2u * 16u);

    // A reset releases the old copies first.
    device.calls.clear();
    buffers.reset(&device, params);
    EXPECT_EQ(device.ops()[0], "mem_free");
    EXPECT_EQ(device.ops()[1], "mem_free");
    // live_memory counts allocations: the two new ones remain and the old pair is gone.
    EXPECT_EQ(device.live_memory(), 2u);
  }
  EXPECT_EQ(device.live_memory(), 0u);
  EXPECT_EQ(device.stats.mem_used.load(), 0u);
}

TEST(RenderBuffers, PassRect) {
  test::FakeDevice device;
  RenderBuffers buffers(&device);
  BufferParams params;
  params.width = 2;
  params.height = 1;
  params.passes.clear();
  // Float offsets 0, 4, 8, 12, 16, 20, 21, 22; stride 24.
  params.passes.push_back(MakePass(PASS_COMBINED, 4, true, true));
  params.passes.push_back(MakePass(PASS_SHADOW, 4, true, false));
  params.passes.push_back(MakePass(PASS_DIFFUSE_DIRECT, 4, true, true, PASS_DIFFUSE_COLOR));
  params.passes.push_back(MakePass(PASS_DIFFUSE_COLOR, 4, true, false));
  params.passes.push_back(MakePass(PASS_MOTION, 4, true, false, PASS_MOTION_WEIGHT));
  params.passes.push_back(MakePass(PASS_DEPTH, 1, false, false));
  params.passes.push_back(MakePass(PASS_MIST, 1, true, false));
  params.passes.push_back(MakePass(PASS_MOTION_WEIGHT, 1, true, false));
  buffers.reset(&device, params);
  ASSERT_EQ(buffers.buffer.size(), 48u);
  // Combined colour is scaled by exposure / samples = 2 / 4, its alpha by 1 / 4 alone: alpha 2
  // gives 0.5, and 8 gives 2, clamped to 1. Shadow is divided by its own fourth float, so {2, 4,
  // 6, 2} gives {1, 2, 3}. Where that float is 0 the colour stays as it is, and the fourth output
  // is 1 for both pixels.
  const float pixels[2][24] = {
      {4, 8, 12, 2, 2, 4, 6, 2, 2, 4, 6, 0, 4, 0, 0, 0, 2, 4, 6, 8, 0, 2, 2, 0},
      {0, 0, 0, 8, 2, 4, 6, 0, 2, 4, 6, 0, 0, 2, 4, 0, 2, 4, 6, 8, 3, 8, 0, 0},
  };
  for (int i = 0; i < 48; i++) {
    buffers.buffer[i] = pixels[i / 24][i % 24];
  }

  // Exposure 2 over 4 samples.
  struct Case {
    PassType type;
    int components;
    std::vector<float> out;
  };
  // Diffuse pixel 1 has y = 4 / 2 * 2 = 4 and z = 6 / 4 * 2 = 3, and x, whose colour is 0, takes
  // their mean 3.5; the sample count cancels out. Motion is divided by its weight pass and becomes
  // 0 where the weight is 0. Depth is not averaged, and 0 turns into 1e10. Mist 8 / 4 = 2 is
  // clamped to 1.
  const Case cases[] = {
      {PASS_COMBINED, 4, {2, 4, 6, 0.5f, 0, 0, 0, 1}},
      {PASS_COMBINED, 3, {2, 4, 6, 0, 0, 0}},
      {PASS_SHADOW, 4, {1, 2, 3, 1, 2, 4, 6, 1}},
      {PASS_SHADOW, 3, {1, 2, 3, 2, 4, 6}},
      // Divided by the colour pass; a zero channel takes the others' value.
      {PASS_DIFFUSE_DIRECT, 3, {1, 1, 1, 3.5f, 4, 3}},
      {PASS_MOTION, 4, {1, 2, 3, 4, 0, 0, 0, 0}},
      {PASS_DEPTH, 1, {1e10f, 3}},
      {PASS_MIST, 1, {0.5f, 1}},
      {PASS_MOTION_WEIGHT, 1, {0.5f, 0}},
  };
  for (const Case &c : cases) {
    // One float more than expected, so a write past the end would change the last -7.
    std::vector<float> out(c.out.size() + 1, -7.0f);
    EXPECT_TRUE(buffers.get_pass_rect(c.type, 2.0f, 4, c.components, out.data())) << c.type;
    EXPECT_EQ(out.back(), -7.0f) << c.type;
    out.pop_back();
    EXPECT_EQ(out, c.out) << c.type << " " << c.components;
  }
  // A pass that is not in the list gives false and leaves the output alone.
  float untouched = -7.0f;
  EXPECT_FALSE(buffers.get_pass_rect(PASS_AO, 2.0f, 4, 4, &untouched));
  EXPECT_EQ(untouched, -7.0f);
}

// A display of 2 x 2 opaque pixels, colours 1..12 in display order.
struct ByteDisplay {
  explicit ByteDisplay(bool linear = false) : display(&device, linear) {
    BufferParams params;
    params.width = params.height = 2;
    params.full_width = params.full_height = 2;
    display.reset(&device, params);
    // A linear display keeps half floats and has an empty rgba_byte, so these writes would be out
    // of range.
    if (!linear) {
      for (int i = 0; i < 4; i++) {
        // Pixel i gets 3i + 1 to 3i + 3, so a number found in the file tells both its pixel and
        // its channel.
        const uchar v = uchar(3 * i);
        display.rgba_byte[i] = make_uchar4(v + 1, v + 2, v + 3, 255);
      }
    }
    display.draw_set(2, 2);
  }
  // display receives the address of device, so device is declared first: it is then constructed
  // before display and destroyed after it.
  test::FakeDevice device;
  DisplayBuffer display;
};

TEST(DisplayBuffer, WritesBottomRowFirst) {
  const std::string dir = lumo_test::MakeTempDir();
  ByteDisplay byte;
  EXPECT_EQ(byte.device.ops()[0], "pixels_alloc");
  EXPECT_EQ(byte.display.rgba_half.size(), 0u);
  const std::string path = dir + "/image.png";
  ASSERT_TRUE(byte.display.write(&byte.device, path));
  EXPECT_EQ(byte.device.ops()[2], "pixels_copy_from");
  EXPECT_EQ(Listing(dir), std::set<std::string>{"image.png"});

  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->spec().width, 2);
  ASSERT_EQ(in->spec().height, 2);
  ASSERT_EQ(in->spec().nchannels, 4);
  unsigned char file[16];
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, file));
  in->close();
  // The display's second row, 7 to 12, comes first in the file, because display rows run from the
  // bottom up and image rows from the top down. PNG is lossless, so the bytes can be compared
  // exactly.
  const unsigned char expected[16] = {7, 8, 9, 255, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 255};
  EXPECT_EQ(std::vector<unsigned char>(file, file + 16),
            std::vector<unsigned char>(expected, expected + 16));

  // The session's final image is a JPEG of the same four-channel pixels.
  ASSERT_TRUE(byte.display.write(&byte.device, dir + "/image.png.jpg"));
  auto jpeg = OIIO::ImageInput::open(dir + "/image.png.jpg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->spec().width, 2);
  EXPECT_EQ(jpeg->spec().height, 2);
  jpeg->close();
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"image.png", "image.png.jpg"}));
}

// Nothing written is never reported as written, and no partial or temporary
// file stays behind.
TEST(DisplayBuffer, WriteFailuresLeaveNoFile) {
  const std::string dir = lumo_test::MakeTempDir();
  std::filesystem::create_directory(dir + "/taken.png");
  const std::set<std::string> before = Listing(dir);
  // The causes differ: a parent directory that does not exist, a directory in the place of the
  // file, and an extension no writer handles. The listing taken before includes taken.png, so it
  // has to survive too.
  for (const std::string &path :
       {dir + "/missing/image.png", dir + "/taken.png", dir + "/image.unknown-format"}) {
    ByteDisplay byte;
    EXPECT_FALSE(byte.display.write(&byte.device, path)) << path;
    EXPECT_EQ(Listing(dir), before) << path;
  }

  // A linear display has no byte pixels to write, so write fails even though a drawn size is set.
  ByteDisplay half(true);
  EXPECT_EQ(half.display.rgba_byte.size(), 0u);
  EXPECT_EQ(half.display.rgba_half.size(), 4u);
  EXPECT_FALSE(half.display.write(&half.device, dir + "/half.png"));

  ByteDisplay empty;
  empty.display.draw_set(0, 2);
  EXPECT_FALSE(empty.display.draw_ready());
  EXPECT_FALSE(empty.display.write(&empty.device, dir + "/empty.png"));
  EXPECT_EQ(Listing(dir), before);
}

TEST(DisplayBuffer, DrawAndRelease) {
  ByteDisplay byte;
  EXPECT_TRUE(byte.display.draw_ready());
  // Dropping the calls made during set-up makes index 0 the first call of draw.
  byte.device.calls.clear();
  byte.display.draw(&byte.device, DisplayDrawCallbacks());
  EXPECT_EQ(byte.device.ops(), (std::vector<std::string>{"pixels_copy_from", "mem_copy_from"}));
  EXPECT_EQ(byte.device.calls[1].bytes, 2u * 2u * 4u);
  byte.display.device_free();
  EXPECT_EQ(byte.device.live_memory(), 0u);
  EXPECT_EQ(byte.display.rgba_byte.size(), 0u);
}

}  // namespace
}  // namespace vlt

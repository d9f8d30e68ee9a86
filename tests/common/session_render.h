#ifndef TESTS_COMMON_SESSION_RENDER_H
#define TESTS_COMMON_SESSION_RENDER_H

// A small background render through the session on the CPU device, and
// the pixel statistics that closed-form checks compare against.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/program.h"
#include "device/device_cpu.h"
#include "render/buffers.h"
#include "render/film.h"
#include "render/scene.h"
#include "render/session.h"
#include "render/shader/nodes.h"

namespace lumo_test {

// A background render of side x side pixels; build fills the scene.
struct SessionRender {
  static const int kSide = 8;

  SessionRender(int samples, int threads, const std::function<void(vlt::Scene *)> &build,
                vlt::TileOrder order = vlt::TILE_ORDER_CENTER, int isa = -1) {
    vlt::register_node_types();
    params.background = true;
    // Whole-frame buffers, which the test reads back.
    params.progressive = true;
    params.samples = samples;
    params.tile_size = vlt::make_int2(4, 4);
    params.tile_order = order;
    params.threads = threads;
    // A background session keeps whole-frame buffers only for an image.
    params.output_path = dir.Path("render.exr");
    session.reset(new vlt::Session(params));
    if (isa >= 0) {
      static_cast<vlt::CPUDevice *>(session->device)->pinned_isa = vlt::KernelIsa(isa);
    }
    session->scene = new vlt::Scene(vlt::SceneParams(), params.device);
    build(session->scene);
    vlt::BufferParams buffer_params;
    buffer_params.width = buffer_params.full_width = kSide;
    buffer_params.height = buffer_params.full_height = kSide;
    // The buffers hold the film's passes, as the application lays them out.
    buffer_params.passes = session->scene->film->passes;
    session->reset(buffer_params, samples);
    session->start();
    session->wait();
    EXPECT_EQ(session->progress.get_error_message(), "");
    EXPECT_TRUE(session->buffers->copy_from_device());
  }

  // The whole buffer, every pass of every pixel.
  std::vector<float> Floats() const {
    vlt::RenderBuffers *b = session->buffers;
    const float *p = b->buffer.host();
    return std::vector<float>(p, p + size_t(kSide * kSide) * b->params.get_passes_size());
  }
  // Channel c of the combined pass of pixel (x, y), per sample.
  float Mean(int x, int y, int c) const {
    vlt::RenderBuffers *b = session->buffers;
    const float *p = b->buffer.host() + size_t(x + y * kSide) * b->params.get_passes_size();
    return p[c] / float(params.samples);
  }

  TempDir dir;
  vlt::SessionParams params;
  std::unique_ptr<vlt::Session> session;
};

// Mean and its standard error over the pixels of a block.
struct Estimate {
  double mean, sigma;
};

inline Estimate OverPixels(const SessionRender &r, int x0, int y0, int x1, int y1, int c) {
  std::vector<double> v;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      v.push_back(r.Mean(x, y, c));
    }
  }
  double sum = 0, sq = 0;
  for (double x : v) {
    sum += x;
  }
  const double mean = sum / v.size();
  for (double x : v) {
    sq += (x - mean) * (x - mean);
  }
  return {mean, v.size() > 1 ? std::sqrt(sq / (v.size() - 1) / v.size()) : 0.0};
}

inline Estimate OverPixels(const SessionRender &r, int c) {
  return OverPixels(r, 0, 0, SessionRender::kSide, SessionRender::kSide, c);
}

// Within three standard errors; the relative floor covers estimates with
// no spread.
inline void ExpectWithin3Sigma(const Estimate &e, double expected, const std::string &what,
                               double relative_floor = 1e-5) {
  EXPECT_LE(std::fabs(e.mean - expected), 3.0 * e.sigma + relative_floor * expected)
      << what << ": mean " << e.mean << " sigma " << e.sigma << " expected " << expected;
}

}  // namespace lumo_test

#endif

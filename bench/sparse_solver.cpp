// Time per conjugate-gradient solve of a seam-stitching system of 100k
// unknowns, with the stitcher's tolerance (1e-4 per unknown) and iteration
// limit (200), and its two inner kernels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumo/sparse_matrix.h"

namespace {

constexpr int kUnknowns = 100000;

struct SeamSystem {
  lumo::SparseMatrix a{kUnknowns, kUnknowns};
  std::vector<float> b = std::vector<float>(kUnknowns);
  std::vector<float> start = std::vector<float>(kUnknowns);
};

// Deterministic values in [0, 1).
float Hash(uint32_t i) {
  i ^= i >> 16;
  i *= 0x7feb352dU;
  i ^= i >> 15;
  i *= 0x846ca68bU;
  i ^= i >> 16;
  return static_cast<float>(i >> 8) / 16777216.0f;
}

// Two sides of a long seam, each two texel rows wide: every sample asks the
// bilinear value of one side's 2x2 footprint to equal the other's, as the
// stitcher's normal equations do; each unknown also gets a data term that
// holds it to the baked texel (weight 1 inside charts, 0.1 outside).
const SeamSystem &System() {
  static const SeamSystem *system = [] {
    auto *s = new SeamSystem;
    const int columns = kUnknowns / 4;  // per side and row
    auto var = [columns](int side, int row, int column) {
      return (side * 2 + row) * columns + column;
    };
    for (int sample = 0; sample < 2 * (columns - 1); ++sample) {
      const int column = sample / 2;
      int vars[2][4];
      float weights[2][4];
      for (int side = 0; side < 2; ++side) {
        const float fx = Hash(sample * 2 + side);
        const float fy = Hash(sample * 2 + side + 7777777);
        vars[side][0] = var(side, 0, column);
        vars[side][1] = var(side, 0, column + 1);
        vars[side][2] = var(side, 1, column);
        vars[side][3] = var(side, 1, column + 1);
        weights[side][0] = (1 - fx) * (1 - fy);
        weights[side][1] = fx * (1 - fy);
        weights[side][2] = (1 - fx) * fy;
        weights[side][3] = fx * fy;
      }
      for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) {
          s->a[vars[0][k]][vars[0][j]] += weights[0][j] * weights[0][k];
          s->a[vars[0][k]][vars[1][j]] -= weights[1][j] * weights[0][k];
          s->a[vars[1][k]][vars[0][j]] -= weights[0][j] * weights[1][k];
          s->a[vars[1][k]][vars[1][j]] += weights[1][j] * weights[1][k];
        }
      }
    }
    for (int i = 0; i < kUnknowns; ++i) {
      const float w = (i / columns) % 2 == 0 ? 1.0f : 0.1f;
      const float y = 0.2f + 0.6f * Hash(i + 123456789);  // baked luminance
      s->a[i][i] += w;
      s->b[i] = w * y;
      s->start[i] = y;
    }
    return s;
  }();
  return *system;
}

void BM_SeamSolve(benchmark::State &state) {
  const SeamSystem &s = System();
  std::vector<float> x;
  for (auto _ : state) {
    x = s.start;
    lumo::SolveConjugateGradient(s.a, s.b, kUnknowns * 0.0001f, 200, &x);
    benchmark::DoNotOptimize(x.data());
  }
  std::vector<float> ax(kUnknowns), r(kUnknowns);
  s.a.Mul(x, &ax);
  lumo::Sub(s.b, ax, &r);
  state.counters["squared_residual"] = lumo::Dot(r, r);
  state.counters["unknowns"] = kUnknowns;
}
BENCHMARK(BM_SeamSolve)->Unit(benchmark::kMillisecond);

// The worst case: a tolerance never met runs all 200 iterations.
void BM_SeamSolveAllIterations(benchmark::State &state) {
  const SeamSystem &s = System();
  std::vector<float> x;
  for (auto _ : state) {
    x = s.start;
    lumo::SolveConjugateGradient(s.a, s.b, -1.0f, 200, &x);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_SeamSolveAllIterations)->Unit(benchmark::kMillisecond);

void BM_MatrixMul(benchmark::State &state) {
  const SeamSystem &s = System();
  std::vector<float> out(kUnknowns);
  for (auto _ : state) {
    s.a.Mul(s.start, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MatrixMul)->Unit(benchmark::kMicrosecond);

void BM_Dot(benchmark::State &state) {
  const SeamSystem &s = System();
  for (auto _ : state) benchmark::DoNotOptimize(lumo::Dot(s.start, s.b));
}
BENCHMARK(BM_Dot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

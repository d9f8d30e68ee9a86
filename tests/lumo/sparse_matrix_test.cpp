/*
 * Exercises a sparse matrix, its vector helpers and a conjugate gradient solver that starts from
 * the caller's x and leaves its result there. Small diagonal systems, whose steps can be worked
 * out by hand, pin down the solver's exits and its exact log output. A chain of 64 unknowns then
 * checks accuracy by recomputing the residual from the returned x.
 */
#include "lumo/sparse_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo {
namespace {

SparseMatrix Diagonal(const std::vector<float> &d) {
  SparseMatrix a(static_cast<int>(d.size()), static_cast<int>(d.size()));
  for (size_t i = 0; i < d.size(); ++i) {
    // A zero is left out altogether, because even assigning 0 through a[i][i] would store an
    // entry.
    if (d[i] != 0.0f) a[static_cast<int>(i)][static_cast<int>(i)] = d[i];
  }
  return a;
}

TEST(SparseMatrixTest, MulAndVectorHelpers) {
  SparseMatrix a(2, 3);
  a[0][0] = 1.0f;
  a[0][2] = 2.0f;
  a[1][1] += 3.0f;  // looking a column up creates it with 0
  a[1][1] -= 0.5f;
  EXPECT_EQ(a.row(1).at(1), 2.5f);
  EXPECT_EQ(a.row(0).count(1), 0u);
  // Prefilled with 99 to show that Mul overwrites: row 0 gives 1*1 + 2*3 = 7 and row 1 gives 2.5*2
  // = 5.
  std::vector<float> out(2, 99.0f);
  a.Mul({1.0f, 2.0f, 3.0f}, &out);
  EXPECT_EQ(out, (std::vector<float>{7.0f, 5.0f}));

  EXPECT_EQ(Dot({}, {}), 0.0f);
  EXPECT_EQ(Dot({1.0f, 2.0f}, {3.0f, -4.0f}), -5.0f);
  std::vector<float> x = {1.0f, 2.0f};
  std::vector<float> y = {10.0f, 20.0f};
  MulAdd(x, 2.0f, y, &y);  // in place on y
  EXPECT_EQ(y, (std::vector<float>{12.0f, 24.0f}));
  MulAdd(x, -1.0f, y, &x);  // in place on x
  EXPECT_EQ(x, (std::vector<float>{11.0f, 22.0f}));
  Sub(y, x, &y);
  EXPECT_EQ(y, (std::vector<float>{1.0f, 2.0f}));
}

TEST(SparseMatrixDeathTest, SizeMismatchesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SparseMatrix a(2, 3);
  std::vector<float> out(2);
  std::vector<float> two(2), three(3);
  EXPECT_DEATH(a.Mul(two, &out), "x.size\\(\\) == columns_count_");
  // x has the 3 entries that Mul wants, so only the output size, 3 against 2 rows, is wrong.
  EXPECT_DEATH(a.Mul(three, &three), "out->size\\(\\) == rows_count_");
  EXPECT_DEATH(Dot(two, three), "x.size\\(\\) == y.size\\(\\)");
  EXPECT_DEATH(Sub(two, two, &three), "out->size\\(\\) == x.size\\(\\)");
  EXPECT_DEATH(MulAdd(two, 1.0f, three, &two), "out->size\\(\\) == y.size\\(\\)");
}

struct SolveCase {
  const char *name;
  std::vector<float> diagonal;  // the matrix
  std::vector<float> b;
  std::vector<float> start;
  // Held against the squared residual: in "within tolerance" the residual is (0, -0.1), and 0.01
  // is below 0.02, so x stays as it started.
  float tolerance;
  int max_iterations;
  std::vector<float> expect;
  std::string log;  // expected standard error, exactly
};

TEST(SparseMatrixTest, ConjugateGradientEdgeCases) {
  // In the indefinite cases the first step has p = r = (1, 1), p^T*A*p = 2 - 1 = 1 and length 2,
  // giving x = (2, 2) and residual (-3, 3). The second has p = (6, 12) and length 18 / -72 =
  // -0.25, which lands on (0.5, -1).
  const SolveCase cases[] = {
      {"already solved", {2.0f, 4.0f}, {2.0f, 8.0f}, {1.0f, 2.0f}, 0.0f, 200, {1.0f, 2.0f}, ""},
      {"within tolerance", {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.1f}, 0.02f, 200, {1.0f, 1.1f}, ""},
      {"identity in one step", {1.0f, 1.0f, 1.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, 0.0f,
       200, {1.0f, 2.0f, 3.0f}, ""},
      {"zero matrix", {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, 0.0f, 200, {0.0f, 0.0f},
       "[Debug] Conjugate gradient had p^T*A*p = 0\n"},
      {"no iterations", {1.0f, 1.0f, 1.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, 0.0f, 0,
       {0.0f, 0.0f, 0.0f},
       "[Debug] Conjugate gradient did not find good solution. Best residue norm: 14.000000\n"},
      // Indefinite: the first iterate is worse than the start (squared
      // residual 18 > 2), so x keeps its start value...
      {"worse iterate not taken", {2.0f, -1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, 0.0f, 1,
       {0.0f, 0.0f},
       "[Debug] Conjugate gradient did not find good solution. Best residue norm: 2.000000\n"},
      // ...and the second one solves the system.
      {"better iterate taken", {2.0f, -1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, 0.0f, 2,
       {0.5f, -1.0f}, ""},
  };
  for (const SolveCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = c.start;
    testing::internal::CaptureStderr();
    SolveConjugateGradient(Diagonal(c.diagonal), c.b, c.tolerance, c.max_iterations, &x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(x, c.expect);
  }
}

// A seam-like system: a chain of springs anchored at both ends (symmetric,
// positive definite, tridiagonal), with the stitcher's tolerance.
TEST(SparseMatrixTest, ConjugateGradientSolvesChain) {
  const int n = 64;
  SparseMatrix a(n, n);
  std::vector<float> expect(n), b(n);
  for (int i = 0; i < n; ++i) {
    // The neighbours in a row add up to at most 2 in magnitude, so 2.5 here keeps the eigenvalues
    // at 0.5 or more.
    a[i][i] = 2.5f;
    if (i > 0) a[i][i - 1] = -1.0f;
    if (i + 1 < n) a[i][i + 1] = -1.0f;
    expect[i] = 0.1f * static_cast<float>(i % 7) - 0.2f;
  }
  a.Mul(expect, &b);
  std::vector<float> x(n, 0.0f);
  testing::internal::CaptureStderr();
  // The tolerance is 0.0064 squared, so |residual| is at most 0.08, and 0.08 / 0.5 gives the 0.16
  // allowed per unknown below.
  SolveConjugateGradient(a, b, n * 0.0001f, 200, &x);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<float> ax(n), r(n);
  a.Mul(x, &ax);
  Sub(b, ax, &r);
  EXPECT_LE(Dot(r, r), n * 0.0001f);
  // |error| <= |residual| / smallest eigenvalue (0.5 here).
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], expect[i], 0.16f) << i;
}

}  // namespace
}  // namespace lumo

/*
 * Multiplies sparse matrices with dense vectors and solves A * x = b by conjugate gradients. A
 * SparseMatrix is convenient to fill; the solver packs it into CompressedRows once and then works
 * on the flat arrays alone. The vector helpers write into vectors the caller has already sized.
 */
#include "lumo/sparse_matrix.h"

#include <cmath>
#include <utility>

#include "lumo/console.h"

namespace lumo {

// A negative count gives no rows instead of turning into a huge unsigned size.
SparseMatrix::SparseMatrix(int rows_count, int columns_count)
    : rows_(rows_count > 0 ? rows_count : 0),
      rows_count_(rows_count),
      columns_count_(columns_count) {}

// The assertion texts are part of the failure message; the sizes compare
// unsigned with the int32 counts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void SparseMatrix::Mul(const std::vector<float> &x, std::vector<float> *out) const {
  LUMO_ASSERT(x.size() == columns_count_);
  LUMO_ASSERT(out->size() == rows_count_);
  // out is written while x is still being read, so the two must be different vectors.
  for (int32_t i = 0; i < rows_count_; ++i) {
    float sum = 0.0f;
    for (const auto &entry : rows_[i]) sum += x[entry.first] * entry.second;
    (*out)[i] = sum;
  }
}

void Sub(const std::vector<float> &x, const std::vector<float> &y, std::vector<float> *out) {
  LUMO_ASSERT(out->size() == x.size());
  LUMO_ASSERT(x.size() == y.size());
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) (*out)[i] = x[i] - y[i];
}

float Dot(const std::vector<float> &x, const std::vector<float> &y) {
  LUMO_ASSERT(x.size() == y.size());
  const float *a = x.data();
  const float *b = y.data();
  const size_t n = x.size();
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void MulAdd(const std::vector<float> &x, float a, const std::vector<float> &y,
            std::vector<float> *out) {
  LUMO_ASSERT(out->size() == x.size());
  LUMO_ASSERT(out->size() == y.size());
  const size_t n = x.size();
  // Element i depends on index i alone, which is why out may be one of the inputs.
  for (size_t i = 0; i < n; ++i) (*out)[i] = a * x[i] + y[i];
}

CompressedRows::CompressedRows(const SparseMatrix &a) {
  offsets_.reserve(static_cast<size_t>(a.rows_count()) + 1);
  offsets_.push_back(0);
  for (int i = 0; i < a.rows_count(); ++i) {
    for (const auto &entry : a.row(i)) {
      columns_.push_back(entry.first);
      values_.push_back(entry.second);
    }
    // Pushed for empty rows too, which then have equal start and end offsets.
    offsets_.push_back(columns_.size());
  }
}

CompressedRows::CompressedRows(std::vector<size_t> offsets, std::vector<int32_t> columns,
                               std::vector<float> values)
    : offsets_(std::move(offsets)), columns_(std::move(columns)), values_(std::move(values)) {
  LUMO_ASSERT(!offsets_.empty());
  LUMO_ASSERT(offsets_.back() == columns_.size());
  LUMO_ASSERT(columns_.size() == values_.size());
}

void CompressedRows::Mul(const std::vector<float> &x, std::vector<float> *out) const {
  const size_t rows = offsets_.size() - 1;
  for (size_t i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (size_t k = offsets_[i]; k < offsets_[i + 1]; ++k) sum += x[columns_[k]] * values_[k];
    (*out)[i] = sum;
  }
}

void SolveConjugateGradient(const SparseMatrix &a, const std::vector<float> &b, float tolerance,
                            int max_iterations, std::vector<float> *x) {
  LUMO_ASSERT(x->size() == a.columns_count());
  LUMO_ASSERT(a.rows_count() == a.columns_count());
  // The packed copy is a temporary that lives until the solve returns.
  SolveConjugateGradient(CompressedRows(a), b, tolerance, max_iterations, x);
}

void SolveConjugateGradient(const CompressedRows &packed, const std::vector<float> &b,
                            float tolerance, int max_iterations, std::vector<float> *x) {
  const size_t n = x->size();
  LUMO_ASSERT(x->size() == packed.rows_count());
  LUMO_ASSERT(b.size() == n);
  // c is the running iterate; x is replaced only when c beats the best residual.
  std::vector<float> c = *x;
  std::vector<float> r(n);
  std::vector<float> q(n);
  packed.Mul(c, &q);
  Sub(b, q, &r);
  std::vector<float> p = r;
  float rr = Dot(r, r);
  if (rr <= tolerance) return;

  float best = rr;
  for (int i = 0; i < max_iterations; ++i) {
    packed.Mul(p, &q);
    const float pq = Dot(p, q);
    // Happens when p is zero or the matrix is singular along p; the step length below would divide
    // by this value.
    if (pq == 0.0f || std::isnan(pq)) {
      LogDebug("Conjugate gradient had p^T*A*p = 0");
      return;
    }
    const float alpha = rr / pq;
    MulAdd(p, alpha, c, &c);
    // Updates the residual from q, already at hand, instead of computing b - A * c with a second
    // matrix product.
    MulAdd(q, -alpha, r, &r);
    const float rr_next = Dot(r, r);
    // The residual norm may rise between iterations, so the best one is tracked. A NaN fails this
    // comparison and never reaches x.
    if (rr_next < best) {
      *x = c;
      if (rr_next <= tolerance) return;
      best = rr_next;
    }
    // Needs the previous rr, so rr is replaced only afterwards. The ratio keeps the new direction
    // conjugate to the last one.
    MulAdd(p, rr_next / rr, r, &p);
    rr = rr_next;
  }
  LogDebug("Conjugate gradient did not find good solution. Best residue norm: %f",
           static_cast<double>(best));
}

#pragma GCC diagnostic pop

}  // namespace lumo

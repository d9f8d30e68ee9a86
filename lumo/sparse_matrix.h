#ifndef LUMO_SPARSE_MATRIX_H
#define LUMO_SPARSE_MATRIX_H

// Row-wise sparse float matrix, dense float vector helpers and a
// conjugate-gradient solver for symmetric positive (semi-)definite systems.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lumo {

class SparseMatrix {
 public:
  // Column index -> value; a missing column is zero. Callers edit rows
  // directly: row(i)[j] creates the entry with value 0 when absent.
  typedef std::unordered_map<int32_t, float> Row;

  SparseMatrix(int rows_count, int columns_count);

  int rows_count() const { return rows_count_; }
  int columns_count() const { return columns_count_; }
  Row &row(int i) { return rows_[i]; }
  const Row &row(int i) const { return rows_[i]; }
  Row &operator[](int i) { return rows_[i]; }
  const Row &operator[](int i) const { return rows_[i]; }

  // out = A * x.
  void Mul(const std::vector<float> &x, std::vector<float> *out) const;

 private:
  std::vector<Row> rows_;
  int32_t rows_count_;
  int32_t columns_count_;
};

// out[i] = x[i] - y[i].
void Sub(const std::vector<float> &x, const std::vector<float> &y, std::vector<float> *out);
float Dot(const std::vector<float> &x, const std::vector<float> &y);
// out[i] = a * x[i] + y[i]; out may be x or y.
void MulAdd(const std::vector<float> &x, float a, const std::vector<float> &y,
            std::vector<float> *out);

// A square matrix in compressed rows: what the solver iterates on, since
// walking hash-map nodes scattered over the heap dominates an iteration.
// Built from a SparseMatrix, entries keep the rows' iteration order, so
// products are bit for bit those of SparseMatrix::Mul.
class CompressedRows {
 public:
  explicit CompressedRows(const SparseMatrix &a);
  // offsets has rows + 1 entries; row i spans [offsets[i], offsets[i + 1]).
  CompressedRows(std::vector<size_t> offsets, std::vector<int32_t> columns,
                 std::vector<float> values);
  int rows_count() const { return static_cast<int>(offsets_.size()) - 1; }
  void Mul(const std::vector<float> &x, std::vector<float> *out) const;

 private:
  std::vector<size_t> offsets_;
  std::vector<int32_t> columns_;
  std::vector<float> values_;
};

// Solves A * x = b starting from x. The tolerance bounds the squared
// residual norm. x receives only iterates that improved on the best residual
// so far, so it keeps its start value when none does.
void SolveConjugateGradient(const SparseMatrix &a, const std::vector<float> &b, float tolerance,
                            int max_iterations, std::vector<float> *x);
void SolveConjugateGradient(const CompressedRows &a, const std::vector<float> &b, float tolerance,
                            int max_iterations, std::vector<float> *x);

}  // namespace lumo

#endif  // LUMO_SPARSE_MATRIX_H

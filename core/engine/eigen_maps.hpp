// Eigen views over the engine's plain row-major float buffers.
#pragma once

#include <algorithm>
#include <cstddef>

#include <Eigen/Core>

namespace cnnrnn::engine {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowArray = Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

using MatrixMap = Eigen::Map<RowMatrix>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using StridedMatrixMap = Eigen::Map<RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using StridedArrayMap = Eigen::Map<RowArray, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstStridedArrayMap = Eigen::Map<const RowArray, Eigen::Unaligned, Eigen::OuterStride<>>;
using ArrayMap = Eigen::Map<RowArray>;
using ConstArrayMap = Eigen::Map<const RowArray>;
using RowVectorMap = Eigen::Map<Eigen::RowVectorXf>;
using ConstRowVectorMap = Eigen::Map<const Eigen::RowVectorXf>;

// Columns [first, first + count) of a (rows, stride) row-major block, e.g.
// one gate of a (B, G*H) gate block.
inline StridedArrayMap columns(float* base, int rows, int stride, int first, int count) {
    return StridedArrayMap(base + first, rows, count, Eigen::OuterStride<>(stride));
}
inline ConstStridedArrayMap columns(const float* base, int rows, int stride, int first, int count) {
    return ConstStridedArrayMap(base + first, rows, count, Eigen::OuterStride<>(stride));
}

// Copies row (cols) into each of `rows` rows of a row-major block; Eigen's
// replicate() pays an integer division per element here.
inline void broadcast_rows(float* dst, int rows, int stride, const float* row, int cols) {
    for (int r = 0; r < rows; ++r) std::copy(row, row + cols, dst + static_cast<std::ptrdiff_t>(r) * stride);
}

// Eigen's rational logistic: within 1.5e-7 of the exact sigmoid, below the
// summation-order differences against torch's exp-based one, and without
// the exp and the division that made the gates the cost of an LSTM step.
template <typename Derived>
auto sigmoid(const Eigen::ArrayBase<Derived>& x) {
    return x.logistic();
}

}  // namespace cnnrnn::engine

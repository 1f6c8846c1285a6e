// Packing of the B operand of the kernel set's gemm: column panels of
// panel_width columns, each stored k-major (row k of a panel is contiguous),
// the last panel narrowed to the remaining columns rounded up to the vector
// width and zero padded. Plain copies, shared by every set.
#pragma once

#include <cstddef>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine::kernels {

// Floats a packed (K, N) operand takes (an upper bound for any set).
std::size_t packed_size(int K, int N);

// Packs B (K, N) whose element (k, n) is src[k * k_stride + n * n_stride]:
// n_stride 1 for a row-major B, k_stride 1 for the transpose of a row-major
// (N, K) matrix such as a weight. A row-major B whose rows are whole
// vectors is used in place (the gemm reads it with its row stride);
// anything else is copied into buffer as panels.
PackedB pack_b(float* buffer, const float* src, std::ptrdiff_t k_stride, std::ptrdiff_t n_stride, int K, int N,
               const KernelSet& set);

// A row-major weight W (rows, cols) as the gemm's B = W^T (cols, rows).
PackedB pack_transposed(float* buffer, const float* w, int rows, int cols, const KernelSet& set);

}  // namespace moravex::engine::kernels

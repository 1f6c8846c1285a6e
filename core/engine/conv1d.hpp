// Conv1d with one input channel and zero padding K / 2 (K odd keeps L),
// channel major: out (C, B*L) row c holds channel c of every window. With
// the input unrolled into K shifted copies, the forward is the kernel set's
// loop over the taps and the weight gradient one product on its gemm.
#pragma once

#include <cstddef>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine {

// Floats of the packing scratch the weight gradient needs.
std::size_t conv1d_pack_size(int B, int L, int K);

// out (C, B*L); cols (K, B*L) the shifted, zero-padded copies of x, kept
// for the backward pass; x (B, L), weight (C, K), bias (C).
// sums (C), unless nullptr: each channel's row of out as the batch norm's
// row_sums sums it, taken as the row is written; true where they were.
bool conv1d_forward(float* out, float* cols, const float* x, const float* weight, const float* bias,
                    int B, int C, int L, int K, const kernels::KernelSet& k, double* sums = nullptr);

// One window, position major, for the prepared batch-of-one forward: out
// (L, C) from the window between K / 2 zeros on each side, padded
// (L + K - 1), the weight transposed, weight_t (K, C), and bias (C). Each
// position is bias + the taps' sum, the taps in order, every product
// rounded before it is added (the gemm of the vector sets fuses them, so
// the two forms agree to a rounding there; in the reference set, exactly).
void conv1d_window_forward(float* out, const float* padded, const float* weight_t, const float* bias, int C, int L,
                           int K);

// Adds into d_weight (C, K) and d_bias (C); the input is data, so no d_x.
void conv1d_backward(float* d_weight, float* d_bias, float* pack, const float* d_out, const float* cols, int B,
                     int C, int L, int K, const kernels::KernelSet& k);

}  // namespace moravex::engine

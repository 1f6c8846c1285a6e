// Conv1d with one input channel and zero padding K / 2 (K odd keeps L),
// channel major: out (C, B*L) row c holds channel c of every window. With
// the input unrolled into K shifted copies, both passes are one product.
#pragma once

namespace cnnrnn::engine {

// out (C, B*L); cols (K, B*L) the shifted, zero-padded copies of x, kept
// for the backward pass; x (B, L), weight (C, K), bias (C).
void conv1d_forward(float* out, float* cols, const float* x, const float* weight, const float* bias, int B, int C,
                    int L, int K);

// Adds into d_weight (C, K) and d_bias (C); the input is data, so no d_x.
void conv1d_backward(float* d_weight, float* d_bias, const float* d_out, const float* cols, int B, int C, int L,
                     int K);

}  // namespace cnnrnn::engine

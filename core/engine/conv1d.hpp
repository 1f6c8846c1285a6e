// Conv1d with one input channel and zero padding K / 2 (K odd keeps L).
#pragma once

namespace cnnrnn::engine {

// out (B, C, L), padded (B, L + K - 1) the zero-padded copy of x kept for
// the backward pass; x (B, L), weight (C, K), bias (C).
void conv1d_forward(float* out, float* padded, const float* x, const float* weight, const float* bias, int B, int C,
                    int L, int K);

// Adds into d_weight (C, K) and d_bias (C); the input is data, so no d_x.
void conv1d_backward(float* d_weight, float* d_bias, const float* d_out, const float* padded, int B, int C, int L,
                     int K);

}  // namespace cnnrnn::engine

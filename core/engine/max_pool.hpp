// MaxPool1d with kernel = stride = P over (B, C, L) -> (B, C, T), T = L / P;
// the remainder of L is dropped.
#pragma once

#include <cstdint>

namespace cnnrnn::engine {

// argmax (B, C, T) records the position in L of each maximum; the first
// maximum wins, a NaN counts as the maximum.
void max_pool_forward(float* out, int32_t* argmax, const float* in, int B, int C, int L, int P);

// Adds each output gradient into d_in (B, C, L) at its argmax.
void max_pool_backward(float* d_in, const float* d_out, const int32_t* argmax, int B, int C, int L, int T);

}  // namespace cnnrnn::engine

// MaxPool1d with kernel = stride = P over rows of L -> rows of T = L / P;
// the remainder of each row is dropped.
#pragma once

#include <cstdint>

namespace moravex::engine {

// in (rows, L) -> out (rows, T); argmax (rows, T) records the index in in
// of each maximum. The first maximum wins, a NaN counts as the maximum.
void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P);

// One window, position major, for the prepared batch-of-one forward:
// in (L, C) -> out (T, C), the maximum of each channel over P consecutive
// positions, by the same rule; no argmax, as nothing goes backward.
void max_pool_window_forward(float* out, const float* in, int C, int L, int P);

// The backward of ReLU then this pool: adds each output gradient into d_in
// (rows, L) at its argmax when the maximum, a ReLU output, is positive.
void max_pool_relu_backward(float* d_in, const float* d_out, const float* out, const int32_t* argmax, int rows,
                            int T);

}  // namespace moravex::engine

// MaxPool1d with kernel = stride = P over rows of L -> rows of T = L / P;
// the remainder of each row is dropped. Its backward, fused with the
// ReLU's, is the kernel set's pool_relu_backward.
#pragma once

#include <cstdint>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine {

// in (rows, L) -> out (rows, T); argmax (rows, T) records the index in in
// of each maximum. The first maximum wins, a NaN counts as the maximum.
// The windows are the kernel set's max_pool_run.
void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P,
                      const kernels::KernelSet& k);

// One window, position major, for the prepared batch-of-one forward:
// in (L, C) -> out (T, C), the maximum of each channel over P consecutive
// positions, by the same rule; no argmax, as nothing goes backward.
void max_pool_window_forward(float* out, const float* in, int C, int L, int P);

}  // namespace moravex::engine

// BatchNorm1d, channel major: rows (C, N) with N = B*L values per channel.
#pragma once

#include "engine/kernels/kernel_set.hpp"

namespace cnnrnn::engine {

inline constexpr double kBatchNormEps = 1e-5;
inline constexpr double kBatchNormMomentum = 0.1;

// Training mode: normalises with the batch statistics, saves them as
// mean (C) and invstd (C) and blends them into running_mean (C) and
// running_var (C, unbiased). out and in are (C, N).
void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int C, int N,
                              const kernels::KernelSet& k);

// Evaluation mode: normalises with the running statistics.
void batch_norm_eval_forward(float* out, const float* in, const float* running_mean, const float* running_var,
                             const float* weight, const float* bias, int C, int N, const kernels::KernelSet& k);

// Training-mode backward; adds into d_in (C, N), d_weight (C), d_bias (C).
void batch_norm_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                         const float* mean, const float* invstd, const float* weight, int C, int N,
                         const kernels::KernelSet& k);

}  // namespace cnnrnn::engine

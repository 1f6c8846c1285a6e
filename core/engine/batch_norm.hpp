// BatchNorm1d, channel major: rows (C, N) with N = B*L values per channel
// (and, in evaluation mode, the one window of the prepared forward).
#pragma once

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine {

inline constexpr double kBatchNormEps = 1e-5;
inline constexpr double kBatchNormMomentum = 0.1;

// Training mode: normalises with the batch statistics, saves them as
// mean (C) and invstd (C) and blends them into running_mean (C) and
// running_var (C, unbiased). out = relu(batch norm of in), the ReLU that
// follows it in the network applied on the way; out and in are (C, N).
// sums (C): in's rows as row_sums sums them, when the layer that wrote in
// took them (the conv's forward); nullptr: summed here.
void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int C, int N,
                              const kernels::KernelSet& k, const double* sums = nullptr);

// Evaluation mode normalises with the running statistics as
// out = in * alpha + beta per channel: alpha (C) and beta (C) of these
// weights, computed once for any number of passes.
void batch_norm_eval_affine(float* alpha, float* beta, const float* running_mean, const float* running_var,
                            const float* weight, const float* bias, int C);

// Evaluation mode, channel major, the ReLU after it applied on the way:
// out = relu(in * alpha + beta), out and in (C, N).
void batch_norm_eval_forward(float* out, const float* in, const float* alpha, const float* beta, int C, int N,
                             const kernels::KernelSet& k);

// Evaluation mode on one window, position major: out and in (L, C).
void batch_norm_eval_window_forward(float* out, const float* in, const float* alpha, const float* beta, int C,
                                    int L);

// Training-mode backward; adds into d_in (C, N), d_weight (C), d_bias (C).
void batch_norm_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                         const float* mean, const float* invstd, const float* weight, int C, int N,
                         const kernels::KernelSet& k);

}  // namespace moravex::engine

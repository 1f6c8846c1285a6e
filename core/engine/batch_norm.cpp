#include "engine/batch_norm.hpp"

#include <algorithm>
#include <cmath>

namespace moravex::engine {

namespace {

// Channels whose sums are taken in one kernel call (stack room for them).
constexpr int kChannelBlock = 16;

}  // namespace

void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int C, int N,
                              const kernels::KernelSet& k, const double* given_sums) {
    const float momentum = static_cast<float>(kBatchNormMomentum);
    const std::size_t n = static_cast<std::size_t>(N);
    for (int c0 = 0; c0 < C; c0 += kChannelBlock) {
        // The block's sums side by side, then their means, then the sums of
        // the deviations from them. Sums accumulate in double and the
        // deviations are float, as in torch's CPU kernel.
        const int count = std::min(kChannelBlock, C - c0);
        const float* x = in + c0 * n;
        double block_sums[kChannelBlock], var_sums[kChannelBlock];
        const double* sums = given_sums ? given_sums + c0 : block_sums;
        if (!given_sums) k.row_sums(block_sums, x, n, count);
        for (int i = 0; i < count; ++i) mean[c0 + i] = static_cast<float>(sums[i] / N);
        k.row_squared_deviations(var_sums, x, n, count, mean + c0);
        // The block's statistics one loop per quantity, each over all of its
        // channels (the divisions and square roots on vectors of channels,
        // where one channel's chain of them at a time waited on their
        // latency); every value takes the same operations.
        float* m = mean + c0;
        float* s = invstd + c0;
        float var_sum[kChannelBlock], alpha[kChannelBlock], beta[kChannelBlock];
        for (int i = 0; i < count; ++i) var_sum[i] = static_cast<float>(var_sums[i]);
        for (int i = 0; i < count; ++i) {
            s[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var_sum[i]) / N + kBatchNormEps));
        }
        for (int i = 0; i < count; ++i) {
            running_mean[c0 + i] = momentum * m[i] + (1.0f - momentum) * running_mean[c0 + i];
        }
        for (int i = 0; i < count; ++i) {
            const double unbiased = static_cast<double>(var_sum[i]) / (N - 1);
            running_var[c0 + i] = static_cast<float>(momentum * unbiased + (1.0f - momentum) * running_var[c0 + i]);
        }
        // out = relu(in * alpha + beta), the form torch applies in both modes
        for (int i = 0; i < count; ++i) alpha[i] = s[i] * weight[c0 + i];
        for (int i = 0; i < count; ++i) beta[i] = bias[c0 + i] - m[i] * alpha[i];
        for (int i = 0; i < count; ++i) {
            const int ch = c0 + i;
            k.affine_relu(out + ch * n, in + ch * n, n, alpha[i], beta[i]);
        }
    }
}

void batch_norm_eval_affine(float* alpha, float* beta, const float* running_mean, const float* running_var,
                            const float* weight, const float* bias, int C) {
    for (int c = 0; c < C; ++c) {
        // Computed in float throughout, unlike the double expression in training; widening it
        // would change the last bits.
        const float inv = 1.0f / std::sqrt(running_var[c] + static_cast<float>(kBatchNormEps));
        alpha[c] = inv * weight[c];
        beta[c] = bias[c] - running_mean[c] * alpha[c];
    }
}

void batch_norm_eval_forward(float* out, const float* in, const float* alpha, const float* beta, int C, int N,
                             const kernels::KernelSet& k) {
    const std::size_t n = static_cast<std::size_t>(N);
    for (int c = 0; c < C; ++c) k.affine_relu(out + c * n, in + c * n, n, alpha[c], beta[c]);
}

void batch_norm_eval_window_forward(float* out, const float* in, const float* alpha, const float* beta, int C,
                                    int L) {
    for (int l = 0; l < L; ++l) {
        // Here a row is one position with its C channels side by side, so alpha and beta run along
        // the row instead of being constant over it.
        const float* x = in + l * C;
        float* y = out + l * C;
        // in place as often as not: each value is read before it is written
#pragma GCC ivdep
        for (int c = 0; c < C; ++c) y[c] = x[c] * alpha[c] + beta[c];
    }
}

void batch_norm_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                         const float* mean, const float* invstd, const float* weight, int C, int N,
                         const kernels::KernelSet& k) {
    const std::size_t n = static_cast<std::size_t>(N);
    for (int c0 = 0; c0 < C; c0 += kChannelBlock) {
        const int count = std::min(kChannelBlock, C - c0);
        double sums[kChannelBlock], dots[kChannelBlock];
        k.row_sums_and_centered_dots(sums, dots, in + c0 * n, d_out + c0 * n, n, count, mean + c0);
        for (int i = 0; i < count; ++i) {
            const int c = c0 + i;
            const float m = mean[c];
            const float sum = static_cast<float>(sums[i]);
            const float dot = static_cast<float>(dots[i]);
            const float s = invstd[c];
            const float kk = dot * s * s / static_cast<float>(N);
            k.batch_norm_input_gradient(d_in + c * n, d_out + c * n, in + c * n, n, sum / static_cast<float>(N), m, kk,
                                        s * weight[c]);
            d_weight[c] += dot * s;
            d_bias[c] += sum;
        }
    }
}

}  // namespace moravex::engine

#include "engine/batch_norm.hpp"

#include <cmath>

namespace moravex::engine {

void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int C, int N,
                              const kernels::KernelSet& k) {
    const float momentum = static_cast<float>(kBatchNormMomentum);
    const std::size_t n = static_cast<std::size_t>(N);
    for (int c = 0; c < C; c += 2) {
        // Two channels' sums side by side (the last alone when C is odd).
        // Sums accumulate in double and the deviations are float, as in torch's CPU kernel.
        const float* x = in + c * n;
        const bool pair = c + 1 < C;
        double sums[2], var_sums[2];
        if (pair) {
            k.sum_pair(sums, x, x + n, n);
        } else {
            sums[0] = k.sum(x, n);
        }
        const float means[2] = {static_cast<float>(sums[0] / N), pair ? static_cast<float>(sums[1] / N) : 0.0f};
        if (pair) {
            k.squared_deviations_pair(var_sums, x, x + n, n, means[0], means[1]);
        } else {
            var_sums[0] = k.sum_squared_deviations(x, n, means[0]);
        }
        for (int i = 0; i < (pair ? 2 : 1); ++i) {
            const int ch = c + i;
            const float m = means[i];
            const float var_sum = static_cast<float>(var_sums[i]);
            mean[ch] = m;
            invstd[ch] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var_sum) / N + kBatchNormEps));

            running_mean[ch] = momentum * m + (1.0f - momentum) * running_mean[ch];
            const double unbiased = static_cast<double>(var_sum) / (N - 1);
            running_var[ch] = static_cast<float>(momentum * unbiased + (1.0f - momentum) * running_var[ch]);

            // out = relu(in * alpha + beta), the form torch applies in both modes
            const float alpha = invstd[ch] * weight[ch];
            k.affine_relu(out + ch * n, in + ch * n, n, alpha, bias[ch] - m * alpha);
        }
    }
}

void batch_norm_eval_affine(float* alpha, float* beta, const float* running_mean, const float* running_var,
                            const float* weight, const float* bias, int C) {
    for (int c = 0; c < C; ++c) {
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
    for (int c = 0; c < C; ++c) {
        const float m = mean[c];
        const float* x = in + c * n;
        const float* g = d_out + c * n;
        double sum_d, dot_d;
        k.sum_and_centered_dot(&sum_d, &dot_d, x, g, n, m);
        const float sum = static_cast<float>(sum_d);
        const float dot = static_cast<float>(dot_d);
        const float s = invstd[c];
        const float kk = dot * s * s / static_cast<float>(N);
        k.batch_norm_input_gradient(d_in + c * n, g, x, n, sum / static_cast<float>(N), m, kk, s * weight[c]);
        d_weight[c] += dot * s;
        d_bias[c] += sum;
    }
}

}  // namespace moravex::engine

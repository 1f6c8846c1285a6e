#include "engine/batch_norm.hpp"

#include <cmath>

#include "engine/lane_sum.hpp"

namespace cnnrnn::engine {

namespace {

// out = in * alpha + beta, the form torch applies in both modes.
void apply_affine(float* out, const float* in, float alpha, float beta, int N) {
    for (int i = 0; i < N; ++i) out[i] = in[i] * alpha + beta;
}

}  // namespace

void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int C, int N) {
    const float momentum = static_cast<float>(kBatchNormMomentum);
    for (int c = 0; c < C; ++c) {
        // Sums accumulate in double and the deviations are float, as in torch's CPU kernel.
        const float* x = in + c * N;
        const double sum = lane_sum<double>(N, [x](int i) { return x[i]; });
        const float m = static_cast<float>(sum / N);
        const float var_sum = static_cast<float>(lane_sum<double>(N, [x, m](int i) {
            const float d = x[i] - m;
            return d * d;
        }));
        mean[c] = m;
        invstd[c] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var_sum) / N + kBatchNormEps));

        running_mean[c] = momentum * m + (1.0f - momentum) * running_mean[c];
        const double unbiased = static_cast<double>(var_sum) / (N - 1);
        running_var[c] = static_cast<float>(momentum * unbiased + (1.0f - momentum) * running_var[c]);

        const float alpha = invstd[c] * weight[c];
        apply_affine(out + c * N, x, alpha, bias[c] - m * alpha, N);
    }
}

void batch_norm_eval_forward(float* out, const float* in, const float* running_mean, const float* running_var,
                             const float* weight, const float* bias, int C, int N) {
    for (int c = 0; c < C; ++c) {
        const float inv = 1.0f / std::sqrt(running_var[c] + static_cast<float>(kBatchNormEps));
        const float alpha = inv * weight[c];
        apply_affine(out + c * N, in + c * N, alpha, bias[c] - running_mean[c] * alpha, N);
    }
}

void batch_norm_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                         const float* mean, const float* invstd, const float* weight, int C, int N) {
    const float n = static_cast<float>(N);
    for (int c = 0; c < C; ++c) {
        const float m = mean[c];
        const float* x = in + c * N;
        const float* g = d_out + c * N;
        const float sum = static_cast<float>(lane_sum<double>(N, [g](int i) { return g[i]; }));
        const float dot = static_cast<float>(lane_sum<double>(N, [x, g, m](int i) { return (x[i] - m) * g[i]; }));
        const float s = invstd[c];
        const float k = dot * s * s / n;
        const float grad_mean = sum / n;
        const float scale = s * weight[c];
        float* dx = d_in + c * N;
        for (int i = 0; i < N; ++i) dx[i] += (g[i] - grad_mean - (x[i] - m) * k) * scale;
        d_weight[c] += dot * s;
        d_bias[c] += sum;
    }
}

}  // namespace cnnrnn::engine

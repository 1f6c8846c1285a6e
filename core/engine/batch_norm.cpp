#include "engine/batch_norm.hpp"

#include <cmath>
#include <cstdint>

#include "engine/position_sum.hpp"

namespace cnnrnn::engine {

namespace {

// out = in * alpha + beta per channel, the form torch applies in both modes.
void apply_affine(float* out, const float* in, int c, float alpha, float beta, int B, int C, int L) {
    for (int b = 0; b < B; ++b) {
        const float* x = in + (b * C + c) * L;
        float* y = out + (b * C + c) * L;
        for (int l = 0; l < L; ++l) y[l] = x[l] * alpha + beta;
    }
}

}  // namespace

void batch_norm_train_forward(float* out, float* mean, float* invstd, float* running_mean, float* running_var,
                              const float* in, const float* weight, const float* bias, int B, int C, int L) {
    const int64_t n = static_cast<int64_t>(B) * L;
    const float momentum = static_cast<float>(kBatchNormMomentum);
    for (int c = 0; c < C; ++c) {
        // Sums accumulate in double and the deviations are float, as in torch's CPU kernel.
        const float* x = in + c * L;
        const int rows = C * L;
        const double sum = position_sum<double>(B, L, [=](int b, int l) { return x[b * rows + l]; });
        const float m = static_cast<float>(sum / static_cast<double>(n));
        const double sq = position_sum<double>(B, L, [=](int b, int l) {
            const float d = x[b * rows + l] - m;
            return d * d;
        });
        const float var_sum = static_cast<float>(sq);
        mean[c] = m;
        invstd[c] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var_sum) / n + kBatchNormEps));

        running_mean[c] = momentum * m + (1.0f - momentum) * running_mean[c];
        const double unbiased = static_cast<double>(var_sum) / static_cast<double>(n - 1);
        running_var[c] = static_cast<float>(momentum * unbiased + (1.0f - momentum) * running_var[c]);

        const float alpha = invstd[c] * weight[c];
        apply_affine(out, in, c, alpha, bias[c] - m * alpha, B, C, L);
    }
}

void batch_norm_eval_forward(float* out, const float* in, const float* running_mean, const float* running_var,
                             const float* weight, const float* bias, int B, int C, int L) {
    for (int c = 0; c < C; ++c) {
        const float inv = 1.0f / std::sqrt(running_var[c] + static_cast<float>(kBatchNormEps));
        const float alpha = inv * weight[c];
        apply_affine(out, in, c, alpha, bias[c] - running_mean[c] * alpha, B, C, L);
    }
}

void batch_norm_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                         const float* mean, const float* invstd, const float* weight, int B, int C, int L) {
    const float n = static_cast<float>(static_cast<int64_t>(B) * L);
    for (int c = 0; c < C; ++c) {
        const float m = mean[c];
        const float* x = in + c * L;
        const float* g = d_out + c * L;
        const int rows = C * L;
        const double sum = position_sum<double>(B, L, [=](int b, int l) { return g[b * rows + l]; });
        const double dot = position_sum<double>(
            B, L, [=](int b, int l) { return (x[b * rows + l] - m) * g[b * rows + l]; });
        const float s = invstd[c];
        const float k = static_cast<float>(dot) * s * s / n;
        const float grad_mean = static_cast<float>(sum) / n;
        const float scale = s * weight[c];
        for (int b = 0; b < B; ++b) {
            const float* xb = x + b * rows;
            const float* gb = g + b * rows;
            float* dx = d_in + (b * C + c) * L;
            for (int l = 0; l < L; ++l) dx[l] += (gb[l] - grad_mean - (xb[l] - m) * k) * scale;
        }
        d_weight[c] += static_cast<float>(dot) * s;
        d_bias[c] += static_cast<float>(sum);
    }
}

}  // namespace cnnrnn::engine

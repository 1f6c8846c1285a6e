#include "engine/conv1d.hpp"

#include <algorithm>

#include "engine/position_sum.hpp"

namespace cnnrnn::engine {

void conv1d_forward(float* out, float* padded, const float* x, const float* weight, const float* bias, int B, int C,
                    int L, int K) {
    const int Lp = L + K - 1;
    const int pad = K / 2;
    for (int b = 0; b < B; ++b) {
        float* row = padded + b * Lp;
        std::fill(row, row + pad, 0.0f);
        std::copy(x + b * L, x + (b + 1) * L, row + pad);
        std::fill(row + pad + L, row + Lp, 0.0f);
    }
    // The padded copy turns every output row into K shifted axpys that vectorise over l.
    for (int b = 0; b < B; ++b) {
        const float* xp = padded + b * Lp;
        for (int c = 0; c < C; ++c) {
            float* o = out + (b * C + c) * L;
            const float* w = weight + c * K;
            std::fill(o, o + L, bias[c]);
            for (int k = 0; k < K; ++k) {
                const float wk = w[k];
                for (int l = 0; l < L; ++l) o[l] += wk * xp[l + k];
            }
        }
    }
}

void conv1d_backward(float* d_weight, float* d_bias, const float* d_out, const float* padded, int B, int C, int L,
                     int K) {
    const int Lp = L + K - 1;
    for (int c = 0; c < C; ++c) {
        const float* g = d_out + c * L;
        d_bias[c] += position_sum<float>(B, L, [=](int b, int l) { return g[b * C * L + l]; });
        for (int k = 0; k < K; ++k) {
            d_weight[c * K + k] +=
                position_sum<float>(B, L, [=](int b, int l) { return g[b * C * L + l] * padded[b * Lp + l + k]; });
        }
    }
}

}  // namespace cnnrnn::engine

#include "engine/conv1d.hpp"

#include <algorithm>

#include "engine/eigen_maps.hpp"
#include "engine/lane_sum.hpp"

namespace cnnrnn::engine {

void conv1d_forward(float* out, float* cols, const float* x, const float* weight, const float* bias, int B, int C,
                    int L, int K) {
    const int N = B * L, pad = K / 2;
    for (int k = 0; k < K; ++k) {
        // cols[k][b, l] = x[b, l + k - pad], zero outside the window.
        const int shift = k - pad;
        const int first = std::max(0, -shift), last = std::min(L, L - shift);
        for (int b = 0; b < B; ++b) {
            float* row = cols + k * N + b * L;
            const float* src = x + b * L + shift;
            for (int l = 0; l < first; ++l) row[l] = 0.0f;
            for (int l = first; l < last; ++l) row[l] = src[l];
            for (int l = last; l < L; ++l) row[l] = 0.0f;
        }
    }
    for (int c = 0; c < C; ++c) std::fill(out + c * N, out + (c + 1) * N, bias[c]);
    MatrixMap(out, C, N).noalias() += ConstMatrixMap(weight, C, K) * ConstMatrixMap(cols, K, N);
}

void conv1d_backward(float* d_weight, float* d_bias, const float* d_out, const float* cols, int B, int C, int L,
                     int K) {
    const int N = B * L;
    const ConstMatrixMap g(d_out, C, N);
    MatrixMap(d_weight, C, K).noalias() += g * ConstMatrixMap(cols, K, N).transpose();
    for (int c = 0; c < C; ++c) {
        const float* row = d_out + c * N;
        d_bias[c] += lane_sum<float>(N, [row](int i) { return row[i]; });
    }
}

}  // namespace cnnrnn::engine

#include "engine/conv1d.hpp"

#include <algorithm>
#include <cstdlib>

#include "engine/kernels/gemm_pack.hpp"

namespace moravex::engine {

std::size_t conv1d_pack_size(int B, int L, int K) {
    return kernels::packed_size(B * L, K);
}

bool conv1d_forward(float* out, float* cols, const float* x, const float* weight, const float* bias,
                    int B, int C, int L, int K, const kernels::KernelSet& k, double* sums) {
    const int N = B * L, pad = K / 2;
    for (int s = 0; s < K; ++s) {
        // cols[s][b, l] = x[b, l + s - pad], zero outside the window: the
        // whole row is x shifted by s - pad, one run, then the few
        // positions of each window that fall outside it are cleared.
        const int shift = s - pad;
        float* row = cols + s * N;
        const int from = std::max(0, -shift), to = std::min(N, N - shift);
        std::fill(row, row + from, 0.0f);
        std::copy(x + from + shift, x + to + shift, row + from);
        std::fill(row + to, row + N, 0.0f);
        const int edge = std::min(std::abs(shift), L);
        for (int b = 0; b < B; ++b) {
            float* window = row + b * L;
            if (shift < 0) std::fill(window, window + edge, 0.0f);
            if (shift > 0) std::fill(window + L - edge, window + L, 0.0f);
        }
    }
    // out (C, N) = bias + weight (C, K) cols (K, N) on the set's own loops:
    // a product of K taps on the gemm was its tiles' set-up and stores
    return k.conv_forward(out, cols, weight, bias, C, N, K, sums);
}

void conv1d_window_forward(float* __restrict out, const float* __restrict padded, const float* __restrict weight_t,
                           const float* __restrict bias, int C, int L, int K) {
    // All channels of one position at a time, the loops over c on vectors.
    for (int l = 0; l < L; ++l) {
        float* a = out + l * C;
        for (int c = 0; c < C; ++c) a[c] = 0.0f;
        for (int s = 0; s < K; ++s) {
            // Reads up to index L + K - 2: padded holds L + K - 1 values, with the zeros already
            // in place.
            const float x = padded[l + s];
            const float* w = weight_t + s * C;
            for (int c = 0; c < C; ++c) a[c] += w[c] * x;
        }
        for (int c = 0; c < C; ++c) a[c] = bias[c] + a[c];
    }
}

void conv1d_backward(float* d_weight, float* d_bias, float* pack, const float* d_out, const float* cols, int B,
                     int C, int L, int K, const kernels::KernelSet& k) {
    const int N = B * L;
    // d_weight (C, K) += d_out (C, N) cols^T (N, K): the set's vectors of
    // channels where they cover the shape, the gemm otherwise
    if (!k.conv_weight_gradient(d_weight, d_out, cols, C, N, K)) {
        k.gemm(d_weight, K, d_out, N, 1, kernels::pack_transposed(pack, cols, K, N, k), C, K, N, true);
    }
    // each channel's lane_sum, the channels side by side
    k.row_lane_sums(d_bias, d_out, static_cast<std::size_t>(N), C);
}

}  // namespace moravex::engine

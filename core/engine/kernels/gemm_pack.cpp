#include "engine/kernels/gemm_pack.hpp"

namespace moravex::engine::kernels {

namespace {

constexpr int kWidestPanel = 32;

int panel_columns(int remaining, const KernelSet& set) {
    if (remaining >= set.panel_width) return set.panel_width;
    const int v = set.vector_width;
    return (remaining + v - 1) / v * v;
}

}  // namespace

std::size_t packed_size(int K, int N) {
    const std::size_t padded = static_cast<std::size_t>((N + kWidestPanel - 1) / kWidestPanel * kWidestPanel);
    return static_cast<std::size_t>(K) * padded;
}

PackedB pack_b(float* buffer, const float* src, std::ptrdiff_t k_stride, std::ptrdiff_t n_stride, int K, int N,
               const KernelSet& set) {
    if (n_stride == 1 && N % set.vector_width == 0) return {src, k_stride};
    float* out = buffer;
    for (int n0 = 0; n0 < N; n0 += set.panel_width) {
        const int width = panel_columns(N - n0, set);
        const int valid = N - n0 < width ? N - n0 : width;
        if (n_stride == 1) {
            // Rows of a row-major B: contiguous runs.
            for (int k = 0; k < K; ++k) {
                const float* from = src + k * k_stride + n0;
                float* to = out + k * width;
                for (int j = 0; j < valid; ++j) to[j] = from[j];
                for (int j = valid; j < width; ++j) to[j] = 0.0f;
            }
        } else {
            // Columns of B are rows of the source (a weight read as W^T):
            // eight of them read side by side, each contiguously, written
            // as runs of eight along the panel's rows.
            int j0 = 0;
            for (; j0 + 8 <= valid; j0 += 8) {
                const float* from = src + (n0 + j0) * n_stride;
                for (int k = 0; k < K; ++k) {
                    float* to = out + k * width + j0;
                    for (int j = 0; j < 8; ++j) to[j] = from[j * n_stride + k * k_stride];
                }
            }
            for (int k = 0; k < K; ++k) {
                float* to = out + k * width;
                for (int j = j0; j < valid; ++j) to[j] = src[(n0 + j) * n_stride + k * k_stride];
                for (int j = valid; j < width; ++j) to[j] = 0.0f;
            }
        }
        out += static_cast<std::ptrdiff_t>(K) * width;
    }
    return {buffer, 0};
}

PackedB pack_transposed(float* buffer, const float* w, int rows, int cols, const KernelSet& set) {
    return pack_b(buffer, w, 1, cols, cols, rows, set);
}

}  // namespace moravex::engine::kernels

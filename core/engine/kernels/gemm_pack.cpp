#include "engine/kernels/gemm_pack.hpp"

namespace cnnrnn::engine::kernels {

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

const float* pack_b(float* buffer, const float* src, std::ptrdiff_t k_stride, std::ptrdiff_t n_stride, int K,
                    int N, const KernelSet& set) {
    if (n_stride == 1 && k_stride == N && panel_columns(N, set) == N) return src;
    float* out = buffer;
    for (int n0 = 0; n0 < N; n0 += set.panel_width) {
        const int width = panel_columns(N - n0, set);
        const int valid = N - n0 < width ? N - n0 : width;
        for (int k = 0; k < K; ++k) {
            const float* from = src + k * k_stride + n0 * n_stride;
            for (int j = 0; j < valid; ++j) out[j] = from[j * n_stride];
            for (int j = valid; j < width; ++j) out[j] = 0.0f;
            out += width;
        }
    }
    return buffer;
}

}  // namespace cnnrnn::engine::kernels

#include "engine/kernels/gemm_pack.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moravex::engine::kernels {

namespace {

constexpr int kWidestPanel = 32;

// Columns j0 .. j0 + 3 of B for k in [0, K), B's columns being contiguous
// rows of the source (k_stride 1): 4 x 4 blocks transposed in registers,
// where one float at a time took a load and a store each.
void pack_four_columns(float* out, int width, const float* from, std::ptrdiff_t n_stride, int K) {
    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= K; k += 4) {
        __m128 r0 = _mm_loadu_ps(from + k), r1 = _mm_loadu_ps(from + n_stride + k);
        __m128 r2 = _mm_loadu_ps(from + 2 * n_stride + k), r3 = _mm_loadu_ps(from + 3 * n_stride + k);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(out + k * width, r0);
        _mm_storeu_ps(out + (k + 1) * width, r1);
        _mm_storeu_ps(out + (k + 2) * width, r2);
        _mm_storeu_ps(out + (k + 3) * width, r3);
    }
#endif
    for (; k < K; ++k) {
        for (int j = 0; j < 4; ++j) out[k * width + j] = from[j * n_stride + k];
    }
}

// Width of the next panel: with panels of 16 and vectors of 8, 20 columns left give 16, then the
// last 4 give 8.
int panel_columns(int remaining, const KernelSet& set) {
    if (remaining >= set.panel_width) return set.panel_width;
    const int v = set.vector_width;
    return (remaining + v - 1) / v * v;
}

}  // namespace

// Rounds N up to whole panels of 32, so N = 40 takes 64 * K floats.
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
            if (k_stride == 1) {
                for (; j0 + 4 <= valid; j0 += 4) pack_four_columns(out + j0, width, src + (n0 + j0) * n_stride, n_stride, K);
            }
            for (; j0 + 8 <= valid; j0 += 8) {
                const float* from = src + (n0 + j0) * n_stride;
                for (int k = 0; k < K; ++k) {
                    float* to = out + k * width + j0;
                    for (int j = 0; j < 8; ++j) to[j] = from[j * n_stride + k * k_stride];
                }
            }
            if (j0 < valid || valid < width) {
                // The last few columns, and the panel's zero padding: rows
                // cleared whole on vectors, then the columns written down,
                // each source row read contiguously (the conv's weight
                // gradient packs three columns into panels of a vector).
                if (j0 == 0) {
                    // the whole panel: one run
                    std::fill(out, out + static_cast<std::ptrdiff_t>(K) * width, 0.0f);
                } else {
                    for (int k = 0; k < K; ++k) std::fill(out + k * width + j0, out + (k + 1) * width, 0.0f);
                }
                for (int j = j0; j < valid; ++j) {
                    const float* from = src + (n0 + j) * n_stride;
                    for (int k = 0; k < K; ++k) out[k * width + j] = from[k * k_stride];
                }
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

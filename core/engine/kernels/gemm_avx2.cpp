// The gemm of the AVX2/FMA kernel set (compiled with -mavx2 -mfma).
//
// Micro-kernel: an MR x NR = 6 x 16 tile of C in 12 ymm accumulators (6
// rows x 2 vectors of 8). Per k it loads one row of the packed B panel (2
// ymm) and broadcasts the 6 elements of A's column k from memory, then
// issues 12 FMAs: 15 of the 16 ymm registers in use, and 12 independent
// chains cover the FMA latency (4 cycles) times the two FMA pipes. A is not
// packed: the broadcasts read any stride, so A^T costs nothing, and the
// operands of these products live in L1 anyway. Narrow edges use the same
// kernel with fewer rows or one vector; a partial last vector is stored
// with a mask.
#include <immintrin.h>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine::kernels::avx2 {

namespace {

constexpr int kRows = 6;     // MR
constexpr int kLanes = 8;
constexpr int kVectors = 2;  // NR / 8
constexpr int kPanel = kLanes * kVectors;

__m256i lane_mask(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// C tile (R, 8V) [+]= A (R, K) B panel (K, 8V); only the first `valid`
// columns of the tile are stored.
template <int R, int V>
void tile(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const float* b, std::ptrdiff_t ldb, int K, int valid, Addend add) {
    __m256 acc[R][V];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
    #pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
    for (int k = 0; k < K; ++k) {
        __m256 bv[V];
    #pragma GCC unroll 16
        for (int v = 0; v < V; ++v) bv[v] = _mm256_loadu_ps(b + k * ldb + 8 * v);
        const float* ak = a + k * a_col;
    #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m256 av = _mm256_broadcast_ss(ak + r * a_row);
        #pragma GCC unroll 16
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
        }
    }
    const int full = valid / 8;
    const __m256i mask = lane_mask(valid - 8 * full);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float* row = c + r * ldc;
        const float* add_row = add.data + r * add.ld;
    #pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            if (v < full) {
                const __m256 old = add.data ? _mm256_loadu_ps(add_row + 8 * v) : _mm256_setzero_ps();
                _mm256_storeu_ps(row + 8 * v, _mm256_add_ps(old, acc[r][v]));
            } else if (v == full && valid > 8 * full) {
                const __m256 old = add.data ? _mm256_maskload_ps(add_row + 8 * v, mask) : _mm256_setzero_ps();
                _mm256_maskstore_ps(row + 8 * v, mask, _mm256_add_ps(old, acc[r][v]));
            }
        }
    }
}

template <int V>
void rows_tile(int R, float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
               const float* b, std::ptrdiff_t ldb, int K, int valid, Addend add) {
    switch (R) {
        case 1: return tile<1, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
        case 2: return tile<2, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
        case 3: return tile<3, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
        case 4: return tile<4, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
        case 5: return tile<5, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
        default: return tile<6, V>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add);
    }
}

#include "engine/kernels/gemm_blocks.inc"

// C row (1, 8V) [+]= a (K) B: the product of a batch of one, where the 6 x 16
// tile would leave one row's two accumulators waiting on the FMA latency for
// every k. Here V vectors of B's columns run side by side (V up to 8: 64
// columns), each its own accumulator: eight independent chains cover the
// latency times the two pipes. Vector v of the block sits at b + (v / 2) *
// panel_step + (v % 2) * 8, row k ldb floats further on: panel_step is K * 16
// in a packed operand (one panel after the other) and 16 in a row-major B.
// Each column's sum runs over k in the same order as in tile(), so the
// result is the same to the bit.
template <int V>
void row_tile(float* c, const float* a, std::ptrdiff_t a_col, const float* b, std::ptrdiff_t panel_step,
              std::ptrdiff_t ldb, int K, int valid, Addend add) {
    __m256 acc[V];
    const float* at[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
        acc[v] = _mm256_setzero_ps();
        at[v] = b + (v / 2) * panel_step + (v % 2) * 8;
    }
    for (int k = 0; k < K; ++k) {
        const __m256 ak = _mm256_broadcast_ss(a + k * a_col);
        const std::ptrdiff_t row = k * ldb;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) acc[v] = _mm256_fmadd_ps(ak, _mm256_loadu_ps(at[v] + row), acc[v]);
    }
    const int full = valid / 8;
    const __m256i mask = lane_mask(valid - 8 * full);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
        if (v < full) {
            const __m256 old = add.data ? _mm256_loadu_ps(add.data + 8 * v) : _mm256_setzero_ps();
            _mm256_storeu_ps(c + 8 * v, _mm256_add_ps(old, acc[v]));
        } else if (v == full && valid > 8 * full) {
            const __m256 old = add.data ? _mm256_maskload_ps(add.data + 8 * v, mask) : _mm256_setzero_ps();
            _mm256_maskstore_ps(c + 8 * v, mask, _mm256_add_ps(old, acc[v]));
        }
    }
}

void vectors_row_tile(int vectors, float* c, const float* a, std::ptrdiff_t a_col, const float* b,
                      std::ptrdiff_t panel_step, std::ptrdiff_t ldb, int K, int valid, Addend add) {
    switch (vectors) {
        case 1: return row_tile<1>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 2: return row_tile<2>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 3: return row_tile<3>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 4: return row_tile<4>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 5: return row_tile<5>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 6: return row_tile<6>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        case 7: return row_tile<7>(c, a, a_col, b, panel_step, ldb, K, valid, add);
        default: return row_tile<8>(c, a, a_col, b, panel_step, ldb, K, valid, add);
    }
}

// C (1, N) [+]= a (K) B in blocks of 64 columns. A packed operand's last
// panel may be narrowed to one vector (rows of 8 floats): that vector runs
// on its own.
void gemm_row(float* c, const float* a, std::ptrdiff_t a_col, const PackedB& b, int N, int K, Addend add) {
    const bool packed = b.ld == 0;
    const std::ptrdiff_t panel_step = packed ? static_cast<std::ptrdiff_t>(K) * kPanel : kPanel;
    const std::ptrdiff_t ldb = packed ? kPanel : b.ld;
    auto block_of = [&](int n0) { return packed ? b.data + static_cast<std::ptrdiff_t>(n0) * K : b.data + n0; };
    constexpr int kBlock = 64;
    int n0 = 0;
    for (; n0 + kBlock <= N; n0 += kBlock) {
        row_tile<8>(c + n0, a, a_col, block_of(n0), panel_step, ldb, K, kBlock, add.at(0, n0));
    }
    const int remaining = N - n0;
    if (remaining == 0) return;
    const int last = remaining % kPanel;
    const int wide = packed && last > 0 && last <= 8 ? remaining - last : remaining;
    if (wide > 0) {
        vectors_row_tile((wide + 7) / 8, c + n0, a, a_col, block_of(n0), panel_step, ldb, K, wide, add.at(0, n0));
    }
    if (wide < remaining) {
        row_tile<1>(c + n0 + wide, a, a_col, block_of(n0 + wide), 0, 8, K, last, add.at(0, n0 + wide));
    }
}

}  // namespace

void gemm(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const PackedB& b, int M, int N, int K, bool accumulate) {
    const Addend add{accumulate ? c : nullptr, ldc};
    if (M == 1) return gemm_row(c, a, a_col, b, N, K, add);
    gemm_tiles(c, ldc, a, a_row, a_col, b, M, N, K, add);
}

void gemm_add_row(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                  const PackedB& b, int M, int N, int K, const float* row) {
    const Addend add{row, 0};
    if (M == 1) return gemm_row(c, a, a_col, b, N, K, add);
    gemm_tiles(c, ldc, a, a_row, a_col, b, M, N, K, add);
}

#include "engine/kernels/unfused_products.inc"

// y (N) [+]= W (N, K) x (K): eight rows at a time, each a dot product over
// ymm lanes (the tail of K under a mask); one transposing reduction turns
// the eight accumulators into the eight sums.
void gemv(float* y, const float* w, const float* x, int N, int K, bool accumulate) {
    const int full = K / 8;
    const __m256i tail_mask = lane_mask(K - 8 * full);
    const bool tail = K > 8 * full;
    int n = 0;
    for (; n + 8 <= N; n += 8) {
        __m256 acc[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
        for (int k = 0; k < 8 * full; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(w + (n + r) * K + k), xv, acc[r]);
        }
        if (tail) {
            const __m256 xv = _mm256_maskload_ps(x + 8 * full, tail_mask);
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) {
                acc[r] = _mm256_fmadd_ps(_mm256_maskload_ps(w + (n + r) * K + 8 * full, tail_mask), xv, acc[r]);
            }
        }
        // hadd pairs rows within 128-bit halves; the last step adds the halves.
        const __m256 h01 = _mm256_hadd_ps(acc[0], acc[1]), h23 = _mm256_hadd_ps(acc[2], acc[3]);
        const __m256 h45 = _mm256_hadd_ps(acc[4], acc[5]), h67 = _mm256_hadd_ps(acc[6], acc[7]);
        const __m256 h0123 = _mm256_hadd_ps(h01, h23), h4567 = _mm256_hadd_ps(h45, h67);
        // lanes: (0..3 low halves, 4..7 low halves | 0..3 high, 4..7 high)
        const __m256 lows = _mm256_permute2f128_ps(h0123, h4567, 0x20);
        const __m256 highs = _mm256_permute2f128_ps(h0123, h4567, 0x31);
        __m256 sums = _mm256_add_ps(lows, highs);
        if (accumulate) sums = _mm256_add_ps(sums, _mm256_loadu_ps(y + n));
        _mm256_storeu_ps(y + n, sums);
    }
    for (; n < N; ++n) {
        __m256 acc = _mm256_setzero_ps();
        for (int k = 0; k < 8 * full; k += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + n * K + k), _mm256_loadu_ps(x + k), acc);
        if (tail) {
            acc = _mm256_fmadd_ps(_mm256_maskload_ps(w + n * K + 8 * full, tail_mask),
                                  _mm256_maskload_ps(x + 8 * full, tail_mask), acc);
        }
        __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        s4 = _mm_hadd_ps(s4, s4);
        s4 = _mm_hadd_ps(s4, s4);
        const float sum = _mm_cvtss_f32(s4);
        y[n] = accumulate ? y[n] + sum : sum;
    }
}

namespace {

// N independent FMA chains on ymm, fully unrolled so that every chain
// stays in a register; one round is one FMA of each chain.
template <int N>
double fma_chains(long rounds) {
    __m256 acc[N];
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
        for (int i = 0; i < N; ++i) acc[i] = _mm256_fmadd_ps(acc[i], x, y);
    }
    __m256 sum = acc[0];
#pragma GCC unroll 16
    for (int i = 1; i < N; ++i) sum = _mm256_add_ps(sum, acc[i]);
    // The chains' result decides nothing, but the compiler cannot know.
    return 2.0 * 8 * N * static_cast<double>(rounds) + (sum[0] > 1e30f ? 1.0 : 0.0);
}

}  // namespace

double fma_burst(long rounds, int chains) {
    // up to 14 accumulators beside the two constants in the 16 ymm registers
    switch (chains) {
        case 1: return fma_chains<1>(rounds);
        case 2: return fma_chains<2>(rounds);
        case 4: return fma_chains<4>(rounds);
        case 6: return fma_chains<6>(rounds);
        case 8: return fma_chains<8>(rounds);
        case 10: return fma_chains<10>(rounds);
        case 12: return fma_chains<12>(rounds);
        case 14: return fma_chains<14>(rounds);
        default: return 0.0;
    }
}

}  // namespace moravex::engine::kernels::avx2

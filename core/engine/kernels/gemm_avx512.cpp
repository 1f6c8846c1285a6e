// The gemm of the AVX-512 kernel set (compiled with -mavx512f -mavx512vl
// -mavx512dq -mavx512bw -mfma).
//
// Micro-kernel: an MR x NR = 12 x 32 tile of C in 24 zmm accumulators (12
// rows x 2 vectors of 16). Per k it loads one row of the packed B panel (2
// zmm) and broadcasts the 12 elements of A's column k from memory, then
// issues 24 FMAs: 27 of the 32 zmm registers in use, and 24 independent
// chains cover the FMA latency times the FMA pipes. A is not packed (the
// broadcasts read any stride); its 12 rows are addressed from three bases,
// four rows each, so that the row offsets stay in registers. A narrow last panel (16 columns or fewer)
// runs the one-vector variant; partial vectors are stored under a mask.
#include <immintrin.h>

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine::kernels::avx512 {

namespace {

constexpr int kRows = 12;    // MR
constexpr int kLanes = 16;
constexpr int kVectors = 2;  // NR / 16
constexpr int kPanel = kLanes * kVectors;

// Row r's element of A at the current k: its group of four rows' base, and
// within the group the offset a_row, 2 a_row or row3 = 3 a_row.
__attribute__((always_inline)) inline float a_element(const float* const* base, int r, std::ptrdiff_t a_row,
                                                      std::ptrdiff_t row3) {
    const float* row = base[r / 4];
    const int within = r % 4;
    return within == 0 ? row[0] : within == 1 ? row[a_row] : within == 2 ? row[2 * a_row] : row[row3];
}

// kSums: also sums (the tile's columns, `valid` of them) = 0 + B's rows in
// order, added up as the rows are loaded.
template <int R, int V, bool kSums = false>
void tile(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const float* b, std::ptrdiff_t ldb, int K, int valid, Addend add, float* sums = nullptr) {
    __m512 acc[R][V];
    __m512 column_sums[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) column_sums[v] = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
    #pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
    // A's rows in groups of four from one base each, row r at base + (r % 4)
    // * a_row: three bases and two strides (a_row, 3 a_row) address all 12
    // rows, where 12 row offsets of their own ran out of registers and
    // reloaded spilled offsets at every k.
    const std::ptrdiff_t row3 = 3 * a_row;
    const float* base[3] = {a, R > 4 ? a + 4 * a_row : a, R > 8 ? a + 8 * a_row : a};
    for (int k = 0; k < K; ++k) {
        __m512 bv[V];
    #pragma GCC unroll 16
        for (int v = 0; v < V; ++v) bv[v] = _mm512_loadu_ps(b + k * ldb + 16 * v);
        if constexpr (kSums) {
        #pragma GCC unroll 16
            for (int v = 0; v < V; ++v) column_sums[v] = _mm512_add_ps(column_sums[v], bv[v]);
        }
    #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 av = _mm512_set1_ps(a_element(base, r, a_row, row3));
        #pragma GCC unroll 16
            for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
        }
    #pragma GCC unroll 3
        for (int g = 0; g < 3; ++g) base[g] += a_col;
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        const int lanes = valid - 16 * v;
        if (lanes <= 0) break;
        const __mmask16 mask = lanes >= 16 ? static_cast<__mmask16>(0xFFFF)
                                           : static_cast<__mmask16>((1u << lanes) - 1u);
        if constexpr (kSums) _mm512_mask_storeu_ps(sums + 16 * v, mask, column_sums[v]);
    #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            float* at = c + r * ldc + 16 * v;
            const __m512 old =
                add.data ? _mm512_maskz_loadu_ps(mask, add.data + r * add.ld + 16 * v) : _mm512_setzero_ps();
            _mm512_mask_storeu_ps(at, mask, _mm512_add_ps(old, acc[r][v]));
        }
    }
}

template <int V, bool kSums = false>
void rows_tile(int R, float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
               const float* b, std::ptrdiff_t ldb, int K, int valid, Addend add, float* sums = nullptr) {
    switch (R) {
        case 1: return tile<1, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 2: return tile<2, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 3: return tile<3, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 4: return tile<4, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 5: return tile<5, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 6: return tile<6, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 7: return tile<7, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 8: return tile<8, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 9: return tile<9, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 10: return tile<10, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        case 11: return tile<11, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
        default: return tile<12, V, kSums>(c, ldc, a, a_row, a_col, b, ldb, K, valid, add, sums);
    }
}

// R rows (8 at most) of gemm_pair: C0's two vectors from B0's rows and C1's
// one (its first `valid1` lanes) from B1's, three vectors of accumulators a
// row (24 at 8 rows) for each broadcast of A, which tile<R, 1> gives one.
// Each element's sum runs as tile's: 0 + its products in the order of k,
// then onto 0 or C1's element.
template <int R>
void pair_tile(float* c0, std::ptrdiff_t ldc0, float* c1, std::ptrdiff_t ldc1, const float* a, std::ptrdiff_t a_row,
               std::ptrdiff_t a_col, const float* b0, std::ptrdiff_t ld0, const float* b1, std::ptrdiff_t ld1, int K,
               int valid1, bool accumulate1) {
    static_assert(R >= 1 && R <= 8, "24 accumulators at most");
    __m512 acc[R][3];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
    #pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) acc[r][v] = _mm512_setzero_ps();
    const __mmask16 mask1 = valid1 >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << valid1) - 1u);
    // A's rows in groups of four from one base each, as tile addresses them
    const std::ptrdiff_t row3 = 3 * a_row;
    const float* base[2] = {a, R > 4 ? a + 4 * a_row : a};
    for (int k = 0; k < K; ++k) {
        const __m512 bv[3] = {_mm512_loadu_ps(b0 + k * ld0), _mm512_loadu_ps(b0 + k * ld0 + 16),
                              _mm512_maskz_loadu_ps(mask1, b1 + k * ld1)};
    #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 av = _mm512_set1_ps(a_element(base, r, a_row, row3));
        #pragma GCC unroll 3
            for (int v = 0; v < 3; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
        }
    #pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) base[g] += a_col;
    }
    const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(c0 + r * ldc0, _mm512_add_ps(zero, acc[r][0]));
        _mm512_storeu_ps(c0 + r * ldc0 + 16, _mm512_add_ps(zero, acc[r][1]));
        float* at = c1 + r * ldc1;
        const __m512 old = accumulate1 ? _mm512_maskz_loadu_ps(mask1, at) : zero;
        _mm512_mask_storeu_ps(at, mask1, _mm512_add_ps(old, acc[r][2]));
    }
}

#include "engine/kernels/gemm_blocks.inc"

}  // namespace

void gemm(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const PackedB& b, int M, int N, int K, bool accumulate) {
    gemm_tiles(c, ldc, a, a_row, a_col, b, M, N, K, Addend{accumulate ? c : nullptr, ldc});
}

void gemm_add_row(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                  const PackedB& b, int M, int N, int K, const float* row) {
    gemm_tiles(c, ldc, a, a_row, a_col, b, M, N, K, Addend{row, 0});
}

// C (M, N) = A B and sums (N) = the column sums of a row-major B (0 + its K
// rows in order), taken by the first row block of each panel as it loads
// B's rows: one pass over B for both (d_W_ih^T and the recurrent bias
// gradients, both from d_gates). false, nothing done, for a packed B.
bool gemm_column_sums(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                      const PackedB& b, int M, int N, int K, float* sums) {
    if (b.ld == 0 || M < 1) return false;
    for (int n0 = 0; n0 < N; n0 += kPanel) {
        const int remaining = N - n0;
        const int vectors = remaining >= kPanel ? kVectors : (remaining + kLanes - 1) / kLanes;
        const int valid = remaining < kLanes * vectors ? remaining : kLanes * vectors;
        const float* panel = b.data + n0;
        const Addend none{nullptr, 0};
        // the first row block with the sums, the rest as gemm_tiles' tail runs them
        const int first = block_rows(M);
        if (vectors == 2) {
            rows_tile<2, true>(first, c + n0, ldc, a, a_row, a_col, panel, b.ld, K, valid, none, sums + n0);
            tail_row_blocks<2>(first, M, c + n0, ldc, a, a_row, a_col, panel, b.ld, K, valid, none);
        } else {
            rows_tile<1, true>(first, c + n0, ldc, a, a_row, a_col, panel, b.ld, K, valid, none, sums + n0);
            tail_row_blocks<1>(first, M, c + n0, ldc, a, a_row, a_col, panel, b.ld, K, valid, none);
        }
    }
    return true;
}

// gemm_pair on tiles of 8 rows: B0 two whole vectors wide, B1 one vector or
// less (the LSTM's d_h, H = 32, beside d_seq, C <= 16).
bool gemm_pair(float* c0, std::ptrdiff_t ldc0, float* c1, std::ptrdiff_t ldc1, const float* a, std::ptrdiff_t a_row,
               std::ptrdiff_t a_col, const float* b0, std::ptrdiff_t ld0, int N0, const float* b1, std::ptrdiff_t ld1,
               int N1, int M, int K, bool accumulate1) {
    if (N0 != kPanel || N1 < 1 || N1 > kLanes || M < 1) return false;
    constexpr int kPairRows = 8;
    int m0 = 0;
    for (; m0 + kPairRows <= M; m0 += kPairRows) {
        pair_tile<kPairRows>(c0 + m0 * ldc0, ldc0, c1 + m0 * ldc1, ldc1, a + m0 * a_row, a_row, a_col, b0, ld0, b1, ld1,
                             K, N1, accumulate1);
    }
    float* t0 = c0 + m0 * ldc0;
    float* t1 = c1 + m0 * ldc1;
    const float* ta = a + m0 * a_row;
    switch (M - m0) {
        case 1: pair_tile<1>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 2: pair_tile<2>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 3: pair_tile<3>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 4: pair_tile<4>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 5: pair_tile<5>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 6: pair_tile<6>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        case 7: pair_tile<7>(t0, ldc0, t1, ldc1, ta, a_row, a_col, b0, ld0, b1, ld1, K, N1, accumulate1); break;
        default: break;
    }
    return true;
}

// y (N) [+]= W (N, K) x (K): each row a dot product over
// zmm lanes (the tail of K under a mask), reduced across lanes at the end;
// one row at a time, as a reduction per row costs little beside 16 lanes.
void gemv(float* y, const float* w, const float* x, int N, int K, bool accumulate) {
    const int full = K / 16;
    const int rest = K - 16 * full;
    const __mmask16 tail_mask = static_cast<__mmask16>((1u << rest) - 1u);
    int n = 0;
    for (; n < N; ++n) {
        __m512 acc = _mm512_setzero_ps();
        for (int k = 0; k < 16 * full; k += 16) {
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + n * K + k), _mm512_loadu_ps(x + k), acc);
        }
        if (rest) {
            acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail_mask, w + n * K + 16 * full),
                                  _mm512_maskz_loadu_ps(tail_mask, x + 16 * full), acc);
        }
        // Halves down to four lanes (GCC 12 warns falsely inside _mm512_reduce_add_ps and the 512-to-256 cast).
        const __m256 s8 = _mm256_add_ps(_mm512_extractf32x8_ps(acc, 0), _mm512_extractf32x8_ps(acc, 1));
        __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
        s4 = _mm_hadd_ps(s4, s4);
        s4 = _mm_hadd_ps(s4, s4);
        const float sum = _mm_cvtss_f32(s4);
        y[n] = accumulate ? y[n] + sum : sum;
    }
}

namespace {

// N independent FMA chains on zmm, fully unrolled so that every chain
// stays in a register; one round is one FMA of each chain.
template <int N>
double fma_chains(long rounds) {
    __m512 acc[N];
#pragma GCC unroll 32
    for (int i = 0; i < N; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 32
        for (int i = 0; i < N; ++i) acc[i] = _mm512_fmadd_ps(acc[i], x, y);
    }
    __m512 sum = acc[0];
#pragma GCC unroll 32
    for (int i = 1; i < N; ++i) sum = _mm512_add_ps(sum, acc[i]);
    // The chains' result decides nothing, but the compiler cannot know.
    return 2.0 * 16 * N * static_cast<double>(rounds) + (sum[0] > 1e30f ? 1.0 : 0.0);
}

}  // namespace

double fma_burst(long rounds, int chains) {
    // up to 30 accumulators beside the two constants in the 32 zmm registers
    switch (chains) {
        case 1: return fma_chains<1>(rounds);
        case 2: return fma_chains<2>(rounds);
        case 4: return fma_chains<4>(rounds);
        case 6: return fma_chains<6>(rounds);
        case 8: return fma_chains<8>(rounds);
        case 10: return fma_chains<10>(rounds);
        case 12: return fma_chains<12>(rounds);
        case 14: return fma_chains<14>(rounds);
        case 16: return fma_chains<16>(rounds);
        case 20: return fma_chains<20>(rounds);
        case 24: return fma_chains<24>(rounds);
        case 28: return fma_chains<28>(rounds);
        default: return 0.0;
    }
}

}  // namespace moravex::engine::kernels::avx512

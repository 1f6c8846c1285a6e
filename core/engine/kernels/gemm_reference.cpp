// The gemm and the gemv of the reference kernel set. The gemm: plain loops over the same packed B
// (panels of 16 columns, narrowed exactly to the remaining columns), one
// sum per element of C over k in ascending order, added to C at the end as
// the vector kernels do.
#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine::kernels::reference {

namespace {

constexpr int kPanel = 16;

}  // namespace

namespace {

void gemm_onto(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
               const PackedB& b, int M, int N, int K, Addend add) {
    for (int n0 = 0; n0 < N; n0 += kPanel) {
        const int width = N - n0 < kPanel ? N - n0 : kPanel;
        const float* panel = b.ld ? b.data + n0 : b.data + static_cast<std::ptrdiff_t>(n0) * K;
        const std::ptrdiff_t ldb = b.ld ? b.ld : width;
        for (int m = 0; m < M; ++m) {
            float sum[kPanel] = {};
            for (int k = 0; k < K; ++k) {
                const float am = a[m * a_row + k * a_col];
                const float* bk = panel + k * ldb;
                for (int j = 0; j < width; ++j) sum[j] += am * bk[j];
            }
            float* row = c + m * ldc + n0;
            const float* add_row = add.data ? add.data + m * add.ld + n0 : nullptr;
            for (int j = 0; j < width; ++j) row[j] = add_row ? add_row[j] + sum[j] : sum[j];
        }
    }
}

}  // namespace

void gemm(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const PackedB& b, int M, int N, int K, bool accumulate) {
    gemm_onto(c, ldc, a, a_row, a_col, b, M, N, K, Addend{accumulate ? c : nullptr, ldc});
}

void gemm_add_row(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
                  const PackedB& b, int M, int N, int K, const float* row) {
    gemm_onto(c, ldc, a, a_row, a_col, b, M, N, K, Addend{row, 0});
}

#include "engine/kernels/unfused_products.inc"

// y (N) [+]= W (N, K) x (K): each row's dot product over eight lanes, the
// lanes summed in order, then the tail of K.
void gemv(float* y, const float* w, const float* x, int N, int K, bool accumulate) {
    constexpr int kLanes = 8;
    for (int n = 0; n < N; ++n) {
        const float* row = w + n * K;
        float lane[kLanes] = {};
        int k = 0;
        for (; k + kLanes <= K; k += kLanes) {
            for (int j = 0; j < kLanes; ++j) lane[j] = row[k + j] * x[k + j] + lane[j];
        }
        float sum = 0.0f;
        for (int j = 0; j < kLanes; ++j) sum += lane[j];
        for (; k < K; ++k) sum = row[k] * x[k] + sum;
        y[n] = accumulate ? y[n] + sum : sum;
    }
}

namespace {

// N independent multiply-add chains; without FMA units this is the
// scalar peak of the fallback.
template <int N>
double fma_chains(long rounds) {
    float acc[N];
    for (int i = 0; i < N; ++i) acc[i] = static_cast<float>(i);
    for (long r = 0; r < rounds; ++r) {
        for (int i = 0; i < N; ++i) acc[i] = acc[i] * 0.999999f + 1e-7f;
    }
    float sum = 0.0f;
    for (int i = 0; i < N; ++i) sum += acc[i];
    // The chains' result decides nothing, but the compiler cannot know.
    return 2.0 * N * static_cast<double>(rounds) + (sum > 1e30f ? 1.0 : 0.0);
}

}  // namespace

double fma_burst(long rounds, int chains) {
    switch (chains) {
        case 1: return fma_chains<1>(rounds);
        case 2: return fma_chains<2>(rounds);
        case 4: return fma_chains<4>(rounds);
        case 8: return fma_chains<8>(rounds);
        case 16: return fma_chains<16>(rounds);
        default: return 0.0;
    }
}

}  // namespace moravex::engine::kernels::reference

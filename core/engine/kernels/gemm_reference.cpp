// The gemm of the reference kernel set: plain loops over the same packed B
// (panels of 16 columns, narrowed exactly to the remaining columns), one
// sum per element of C over k in ascending order, added to C at the end as
// the vector kernels do.
#include "engine/kernels/kernel_table.hpp"

namespace cnnrnn::engine::kernels::reference {

namespace {

constexpr int kPanel = 16;

}  // namespace

void gemm(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const PackedB& b, int M, int N, int K, bool accumulate) {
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
            for (int j = 0; j < width; ++j) row[j] = accumulate ? row[j] + sum[j] : sum[j];
        }
    }
}

double fma_burst(long rounds) {
    // Eight independent multiply-add chains; without FMA units this is the
    // scalar peak of the fallback.
    float acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = static_cast<float>(i);
    for (long r = 0; r < rounds; ++r) {
        for (int i = 0; i < 8; ++i) acc[i] = acc[i] * 0.999999f + 1e-7f;
    }
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) sum += acc[i];
    // The chains' result decides nothing, but the compiler cannot know.
    return 2.0 * 8 * static_cast<double>(rounds) + (sum > 1e30f ? 1.0 : 0.0);
}

}  // namespace cnnrnn::engine::kernels::reference

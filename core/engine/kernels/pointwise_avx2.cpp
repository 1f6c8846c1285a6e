// The element-wise kernels of the avx2 set: -mavx2 -mfma: the loops run on ymm, multiply-adds fused.
#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::avx2 {

double fma_burst(long rounds);
void gemv(float* y, const float* w, const float* x, int N, int K, bool accumulate);
void gemm(float* c, std::ptrdiff_t ldc, const float* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col,
          const PackedB& b, int M, int N, int K, bool accumulate);

namespace {

inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
constexpr int kLanes = 8;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.7243833541870117f;
constexpr float kTanhClamp = 7.99881172180175781f;

#include "engine/kernels/activations.inc"
#include "engine/kernels/rnn_gates.inc"
#include "engine/kernels/lstm_gates.inc"
#include "engine/kernels/gru_gates.inc"
#include "engine/kernels/adam_update.inc"
#include "engine/kernels/gradient_clipping.inc"
#include "engine/kernels/batch_norm.inc"
#include "engine/kernels/relu.inc"
#include "engine/kernels/column_sums.inc"

}  // namespace

// The table: constant-initialised, so no code of this file runs before the
// CPU's features are known.
extern const KernelSet kernel_set;
const KernelSet kernel_set = {
    "avx2", 16, 8, gemm, gemv, rnn_forward, rnn_backward, lstm_forward, lstm_backward, gru_forward,
    gru_backward, adam, sum_squares, scale, sum, sum_squared_deviations, centered_dot, affine,
    batch_norm_input_gradient, relu_forward, relu_backward, column_sums, fma_burst,
};

}  // namespace moravex::engine::kernels::avx2

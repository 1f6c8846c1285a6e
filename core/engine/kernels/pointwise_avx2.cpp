// The element-wise kernels of the avx2 set: -mavx2 -mfma: the loops run on ymm, multiply-adds fused;
// the LSTM gate math in intrinsics, whole vectors of units at a time.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernel_table.hpp"

namespace cnnrnn::engine::kernels::avx2 {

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

#define CNNRNN_GEMV_ELSEWHERE
#define CNNRNN_LSTM_FORWARD_ELSEWHERE
#include "engine/kernels/pointwise_body.inc"

// sigmoid() and tanh_rational() of the body on eight lanes, the same
// operations in the same order, so every lane rounds as the scalar form.
__m256 sigmoid8(__m256 x) {
    const __m256 cutoff = _mm256_set1_ps(kSigmoidCutoff), neg_cutoff = _mm256_set1_ps(-kSigmoidCutoff);
    // x < -cutoff ? -cutoff : x keeps a NaN, as max_ps returns its second operand then
    x = _mm256_max_ps(neg_cutoff, x);
    x = _mm256_min_ps(cutoff, x);
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, _mm256_set1_ps(4.37031012579801e-11f), _mm256_set1_ps(1.15627324459942e-07f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(6.08574864600143e-05f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(8.51377133304701e-03f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(2.48287947061529e-01f));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, _mm256_set1_ps(6.10247389755681e-13f), _mm256_set1_ps(5.76102136993427e-09f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(6.29106785017040e-06f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(1.70198817374094e-03f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(1.16817656904453e-01f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(9.93151921023180e-01f));
    return _mm256_add_ps(_mm256_div_ps(p, q), _mm256_set1_ps(0.5f));
}

__m256 tanh8(__m256 in) {
    const __m256 clamp = _mm256_set1_ps(kTanhClamp), neg_clamp = _mm256_set1_ps(-kTanhClamp);
    __m256 x = _mm256_max_ps(neg_clamp, in);
    x = _mm256_min_ps(clamp, x);
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, _mm256_set1_ps(-2.76076847742355e-16f), _mm256_set1_ps(2.00018790482477e-13f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(-8.60467152213735e-11f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(5.12229709037114e-08f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(1.48572235717979e-05f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(6.37261928875436e-04f));
    p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(4.89352455891786e-03f));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, _mm256_set1_ps(1.19825839466702e-06f), _mm256_set1_ps(1.18534705686654e-04f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(2.26843463243900e-03f));
    q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(4.89352518554385e-03f));
    const __m256 t = _mm256_div_ps(p, q);
    // |in| < 0.0004 ? in : t; a NaN compares false and takes t, as the scalar form
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), in);
    const __m256 tiny = _mm256_cmp_ps(magnitude, _mm256_set1_ps(0.0004f), _CMP_LT_OQ);
    return _mm256_blendv_ps(t, in, tiny);
}

// The LSTM gate math a vector of eight units at a time: the five
// activations of a vector are independent until c, so they overlap where
// one pass per gate waits on each pass's last divisions. The tail runs
// the body's scalar forms.
void lstm_forward(float* h, float* c, float* c_tanh, float* gates, const float* c_prev, int B, int H) {
    for (int b = 0; b < B; ++b) {
        float* gi = gates + b * 4 * H;
        float* gf = gi + H;
        float* gg = gi + 2 * H;
        float* go = gi + 3 * H;
        float* cb = c + b * H;
        float* ct = c_tanh + b * H;
        float* hb = h + b * H;
        const float* cp = c_prev ? c_prev + b * H : nullptr;
        int j = 0;
        for (; j + kLanes <= H; j += kLanes) {
            const __m256 i = sigmoid8(_mm256_loadu_ps(gi + j)), f = sigmoid8(_mm256_loadu_ps(gf + j));
            const __m256 g = tanh8(_mm256_loadu_ps(gg + j)), o = sigmoid8(_mm256_loadu_ps(go + j));
            _mm256_storeu_ps(gi + j, i);
            _mm256_storeu_ps(gf + j, f);
            _mm256_storeu_ps(gg + j, g);
            _mm256_storeu_ps(go + j, o);
            const __m256 ig = _mm256_mul_ps(i, g);
            const __m256 cv = cp ? _mm256_add_ps(_mm256_mul_ps(f, _mm256_loadu_ps(cp + j)), ig) : ig;
            _mm256_storeu_ps(cb + j, cv);
            const __m256 t = tanh8(cv);
            _mm256_storeu_ps(ct + j, t);
            _mm256_storeu_ps(hb + j, _mm256_mul_ps(o, t));
        }
        for (; j < H; ++j) {
            gi[j] = sigmoid(gi[j]);
            gf[j] = sigmoid(gf[j]);
            gg[j] = tanh_rational(gg[j]);
            go[j] = sigmoid(go[j]);
            cb[j] = cp ? gf[j] * cp[j] + gi[j] * gg[j] : gi[j] * gg[j];
            ct[j] = tanh_rational(cb[j]);
            hb[j] = go[j] * ct[j];
        }
    }
}

}  // namespace

// The table: constant-initialised, so no code of this file runs before the
// CPU's features are known.
extern const KernelSet kernel_set;
const KernelSet kernel_set = {
    "avx2", 16, 8, gemm, gemv, rnn_forward, rnn_backward, lstm_forward, lstm_backward, gru_forward,
    gru_backward, adam, sum_squares, scale, sum, sum_squared_deviations, centered_dot, affine,
    batch_norm_input_gradient, relu_forward, relu_backward, column_sums, fma_burst,
};

}  // namespace cnnrnn::engine::kernels::avx2

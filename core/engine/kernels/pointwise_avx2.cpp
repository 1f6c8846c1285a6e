// The element-wise kernels of the avx2 set: -mavx2 -mfma: the loops run on ymm, multiply-adds fused.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::avx2 {

namespace {

inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
constexpr int kLanes = 8;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.7243833541870117f;
constexpr float kTanhClamp = 7.99881172180175781f;
constexpr const char* kSetName = "avx2";
constexpr int kPanelWidth = 16;
constexpr int kVectorWidth = 8;
int tanh_vectors(float* x, int n);
int column_sum_vectors(float* sums, const float* m, int rows, int cols);
bool time_major_tiles_forward(float* seq, const float* in, const float* mask, float scale, int B, int C, int T);
bool time_major_tiles_backward(float* d_in, const float* d_seq, const float* mask, float scale, int B, int C, int T);
bool conv_weight_columns(float* d_weight, const float* d_out, const float* cols, int C, int N, int K);
int lstm_row_vectors(float* h, float* c, float* c_tanh, float* gates, const float* c_prev, int H);
bool lstm_rows_staggered(float* h, float* c, float* c_tanh, float* gates, const float* c_prev, int B, int H);
int gru_row_vectors(float* h, float* gates, const float* hidden_n, const float* h_prev, int H);
int lstm_backward_row_vectors(float* d_gates, const float* d_h, float* d_c, const float* gates, const float* c_tanh,
                              const float* c_prev, int H);

// lane_sum's eight double lanes as two ymm, eight float terms as one ymm
// (batch_norm.inc), and the channels summed side by side.
struct Lanes8 {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
};
using Floats8 = __m256;
constexpr int kSideBySide = 4;
inline Floats8 load8(const float* x) { return _mm256_loadu_ps(x); }
inline Floats8 minus(Floats8 a, float b) { return _mm256_sub_ps(a, _mm256_set1_ps(b)); }
inline Floats8 times(Floats8 a, Floats8 b) { return _mm256_mul_ps(a, b); }
inline Floats8 plus(Floats8 a, Floats8 b) { return _mm256_add_ps(a, b); }
inline Floats8 zero8() { return _mm256_setzero_ps(); }
inline void store8(float* out, Floats8 f) { _mm256_storeu_ps(out, f); }
inline void widen_add(Lanes8& lanes, Floats8 terms) {
    lanes.low = _mm256_add_pd(lanes.low, _mm256_cvtps_pd(_mm256_castps256_ps128(terms)));
    lanes.high = _mm256_add_pd(lanes.high, _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1)));
}
inline void store_lanes(double* out, const Lanes8& lanes) {
    _mm256_storeu_pd(out, lanes.low);
    _mm256_storeu_pd(out + 4, lanes.high);
}
// the terms widened, squared in double (exact) and added lane for lane
inline void widen_square_add(Lanes8& lanes, Floats8 terms) {
    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(terms));
    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1));
    lanes.low = _mm256_add_pd(lanes.low, _mm256_mul_pd(low, low));
    lanes.high = _mm256_add_pd(lanes.high, _mm256_mul_pd(high, high));
}

}  // namespace

#include "engine/kernels/pointwise_set.inc"

namespace {

// The forms of activations.inc on whole vectors, operation for operation:
// max(-c, x) is x < -c ? -c : x and min(c, x) is x > c ? c : x, a NaN
// kept either way (the second operand is returned on a NaN).
// x * P(x^2) / Q(x^2), each polynomial by Horner's rule from its first
// coefficient: the rational form both activations share.
template <int NP, int NQ>
inline __m256 odd_rational(__m256 x, const float (&P)[NP], const float (&Q)[NQ]) {
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(x2, _mm256_set1_ps(P[0]), _mm256_set1_ps(P[1]));
    for (int i = 2; i < NP; ++i) p = _mm256_fmadd_ps(x2, p, _mm256_set1_ps(P[i]));
    p = _mm256_mul_ps(x, p);
    __m256 q = _mm256_fmadd_ps(x2, _mm256_set1_ps(Q[0]), _mm256_set1_ps(Q[1]));
    for (int i = 2; i < NQ; ++i) q = _mm256_fmadd_ps(x2, q, _mm256_set1_ps(Q[i]));
    return _mm256_div_ps(p, q);
}

inline __m256 sigmoid_vector(__m256 x) {
    x = _mm256_max_ps(_mm256_set1_ps(-kSigmoidCutoff), x);
    x = _mm256_min_ps(_mm256_set1_ps(kSigmoidCutoff), x);
    return _mm256_add_ps(odd_rational(x, kSigmoidP, kSigmoidQ), _mm256_set1_ps(0.5f));
}

inline __m256 tanh_vector(__m256 in) {
    __m256 x = _mm256_max_ps(_mm256_set1_ps(-kTanhClamp), in);
    x = _mm256_min_ps(_mm256_set1_ps(kTanhClamp), x);
    const __m256 t = odd_rational(x, kTanhP, kTanhQ);
    // |in| < kTanhLinear (false for a NaN, whatever its sign): in itself
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), in);
    const __m256 linear = _mm256_cmp_ps(magnitude, _mm256_set1_ps(kTanhLinear), _CMP_LT_OQ);
    return _mm256_blendv_ps(t, in, linear);
}

int tanh_vectors(float* x, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, tanh_vector(_mm256_loadu_ps(x + i)));
    return i;
}

// The vectors of column_sum_vectors.inc, lstm_gate_vectors.inc and
// conv_weight_columns.inc: eight floats; the conv's two blocks of channels
// side by side (three taps' chains alone wait on the multiply-add latency).
using Column = __m256;
constexpr int kColumnLanes = 8;
constexpr int kConvBlocks = 2;
inline Column column_zero() { return _mm256_setzero_ps(); }
inline Column column_load(const float* x) { return _mm256_loadu_ps(x); }
inline void column_store(float* out, Column v) { _mm256_storeu_ps(out, v); }
inline Column column_fma(Column a, float b, Column acc) { return _mm256_fmadd_ps(a, _mm256_set1_ps(b), acc); }
inline Column column_add(Column a, Column b) { return _mm256_add_ps(a, b); }
inline Column column_mul(Column a, Column b) { return _mm256_mul_ps(a, b); }

#include "engine/kernels/column_sum_vectors.inc"
#include "engine/kernels/lstm_gate_vectors.inc"

// One row of lstm_backward, the units in whole vectors, every product in
// the plain form's order (left to right, nothing fused).
int lstm_backward_row_vectors(float* d_gates, const float* d_h, float* d_c, const float* gates, const float* c_tanh,
                              const float* c_prev, int H) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int j = 0;
    for (; j + 8 <= H; j += 8) {
        const float* at = gates + j;
        const __m256 i = _mm256_loadu_ps(at), f = _mm256_loadu_ps(at + H), g = _mm256_loadu_ps(at + 2 * H), o = _mm256_loadu_ps(at + 3 * H);
        const __m256 ct = _mm256_loadu_ps(c_tanh + j), dh = _mm256_loadu_ps(d_h + j);
        // dc += dh * o * (1 - ct * ct)
        __m256 dc = _mm256_add_ps(_mm256_loadu_ps(d_c + j), _mm256_mul_ps(_mm256_mul_ps(dh, o), _mm256_sub_ps(one, _mm256_mul_ps(ct, ct))));
        float* out = d_gates + j;
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(dc, g), _mm256_sub_ps(one, i)), i));
        _mm256_storeu_ps(out + 2 * H, _mm256_mul_ps(_mm256_mul_ps(dc, i), _mm256_sub_ps(one, _mm256_mul_ps(g, g))));
        _mm256_storeu_ps(out + 3 * H, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(dh, ct), _mm256_sub_ps(one, o)), o));
        if (c_prev) {
            const __m256 cp = _mm256_loadu_ps(c_prev + j);
            _mm256_storeu_ps(out + H, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(dc, cp), _mm256_sub_ps(one, f)), f));
            dc = _mm256_mul_ps(dc, f);
        } else {
            _mm256_storeu_ps(out + H, _mm256_setzero_ps());
        }
        _mm256_storeu_ps(d_c + j, dc);
    }
    return j;
}

// One row of gru_forward, the units in whole vectors: r and z to their
// activations, n = tanh(n + hidden_n * r), h = (h_prev - n) * z + n (from
// the zero state (-n) * z + n), nothing fused.
int gru_row_vectors(float* h, float* gates, const float* hidden_n, const float* h_prev, int H) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int j = 0;
    for (; j + 8 <= H; j += 8) {
        float* at = gates + j;
        const __m256 r = sigmoid_vector(_mm256_loadu_ps(at));
        const __m256 z = sigmoid_vector(_mm256_loadu_ps(at + H));
        _mm256_storeu_ps(at, r);
        _mm256_storeu_ps(at + H, z);
        const __m256 n = tanh_vector(_mm256_add_ps(_mm256_loadu_ps(at + 2 * H), _mm256_mul_ps(_mm256_loadu_ps(hidden_n + j), r)));
        _mm256_storeu_ps(at + 2 * H, n);
        const __m256 gap = h_prev ? _mm256_sub_ps(_mm256_loadu_ps(h_prev + j), n) : _mm256_xor_ps(n, sign);
        _mm256_storeu_ps(h + j, _mm256_add_ps(_mm256_mul_ps(gap, z), n));
    }
    return j;
}

#include "engine/kernels/time_major_tiles.inc"

// r[c] (row c of an 8 x 8 block) to r[j] (column j): pairs of rows
// interleaved, then pairs of pairs (each 128-bit half holding four rows of
// one column), then the halves of the two groups of rows joined.
inline void transpose_columns(Column r[8]) {
    __m256 t[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    __m256 u[8];
    for (int g = 0; g < 2; ++g) {
        u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // u[4g + e], 128-bit half L: rows 4g .. 4g + 3 of column 4L + e
    for (int e = 0; e < 4; ++e) {
        r[e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x20);
        r[4 + e] = _mm256_permute2f128_ps(u[e], u[4 + e], 0x31);
    }
}

#include "engine/kernels/conv_weight_columns.inc"


}  // namespace

}  // namespace moravex::engine::kernels::avx2

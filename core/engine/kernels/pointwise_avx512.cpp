// The element-wise kernels of the avx512 set: -mavx512f -mavx512vl -mavx512dq -mavx512bw -mfma: the loops run on zmm, multiply-adds fused.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernel_table.hpp"
#include "engine/lane_sum.hpp"

namespace moravex::engine::kernels::avx512 {

namespace {

inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
constexpr int kLanes = 16;
// The smallest inputs at which the rational forms reach +-1 (sigmoid: 1).
constexpr float kSigmoidCutoff = 15.7243833541870117f;
constexpr float kTanhClamp = 7.99881172180175781f;
constexpr const char* kSetName = "avx512";
constexpr int kPanelWidth = 32;
constexpr int kVectorWidth = 16;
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

// lane_sum's eight double lanes as one zmm, eight float terms as one ymm
// (batch_norm.inc), and the channels summed side by side.
struct Lanes8 {
    __m512d v = _mm512_setzero_pd();
};
using Floats8 = __m256;
constexpr int kSideBySide = 8;
inline Floats8 load8(const float* x) { return _mm256_loadu_ps(x); }
inline Floats8 minus(Floats8 a, float b) { return _mm256_sub_ps(a, _mm256_set1_ps(b)); }
inline Floats8 times(Floats8 a, Floats8 b) { return _mm256_mul_ps(a, b); }
inline Floats8 plus(Floats8 a, Floats8 b) { return _mm256_add_ps(a, b); }
inline Floats8 zero8() { return _mm256_setzero_ps(); }
inline void store8(float* out, Floats8 f) { _mm256_storeu_ps(out, f); }
// (the zero-masked conversion under a full mask: GCC 12 warns falsely inside _mm512_cvtps_pd)
inline void widen_add(Lanes8& lanes, Floats8 terms) {
    lanes.v = _mm512_add_pd(lanes.v, _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xFF), terms));
}
inline void store_lanes(double* out, const Lanes8& lanes) { _mm512_storeu_pd(out, lanes.v); }
// the terms widened, squared in double (exact) and added lane for lane
inline void widen_square_add(Lanes8& lanes, Floats8 terms) {
    const __m512d wide = _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xFF), terms);
    lanes.v = _mm512_add_pd(lanes.v, _mm512_mul_pd(wide, wide));
}

}  // namespace

#include "engine/kernels/pointwise_set.inc"

namespace {

constexpr __mmask16 kAll = static_cast<__mmask16>(0xFFFF);

// The forms of activations.inc on whole vectors, operation for operation.
// x * P(x^2) / Q(x^2), each polynomial by Horner's rule from its first
// coefficient: the rational form both activations share.
template <int NP, int NQ>
inline __m512 odd_rational(__m512 x, const float (&P)[NP], const float (&Q)[NQ]) {
    const __m512 x2 = _mm512_mul_ps(x, x);
    __m512 p = _mm512_fmadd_ps(x2, _mm512_set1_ps(P[0]), _mm512_set1_ps(P[1]));
    for (int i = 2; i < NP; ++i) p = _mm512_fmadd_ps(x2, p, _mm512_set1_ps(P[i]));
    p = _mm512_mul_ps(x, p);
    __m512 q = _mm512_fmadd_ps(x2, _mm512_set1_ps(Q[0]), _mm512_set1_ps(Q[1]));
    for (int i = 2; i < NQ; ++i) q = _mm512_fmadd_ps(x2, q, _mm512_set1_ps(Q[i]));
    return _mm512_div_ps(p, q);
}

// x clamped to [-c, c] in one operation (the plain forms' two selects, one
// after the other, in the sigmoid's and tanh's chains): the smaller
// magnitude of x and c with x's sign, x itself at |x| <= c (-0 kept). A NaN
// comes out as +-c: each activation puts its NaNs back itself, as the
// selects would have carried them through.
inline __m512 clamp_ps(__m512 x, float c) { return _mm512_range_ps(x, _mm512_set1_ps(c), 0x2); }

// A NaN input is the output (the same NaN the rational form would give, as
// it would be each operation's only NaN operand), set by the final add's mask.
inline __m512 sigmoid_vector(__m512 in) {
    const __mmask16 number = _mm512_cmp_ps_mask(in, in, _CMP_ORD_Q);
    const __m512 ratio = odd_rational(clamp_ps(in, kSigmoidCutoff), kSigmoidP, kSigmoidQ);
    return _mm512_mask_add_ps(in, number, ratio, _mm512_set1_ps(0.5f));
}

inline __m512 tanh_vector(__m512 in) {
    const __m512 t = odd_rational(clamp_ps(in, kTanhClamp), kTanhP, kTanhQ);
    // in itself where |in| < kTanhLinear, and where it is a NaN (whatever its sign)
    const __m512 magnitude = _mm512_andnot_ps(_mm512_set1_ps(-0.0f), in);
    const __mmask16 linear = _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(kTanhLinear), _CMP_NGE_UQ);
    return _mm512_mask_blend_ps(linear, t, in);
}

int tanh_vectors(float* x, int n) {
    int i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, tanh_vector(_mm512_loadu_ps(x + i)));
    return i;
}

// The vectors of column_sum_vectors.inc, lstm_gate_vectors.inc and
// conv_weight_columns.inc: sixteen floats; the conv's channels one block at
// a time (its sixteen rows and the transpose's temporaries fill the
// registers).
using Column = __m512;
constexpr int kColumnLanes = 16;
constexpr int kConvBlocks = 1;
inline Column column_zero() { return _mm512_setzero_ps(); }
inline Column column_load(const float* x) { return _mm512_loadu_ps(x); }
inline void column_store(float* out, Column v) { _mm512_storeu_ps(out, v); }
inline Column column_fma(Column a, float b, Column acc) { return _mm512_fmadd_ps(a, _mm512_set1_ps(b), acc); }
inline Column column_add(Column a, Column b) { return _mm512_add_ps(a, b); }
inline Column column_mul(Column a, Column b) { return _mm512_mul_ps(a, b); }

#include "engine/kernels/column_sum_vectors.inc"
#include "engine/kernels/lstm_gate_vectors.inc"

// One row of lstm_backward, the units in whole vectors, every product in
// the plain form's order (left to right, nothing fused).
int lstm_backward_row_vectors(float* d_gates, const float* d_h, float* d_c, const float* gates, const float* c_tanh,
                              const float* c_prev, int H) {
    const __m512 one = _mm512_set1_ps(1.0f);
    int j = 0;
    for (; j + 16 <= H; j += 16) {
        const float* at = gates + j;
        const __m512 i = _mm512_loadu_ps(at), f = _mm512_loadu_ps(at + H), g = _mm512_loadu_ps(at + 2 * H), o = _mm512_loadu_ps(at + 3 * H);
        const __m512 ct = _mm512_loadu_ps(c_tanh + j), dh = _mm512_loadu_ps(d_h + j);
        // dc += dh * o * (1 - ct * ct)
        __m512 dc = _mm512_add_ps(_mm512_loadu_ps(d_c + j), _mm512_mul_ps(_mm512_mul_ps(dh, o), _mm512_sub_ps(one, _mm512_mul_ps(ct, ct))));
        float* out = d_gates + j;
        _mm512_storeu_ps(out, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(dc, g), _mm512_sub_ps(one, i)), i));
        _mm512_storeu_ps(out + 2 * H, _mm512_mul_ps(_mm512_mul_ps(dc, i), _mm512_sub_ps(one, _mm512_mul_ps(g, g))));
        _mm512_storeu_ps(out + 3 * H, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(dh, ct), _mm512_sub_ps(one, o)), o));
        if (c_prev) {
            const __m512 cp = _mm512_loadu_ps(c_prev + j);
            _mm512_storeu_ps(out + H, _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(dc, cp), _mm512_sub_ps(one, f)), f));
            dc = _mm512_mul_ps(dc, f);
        } else {
            _mm512_storeu_ps(out + H, _mm512_setzero_ps());
        }
        _mm512_storeu_ps(d_c + j, dc);
    }
    return j;
}

// One row of gru_forward, the units in whole vectors: r and z to their
// activations, n = tanh(n + hidden_n * r), h = (h_prev - n) * z + n (from
// the zero state (-n) * z + n), nothing fused.
int gru_row_vectors(float* h, float* gates, const float* hidden_n, const float* h_prev, int H) {
    const __m512 sign = _mm512_set1_ps(-0.0f);
    int j = 0;
    for (; j + 16 <= H; j += 16) {
        float* at = gates + j;
        const __m512 r = sigmoid_vector(_mm512_loadu_ps(at));
        const __m512 z = sigmoid_vector(_mm512_loadu_ps(at + H));
        _mm512_storeu_ps(at, r);
        _mm512_storeu_ps(at + H, z);
        const __m512 n = tanh_vector(_mm512_add_ps(_mm512_loadu_ps(at + 2 * H), _mm512_mul_ps(_mm512_loadu_ps(hidden_n + j), r)));
        _mm512_storeu_ps(at + 2 * H, n);
        const __m512 gap = h_prev ? _mm512_sub_ps(_mm512_loadu_ps(h_prev + j), n) : _mm512_xor_ps(n, sign);
        _mm512_storeu_ps(h + j, _mm512_add_ps(_mm512_mul_ps(gap, z), n));
    }
    return j;
}

#include "engine/kernels/time_major_tiles.inc"

// r[c] (row c of a 16 x 16 block) to r[j] (column j): pairs of rows
// interleaved, then pairs of pairs (each 128-bit lane holding four rows of
// one column), then the lanes gathered across the four groups of rows. (The
// zero-masked forms under a full mask: GCC 12 warns falsely inside the
// plain ones.)
constexpr __mmask8 kAll8 = static_cast<__mmask8>(0xFF);
inline void transpose_columns(Column r[16]) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_maskz_unpacklo_ps(kAll, r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_maskz_unpackhi_ps(kAll, r[2 * i], r[2 * i + 1]);
    }
    __m512 u[16];
    for (int g = 0; g < 4; ++g) {
        const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
        u[4 * g] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, a, c));
        u[4 * g + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, a, c));
        u[4 * g + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, b, d));
        u[4 * g + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, b, d));
    }
    // u[4g + e], 128-bit lane L: rows 4g .. 4g + 3 of column 4L + e
    for (int e = 0; e < 4; ++e) {
        const __m512 low01 = _mm512_maskz_shuffle_f32x4(kAll, u[e], u[4 + e], 0x44);
        const __m512 high01 = _mm512_maskz_shuffle_f32x4(kAll, u[e], u[4 + e], 0xEE);
        const __m512 low23 = _mm512_maskz_shuffle_f32x4(kAll, u[8 + e], u[12 + e], 0x44);
        const __m512 high23 = _mm512_maskz_shuffle_f32x4(kAll, u[8 + e], u[12 + e], 0xEE);
        r[e] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0x88);
        r[4 + e] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0xDD);
        r[8 + e] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0x88);
        r[12 + e] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0xDD);
    }
}

#include "engine/kernels/conv_weight_columns.inc"


}  // namespace

}  // namespace moravex::engine::kernels::avx512

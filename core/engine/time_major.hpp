// The transpose(1, 2) in front of the recurrent layer, with the dropout
// before it applied on the way: the channel-major front end (C, B, T)
// becomes time major (T, B, C), so that each time step is one contiguous
// (B, C) block and the input projection of all steps is one matrix product.
//
// For one window b both directions transpose a (C, T) block against a
// (T, C) one; they move 4 x 4 tiles through registers, the edges one float
// at a time. Every element takes the same one or two float operations
// either way, so the tiles round as the scalar loop does.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moravex::engine {

namespace time_major_detail {

// to[t * to_row + c] = from[c * from_row + t] * (mask[c * T + t] * scale)
// (mask nullptr: a copy), c < C, t < T; plus_zero adds 0.0f last (-0
// becomes +0, as a sum onto a zeroed buffer does).
template <bool kPlusZero>
inline void transpose_block(float* to, int to_row, const float* from, int from_row, const float* mask, int mask_row,
                            bool mask_by_from_row, float scale, int rows, int cols) {
    // element (i, j) of from (rows x cols) goes to (j, i) of to; the mask
    // runs along from's rows (mask_by_from_row) or along to's rows.
    auto one = [&](int i, int j) {
        float v = from[i * from_row + j];
        if (mask) v = v * (mask[mask_by_from_row ? i * mask_row + j : j * mask_row + i] * scale);
        if (kPlusZero) v = v + 0.0f;
        to[j * to_row + i] = v;
    };
    int i0 = 0;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale), zero = _mm_setzero_ps();
    auto mask_rows = [&](int i, int j, __m128& m0, __m128& m1, __m128& m2, __m128& m3) {
        // the mask as four rows of from's orientation
        if (mask_by_from_row) {
            m0 = _mm_loadu_ps(mask + i * mask_row + j);
            m1 = _mm_loadu_ps(mask + (i + 1) * mask_row + j);
            m2 = _mm_loadu_ps(mask + (i + 2) * mask_row + j);
            m3 = _mm_loadu_ps(mask + (i + 3) * mask_row + j);
        } else {
            m0 = _mm_loadu_ps(mask + j * mask_row + i);
            m1 = _mm_loadu_ps(mask + (j + 1) * mask_row + i);
            m2 = _mm_loadu_ps(mask + (j + 2) * mask_row + i);
            m3 = _mm_loadu_ps(mask + (j + 3) * mask_row + i);
            _MM_TRANSPOSE4_PS(m0, m1, m2, m3);
        }
    };
    for (; i0 + 4 <= rows; i0 += 4) {
        int j0 = 0;
        for (; j0 + 4 <= cols; j0 += 4) {
            __m128 r0 = _mm_loadu_ps(from + i0 * from_row + j0);
            __m128 r1 = _mm_loadu_ps(from + (i0 + 1) * from_row + j0);
            __m128 r2 = _mm_loadu_ps(from + (i0 + 2) * from_row + j0);
            __m128 r3 = _mm_loadu_ps(from + (i0 + 3) * from_row + j0);
            if (mask) {
                __m128 m0, m1, m2, m3;
                mask_rows(i0, j0, m0, m1, m2, m3);
                r0 = _mm_mul_ps(r0, _mm_mul_ps(m0, s));
                r1 = _mm_mul_ps(r1, _mm_mul_ps(m1, s));
                r2 = _mm_mul_ps(r2, _mm_mul_ps(m2, s));
                r3 = _mm_mul_ps(r3, _mm_mul_ps(m3, s));
            }
            if (kPlusZero) {
                r0 = _mm_add_ps(r0, zero);
                r1 = _mm_add_ps(r1, zero);
                r2 = _mm_add_ps(r2, zero);
                r3 = _mm_add_ps(r3, zero);
            }
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(to + j0 * to_row + i0, r0);
            _mm_storeu_ps(to + (j0 + 1) * to_row + i0, r1);
            _mm_storeu_ps(to + (j0 + 2) * to_row + i0, r2);
            _mm_storeu_ps(to + (j0 + 3) * to_row + i0, r3);
        }
        for (; j0 < cols; ++j0)
            for (int i = i0; i < i0 + 4; ++i) one(i, j0);
    }
#endif
    for (; i0 < rows; ++i0)
        for (int j = 0; j < cols; ++j) one(i0, j);
}

}  // namespace time_major_detail

// seq (T, B, C) = in (C, B, T) * (mask * scale); mask in torch's (B, C, T)
// order, nullptr for no dropout (the dropout_forward product otherwise).
inline void time_major_forward(float* seq, const float* in, const float* mask, float scale, int B, int C, int T) {
    // Window b: in's (C, T) block (rows B * T apart) to seq's (T, C) block
    // (rows B * C apart); its mask is (C, T), along in's rows.
    for (int b = 0; b < B; ++b) {
        time_major_detail::transpose_block<false>(seq + b * C, B * C, in + b * T, B * T,
                                                  mask ? mask + b * C * T : nullptr, T, true, scale, C, T);
    }
}

// d_in (C, B, T) = d_seq (T, B, C) * (mask * scale), written whole: the
// gradient's one writer, the + 0.0f being the sum onto a zeroed buffer it
// replaces (-0 becomes +0).
inline void time_major_backward(float* d_in, const float* d_seq, const float* mask, float scale, int B, int C,
                                int T) {
    // Window b: d_seq's (T, C) block to d_in's (C, T) block; the mask is
    // (C, T), along d_in's rows.
    for (int b = 0; b < B; ++b) {
        time_major_detail::transpose_block<true>(d_in + b * T, B * T, d_seq + b * C, B * C,
                                                 mask ? mask + b * C * T : nullptr, T, false, scale, T, C);
    }
}

}  // namespace moravex::engine

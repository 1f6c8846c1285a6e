// The transpose(1, 2) in front of the recurrent layer, with the dropout
// before it applied on the way: the channel-major front end (C, B, T)
// becomes time major (T, B, C), so that each time step is one contiguous
// (B, C) block and the input projection of all steps is one matrix product.
//
// For one window b both directions transpose a (C, T) block against a
// (T, C) one; they move tiles of 4 x 4 (edges of two: 4 x 2, 2 x 4)
// through registers, an edge of one a float at a time. Every element takes the same one or two float operations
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
    // Four floats, or two and two zeros.
    auto load = [](const float* at, int n) {
        return n == 4 ? _mm_loadu_ps(at) : _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    };
    // The tile of from's rows i .. i + ni - 1 and columns j .. j + nj - 1
    // (ni, nj 4 or 2; the rest zero), as four rows of from's orientation.
    auto tile = [&](int i, int j, int ni, int nj) {
        __m128 r[4];
        for (int q = 0; q < 4; ++q) r[q] = q < ni ? load(from + (i + q) * from_row + j, nj) : zero;
        if (mask) {
            __m128 m[4];
            if (mask_by_from_row) {
                for (int q = 0; q < 4; ++q) m[q] = q < ni ? load(mask + (i + q) * mask_row + j, nj) : zero;
            } else {
                for (int q = 0; q < 4; ++q) m[q] = q < nj ? load(mask + (j + q) * mask_row + i, ni) : zero;
                _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
            }
            for (int q = 0; q < 4; ++q) r[q] = _mm_mul_ps(r[q], _mm_mul_ps(m[q], s));
        }
        if (kPlusZero) {
            for (int q = 0; q < 4; ++q) r[q] = _mm_add_ps(r[q], zero);
        }
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        // r[q] is now row j + q of to, its lanes i .. i + 3
        for (int q = 0; q < nj; ++q) {
            float* at = to + (j + q) * to_row + i;
            if (ni == 4) {
                _mm_storeu_ps(at, r[q]);
            } else {
                _mm_storel_pi(reinterpret_cast<__m64*>(at), r[q]);
            }
        }
    };
    auto row_block = [&](int i, int ni) {
        int j0 = 0;
        for (; j0 + 4 <= cols; j0 += 4) tile(i, j0, ni, 4);
        if (j0 + 2 <= cols) {
            tile(i, j0, ni, 2);
            j0 += 2;
        }
        for (; j0 < cols; ++j0)
            for (int q = i; q < i + ni; ++q) one(q, j0);
    };
    for (; i0 + 4 <= rows; i0 += 4) row_block(i0, 4);
    if (i0 + 2 <= rows) {
        row_block(i0, 2);
        i0 += 2;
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

// The transpose(1, 2) in front of the recurrent layer, with the dropout
// before it applied on the way: the channel-major front end (C, B, T)
// becomes time major (T, B, C), so that each time step is one contiguous
// (B, C) block and the input projection of all steps is one matrix product.
//
// For one window b both directions transpose a (C, T) block against a
// (T, C) one; they move tiles of 4 x 4 (edges of two: 4 x 2, 2 x 4)
// through registers, an edge of one a float at a time. Every element takes the same one or two float operations
// either way, so the tiles round as the scalar loop does.
// The kernel sets with AVX run the same transposes on 8 x 8 tiles of their
// own (kernels/time_major_tiles.inc) where the shape allows; these loops
// are the portable form and the rest of the shapes.
#pragma once

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moravex::engine {

namespace time_major_detail {

// to[t * to_row + c] = from[c * from_row + t] * (mask[c * T + t] * scale)
// (mask nullptr: a copy), c < C, t < T; plus_zero adds 0.0f last (-0
// becomes +0, as a sum onto a zeroed buffer does).
#if defined(__SSE2__)
// Four floats, or two and two zeros.
template <int kCount>
inline __m128 load_floats(const float* at) {
    if constexpr (kCount == 4) {
        return _mm_loadu_ps(at);
    } else {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    }
}

// The tile of from's rows i .. i + NI - 1 and columns j .. j + NJ - 1 (NI,
// NJ 4 or 2) to to's rows j .. and columns i ..: see transpose_block.
template <int NI, int NJ, bool kPlusZero, bool kMasked, bool kMaskByFromRow>
inline void transpose_tile(float* to, int to_row, const float* from, int from_row, const float* mask, int mask_row,
                           __m128 scale, int i, int j) {
    const __m128 zero = _mm_setzero_ps();
    __m128 r[4];
    for (int q = 0; q < 4; ++q) r[q] = q < NI ? load_floats<NJ>(from + (i + q) * from_row + j) : zero;
    if constexpr (kMasked) {
        __m128 m[4];
        if constexpr (kMaskByFromRow) {
            for (int q = 0; q < 4; ++q) m[q] = q < NI ? load_floats<NJ>(mask + (i + q) * mask_row + j) : zero;
        } else {
            for (int q = 0; q < 4; ++q) m[q] = q < NJ ? load_floats<NI>(mask + (j + q) * mask_row + i) : zero;
            _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
        }
        for (int q = 0; q < 4; ++q) r[q] = _mm_mul_ps(r[q], _mm_mul_ps(m[q], scale));
    }
    if constexpr (kPlusZero) {
        for (int q = 0; q < 4; ++q) r[q] = _mm_add_ps(r[q], zero);
    }
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    // r[q] is now row j + q of to, its lanes i .. i + 3
    for (int q = 0; q < NJ; ++q) {
        float* at = to + (j + q) * to_row + i;
        if constexpr (NI == 4) {
            _mm_storeu_ps(at, r[q]);
        } else {
            _mm_storel_pi(reinterpret_cast<__m64*>(at), r[q]);
        }
    }
}
#endif

// to[j * to_row + i] = from[i * from_row + j] * (mask * scale) (no mask: a
// copy), i < rows, j < cols, the mask element at i * mask_row + j
// (kMaskByFromRow) or at j * mask_row + i; kPlusZero adds 0.0f last (-0
// becomes +0, as a sum onto a zeroed buffer does).
template <bool kPlusZero, bool kMasked, bool kMaskByFromRow>
inline void transpose_block(float* to, int to_row, const float* from, int from_row, const float* mask, int mask_row,
                            float scale, int rows, int cols) {
    auto one = [&](int i, int j) {
        float v = from[i * from_row + j];
        if constexpr (kMasked) v = v * (mask[kMaskByFromRow ? i * mask_row + j : j * mask_row + i] * scale);
        if constexpr (kPlusZero) v = v + 0.0f;
        to[j * to_row + i] = v;
    };
    int i0 = 0;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale);
    auto row_block = [&](auto rows_here, int i) {
        constexpr int NI = decltype(rows_here)::value;
        int j0 = 0;
        for (; j0 + 4 <= cols; j0 += 4)
            transpose_tile<NI, 4, kPlusZero, kMasked, kMaskByFromRow>(to, to_row, from, from_row, mask, mask_row, s,
                                                                      i, j0);
        if (j0 + 2 <= cols) {
            transpose_tile<NI, 2, kPlusZero, kMasked, kMaskByFromRow>(to, to_row, from, from_row, mask, mask_row, s,
                                                                      i, j0);
            j0 += 2;
        }
        for (; j0 < cols; ++j0)
            for (int q = i; q < i + NI; ++q) one(q, j0);
    };
    for (; i0 + 4 <= rows; i0 += 4) row_block(std::integral_constant<int, 4>{}, i0);
    if (i0 + 2 <= rows) {
        row_block(std::integral_constant<int, 2>{}, i0);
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
        if (mask) {
            time_major_detail::transpose_block<false, true, true>(seq + b * C, B * C, in + b * T, B * T,
                                                                  mask + b * C * T, T, scale, C, T);
        } else {
            time_major_detail::transpose_block<false, false, true>(seq + b * C, B * C, in + b * T, B * T, nullptr,
                                                                   T, scale, C, T);
        }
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
        if (mask) {
            time_major_detail::transpose_block<true, true, false>(d_in + b * T, B * T, d_seq + b * C, B * C,
                                                                  mask + b * C * T, T, scale, T, C);
        } else {
            time_major_detail::transpose_block<true, false, false>(d_in + b * T, B * T, d_seq + b * C, B * C,
                                                                   nullptr, T, scale, T, C);
        }
    }
}

// to (cols, rows) = from (rows, cols) transposed, each element + 0.0f (the
// bits of a sum onto a zeroed buffer), on the tiles of the transposes above.
inline void transpose_plus_zero(float* to, const float* from, int rows, int cols) {
    time_major_detail::transpose_block<true, false, true>(to, rows, from, cols, nullptr, 0, 1.0f, rows, cols);
}

}  // namespace moravex::engine

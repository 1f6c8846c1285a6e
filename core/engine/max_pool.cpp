#include "engine/max_pool.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace moravex::engine {

namespace {

// count consecutive windows of P starting at x; argmax holds indices into
// the whole input, first + position.
template <int kFixed>
void pool_windows(float* __restrict out, int32_t* __restrict argmax, const float* __restrict x, int32_t first,
                  int count, int window) {
    const int P = kFixed > 0 ? kFixed : window;
    for (int i = 0; i < count; ++i) {
        int32_t best = i * P;
        float v = x[best];
        for (int j = 1; j < P; ++j) {
            const float cand = x[i * P + j];
            const bool take = (cand > v) | (cand != cand);  // a NaN wins
            best = take ? i * P + j : best;
            v = take ? cand : v;
        }
        out[i] = v;
        argmax[i] = first + best;
    }
}

// The default window of two as one compare per output: four times faster
// than the general loop, which the compiler vectorises less well; four
// outputs at a time on vectors (the pairs split into their first and second
// halves by two shuffles), the same compare and select per output.
void pool_pairs(float* __restrict out, int32_t* __restrict argmax, const float* __restrict x, int32_t first,
                int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i lane_offsets = _mm_setr_epi32(0, 2, 4, 6);
    for (; i + 4 <= count; i += 4) {
        const __m128 lo = _mm_loadu_ps(x + 2 * i), hi = _mm_loadu_ps(x + 2 * i + 4);
        const __m128 a = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 take = _mm_or_ps(_mm_cmpgt_ps(b, a), _mm_cmpunord_ps(b, b));  // a NaN wins
        _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(take, b), _mm_andnot_ps(take, a)));
        const __m128i base = _mm_add_epi32(_mm_set1_epi32(first + 2 * i), lane_offsets);
        // take is all ones (-1) where the second wins
        _mm_storeu_si128(reinterpret_cast<__m128i*>(argmax + i), _mm_sub_epi32(base, _mm_castps_si128(take)));
    }
#endif
    for (; i < count; ++i) {
        const float a = x[2 * i], b = x[2 * i + 1];
        const bool take = (b > a) | (b != b);  // a NaN wins
        out[i] = take ? b : a;
        argmax[i] = first + 2 * i + static_cast<int32_t>(take);
    }
}

// A compile-time window for the usual sizes lets the window loop vectorise.
void pool_run(float* out, int32_t* argmax, const float* x, int32_t first, int count, int P) {
    switch (P) {
        case 2: return pool_pairs(out, argmax, x, first, count);
        case 3: return pool_windows<3>(out, argmax, x, first, count, P);
        case 4: return pool_windows<4>(out, argmax, x, first, count, P);
        default: return pool_windows<0>(out, argmax, x, first, count, P);
    }
}

}  // namespace

void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P) {
    const int T = L / P;
    if (T * P == L) {
        // No remainder: the windows of all rows are one run.
        pool_run(out, argmax, in, 0, rows * T, P);
        return;
    }
    for (int r = 0; r < rows; ++r) pool_run(out + r * T, argmax + r * T, in + r * L, r * L, T, P);
}

void max_pool_window_forward(float* __restrict out, const float* __restrict in, int C, int L, int P) {
    const int T = L / P;
    for (int t = 0; t < T; ++t) {
        float* v = out + t * C;
        const float* first = in + t * P * C;
        for (int c = 0; c < C; ++c) v[c] = first[c];
        for (int j = 1; j < P; ++j) {
            const float* next = first + j * C;
            for (int c = 0; c < C; ++c) {
                const bool take = (next[c] > v[c]) | (next[c] != next[c]);  // a NaN wins
                v[c] = take ? next[c] : v[c];
            }
        }
    }
}

}  // namespace moravex::engine

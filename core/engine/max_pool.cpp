#include "engine/max_pool.hpp"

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
// than the general loop, which the compiler vectorises less well.
void pool_pairs(float* __restrict out, int32_t* __restrict argmax, const float* __restrict x, int32_t first,
                int count) {
    for (int i = 0; i < count; ++i) {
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

/*
 * Takes the maximum of each run of P values, through the kernel set for a batch and in plain loops
 * for one position-major window.
 */
#include "engine/max_pool.hpp"

namespace moravex::engine {

void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P,
                      const kernels::KernelSet& k) {
    const int T = L / P;
    if (T * P == L) {
        // No remainder: the windows of all rows are one run.
        k.max_pool_run(out, argmax, in, 0, rows * T, P);
        return;
    }
    // Passing r * L as the base keeps argmax relative to the whole of in. With L = 5, P = 2, each
    // row's fifth value is skipped.
    for (int r = 0; r < rows; ++r) k.max_pool_run(out + r * T, argmax + r * T, in + r * L, r * L, T, P);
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
                // Strict > keeps the first of equal maxima, and a NaN held in v stays, as
                // comparing with it is false.
                const bool take = (next[c] > v[c]) | (next[c] != next[c]);  // a NaN wins
                v[c] = take ? next[c] : v[c];
            }
        }
    }
}

}  // namespace moravex::engine

#include "engine/max_pool.hpp"

#include <cmath>

namespace cnnrnn::engine {

namespace {

// count consecutive windows of P starting at x; argmax holds indices into
// the whole input, first + position.
void pool_windows(float* out, int32_t* argmax, const float* x, int32_t first, int count, int P) {
    for (int i = 0; i < count; ++i) {
        int32_t best = i * P;
        float v = x[best];
        for (int j = 1; j < P; ++j) {
            const float cand = x[i * P + j];
            const bool take = cand > v || std::isnan(cand);
            best = take ? i * P + j : best;
            v = take ? cand : v;
        }
        out[i] = v;
        argmax[i] = first + best;
    }
}

}  // namespace

void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P) {
    const int T = L / P;
    if (T * P == L) {
        // No remainder: the windows of all rows are one run.
        pool_windows(out, argmax, in, 0, rows * T, P);
        return;
    }
    for (int r = 0; r < rows; ++r) pool_windows(out + r * T, argmax + r * T, in + r * L, r * L, T, P);
}

void max_pool_backward(float* d_in, const float* d_out, const int32_t* argmax, int rows, int T) {
    for (int i = 0; i < rows * T; ++i) d_in[argmax[i]] += d_out[i];
}

}  // namespace cnnrnn::engine

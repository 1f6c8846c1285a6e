#include "engine/max_pool.hpp"

#include <cmath>

namespace cnnrnn::engine {

void max_pool_forward(float* out, int32_t* argmax, const float* in, int rows, int L, int P) {
    const int T = L / P;
    for (int r = 0; r < rows; ++r) {
        const float* x = in + r * L;
        for (int t = 0; t < T; ++t) {
            int best = t * P;
            float v = x[best];
            for (int j = best + 1; j < (t + 1) * P; ++j) {
                const bool take = x[j] > v || std::isnan(x[j]);
                best = take ? j : best;
                v = take ? x[j] : v;
            }
            out[r * T + t] = v;
            argmax[r * T + t] = best;
        }
    }
}

void max_pool_backward(float* d_in, const float* d_out, const int32_t* argmax, int rows, int L, int T) {
    for (int r = 0; r < rows; ++r) {
        for (int t = 0; t < T; ++t) d_in[r * L + argmax[r * T + t]] += d_out[r * T + t];
    }
}

}  // namespace cnnrnn::engine

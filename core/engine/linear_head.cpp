#include "engine/linear_head.hpp"

namespace moravex::engine {

void linear_forward(float* out, const float* in, const float* weight, const float* bias, int B, int F) {
    // Each window's dot product is one chain of adds in the order of j;
    // eight windows' chains side by side, where one chain alone waited on
    // the add latency at every j.
    constexpr int kChains = 8;
    int b0 = 0;
    for (; b0 + kChains <= B; b0 += kChains) {
        float s[kChains] = {};
        for (int j = 0; j < F; ++j) {
            const float w = weight[j];
            for (int i = 0; i < kChains; ++i) s[i] += in[(b0 + i) * F + j] * w;
        }
        for (int i = 0; i < kChains; ++i) out[b0 + i] = s[i] + bias[0];
    }
    for (int b = b0; b < B; ++b) {
        const float* x = in + b * F;
        float s = 0.0f;
        for (int j = 0; j < F; ++j) s += x[j] * weight[j];
        out[b] = s + bias[0];
    }
}

}  // namespace moravex::engine

// nn.MSELoss with mean reduction over the B outputs.
#pragma once

namespace moravex::engine {

inline float mse_loss_forward(const float* out, const float* y, int B) {
    double s = 0.0;
    for (int b = 0; b < B; ++b) {
        const float e = out[b] - y[b];
        s += e * e;
    }
    return static_cast<float>(s / B);
}

// torch scales the difference by the float32 of 2 / B.
inline void mse_loss_backward(float* d_out, const float* out, const float* y, int B) {
    const float norm = static_cast<float>(2.0 / B);
    for (int b = 0; b < B; ++b) d_out[b] += (out[b] - y[b]) * norm;
}

}  // namespace moravex::engine

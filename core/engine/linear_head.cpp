/*
 * Takes the dot product of each sample's features with the weights, and in reverse spreads each
 * output gradient over weights, bias and inputs; the backward adds, so its targets must hold zeros
 * or earlier contributions.
 */
#include "engine/linear_head.hpp"

namespace moravex::engine {

void linear_forward(float* out, const float* in, const float* weight, const float* bias, int B, int F) {
    for (int b = 0; b < B; ++b) {
        const float* x = in + b * F;
        float s = 0.0f;
        for (int j = 0; j < F; ++j) s += x[j] * weight[j];
        out[b] = s + bias[0];
    }
}

void linear_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                     const float* weight, int B, int F) {
    // Gathers the batch's bias gradient locally, so d_bias is written once.
    float db = 0.0f;
    for (int b = 0; b < B; ++b) {
        const float g = d_out[b];
        const float* x = in + b * F;
        float* dx = d_in + b * F;
        for (int j = 0; j < F; ++j) {
            d_weight[j] += g * x[j];
            dx[j] += g * weight[j];
        }
        db += g;
    }
    d_bias[0] += db;
}

}  // namespace moravex::engine

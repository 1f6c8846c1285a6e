// The fc head: one output per sample from F = D*H features.
#pragma once

namespace moravex::engine {

// out (B) = in (B, F) . weight (F) + bias (1).
void linear_forward(float* out, const float* in, const float* weight, const float* bias, int B, int F);

// Adds into d_in (B, F), d_weight (F), d_bias (1).
void linear_backward(float* d_in, float* d_weight, float* d_bias, const float* d_out, const float* in,
                     const float* weight, int B, int F);

}  // namespace moravex::engine

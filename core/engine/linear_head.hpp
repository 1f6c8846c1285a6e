// The fc head: one output per sample from F = D*H features.
#pragma once

namespace moravex::engine {

// out (B) = in (B, F) . weight (F) + bias (1).
void linear_forward(float* out, const float* in, const float* weight, const float* bias, int B, int F);

// The backward is a pass of the kernel sets (KernelSet::linear_backward).

}  // namespace moravex::engine

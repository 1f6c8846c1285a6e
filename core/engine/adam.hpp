// torch.optim.Adam (PyTorch 1.13, single-tensor CPU path, no amsgrad) over
// the flat parameter array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/kernels/kernel_set.hpp"

namespace moravex::engine {

struct AdamState {
    std::vector<float> exp_avg;     // (parameter_count)
    std::vector<float> exp_avg_sq;  // (parameter_count)
    int64_t step = 0;
};

// One Adam step on the whole flat array:
//   g = grad + weight_decay * param            (only when weight_decay != 0)
//   m = beta1 * m + (1 - beta1) * g
//   v = beta2 * v + (1 - beta2) * g * g
//   param -= (lr / (1 - beta1^t)) * m / (sqrt(v) / sqrt(1 - beta2^t) + eps)
// with the scalar factors computed in double and the tensor arithmetic in
// float32, as torch does it. grad is each gradient times grad_scale (the
// clipping's coefficient, see clip_factor), one float32 product as the
// clipping's own.
void adam_step(float* parameters, const float* gradients, std::size_t count, AdamState& state, double lr,
               double weight_decay, double beta1 = 0.9, double beta2 = 0.999, double eps = 1e-8,
               const kernels::KernelSet& k = kernels::best_kernels(), float grad_scale = 1.0f);

}  // namespace moravex::engine

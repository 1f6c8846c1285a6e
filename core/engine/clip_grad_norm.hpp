// torch.nn.utils.clip_grad_norm_ over the flat gradient array.
#pragma once

#include <vector>

#include "engine/kernels/kernel_set.hpp"
#include "engine/parameter_layout.hpp"

namespace moravex::engine {

// clip_grad_norm_(params, max_norm) with the gradients split into the given
// slots: per-tensor 2-norms, the 2-norm of those, coefficient
// max_norm / (total + 1e-6) clamped at 1, applied to every gradient (also
// when it is 1). All in float32 like torch. Returns the total norm.
float clip_grad_norm(float* gradients, const std::vector<TensorSlot>& slots, double max_norm,
                     const kernels::KernelSet& k = kernels::best_kernels());

struct ClipFactor {
    float total_norm;
    float coefficient;  // what clip_grad_norm multiplies every gradient by
};

// The first half of clip_grad_norm alone, the gradients left as they are:
// Adam applies the coefficient as it reads each gradient, which saves the
// pass that scales them.
ClipFactor clip_factor(const float* gradients, const std::vector<TensorSlot>& slots, double max_norm,
                       const kernels::KernelSet& k = kernels::best_kernels());

}  // namespace moravex::engine

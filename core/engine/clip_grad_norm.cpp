#include "engine/clip_grad_norm.hpp"

#include <algorithm>
#include <cmath>

namespace moravex::engine {

ClipFactor clip_factor(const float* gradients, const std::vector<TensorSlot>& slots, double max_norm,
                       const kernels::KernelSet& k) {
    // torch stacks the per-tensor norms as float32 before taking their norm.
    double total_sq = 0.0;
    for (const TensorSlot& s : slots) {
        const float norm = static_cast<float>(std::sqrt(k.sum_squares(gradients + s.offset, s.count)));
        total_sq += static_cast<double>(norm) * norm;
    }
    const float total = static_cast<float>(std::sqrt(total_sq));
    // max_norm / (total + 1e-6) on a tensor is reciprocal(total + 1e-6) * max_norm;
    // std::min keeps a NaN coefficient, as torch.clamp does.
    const float coef = std::min(1.0f / (total + 1e-6f) * static_cast<float>(max_norm), 1.0f);
    return {total, coef};
}

float clip_grad_norm(float* gradients, const std::vector<TensorSlot>& slots, double max_norm,
                     const kernels::KernelSet& k) {
    const ClipFactor f = clip_factor(gradients, slots, max_norm, k);
    const TensorSlot& last = slots.back();
    k.scale(gradients, last.offset + last.count, f.coefficient);
    return f.total_norm;
}

}  // namespace moravex::engine

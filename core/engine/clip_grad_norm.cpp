#include "engine/clip_grad_norm.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace moravex::engine {

ClipFactor clip_factor(const float* gradients, const std::vector<TensorSlot>& slots, double max_norm,
                       const kernels::KernelSet& k) {
    // Each tensor's sum of squares; the largest two side by side, then the
    // next two, and so on (a network's slots fit the stack).
    constexpr std::size_t kPaired = 32;
    double sums[kPaired];
    const std::size_t n = slots.size();
    const bool paired = n <= kPaired;
    if (paired) {
        std::size_t order[kPaired];
        std::iota(order, order + n, std::size_t{0});
        std::stable_sort(order, order + n,
                         [&](std::size_t a, std::size_t b) { return slots[a].count > slots[b].count; });
        std::size_t i = 0;
        for (; i + 1 < n; i += 2) {
            const TensorSlot& a = slots[order[i]];
            const TensorSlot& b = slots[order[i + 1]];
            double both[2];
            k.sum_squares_pair(both, gradients + a.offset, a.count, gradients + b.offset, b.count);
            sums[order[i]] = both[0];
            sums[order[i + 1]] = both[1];
        }
        if (i < n) sums[order[i]] = k.sum_squares(gradients + slots[order[i]].offset, slots[order[i]].count);
    }
    // torch stacks the per-tensor norms as float32 before taking their norm.
    double total_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const TensorSlot& s = slots[i];
        const double sum_sq = paired ? sums[i] : k.sum_squares(gradients + s.offset, s.count);
        const float norm = static_cast<float>(std::sqrt(sum_sq));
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

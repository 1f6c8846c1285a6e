#include <algorithm>
#include <cmath>

#include "engine/lane_sum.hpp"
#include "engine/network.hpp"

namespace cnnrnn::engine {

float clip_grad_norm(float* gradients, const std::vector<TensorSlot>& slots, double max_norm) {
    // torch stacks the per-tensor norms as float32 before taking their norm.
    double total_sq = 0.0;
    for (const TensorSlot& s : slots) {
        const float* g = gradients + s.offset;
        const double sq = lane_sum<double>(static_cast<int>(s.count), [g](int i) {
            const double v = g[i];
            return v * v;
        });
        const float norm = static_cast<float>(std::sqrt(sq));
        total_sq += static_cast<double>(norm) * norm;
    }
    const float total = static_cast<float>(std::sqrt(total_sq));
    // max_norm / (total + 1e-6) on a tensor is reciprocal(total + 1e-6) * max_norm;
    // std::min keeps a NaN coefficient, as torch.clamp does.
    const float coef = std::min(1.0f / (total + 1e-6f) * static_cast<float>(max_norm), 1.0f);
    for (const TensorSlot& s : slots) {
        float* g = gradients + s.offset;
        for (std::size_t i = 0; i < s.count; ++i) g[i] *= coef;
    }
    return total;
}

}  // namespace cnnrnn::engine

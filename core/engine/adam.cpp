#include <cmath>
#include <stdexcept>

#include "engine/network.hpp"

namespace cnnrnn::engine {

void adam_step(float* parameters, const float* gradients, std::size_t count, AdamState& state, double lr,
               double weight_decay, double beta1, double beta2, double eps) {
    if (state.exp_avg.empty() && state.exp_avg_sq.empty() && state.step == 0) {
        // torch creates the moments lazily on the first step.
        state.exp_avg.assign(count, 0.0f);
        state.exp_avg_sq.assign(count, 0.0f);
    }
    if (state.exp_avg.size() != count || state.exp_avg_sq.size() != count) {
        throw std::invalid_argument("Adam state does not match the parameter count");
    }
    ++state.step;
    const double step = static_cast<double>(state.step);
    const double bias_correction1 = 1.0 - std::pow(beta1, step);
    const double bias_correction2 = 1.0 - std::pow(beta2, step);
    const double step_size = lr / bias_correction1;

    // torch hands each Python double to the float32 kernels as float32.
    const float decay = static_cast<float>(weight_decay);
    const float b1 = static_cast<float>(beta1), one_minus_b1 = static_cast<float>(1.0 - beta1);
    const float b2 = static_cast<float>(beta2), one_minus_b2 = static_cast<float>(1.0 - beta2);
    const float correction2_sqrt = static_cast<float>(std::sqrt(bias_correction2));
    const float epsilon = static_cast<float>(eps);
    const float neg_step_size = static_cast<float>(-step_size);

    float* m = state.exp_avg.data();
    float* v = state.exp_avg_sq.data();
    for (std::size_t i = 0; i < count; ++i) {
        // The fma calls are where torch's vector kernels fuse (add with alpha).
        float g = gradients[i];
        if (weight_decay != 0.0) g = std::fma(parameters[i], decay, g);
        m[i] = std::fma(g, one_minus_b1, m[i] * b1);
        v[i] = v[i] * b2 + one_minus_b2 * g * g;
        const float denom = std::sqrt(v[i]) / correction2_sqrt + epsilon;
        parameters[i] = parameters[i] + neg_step_size * m[i] / denom;
    }
}

}  // namespace cnnrnn::engine

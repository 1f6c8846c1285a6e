/*
 * Runs one Adam update over a flat parameter array: the caller's state carries the moments and
 * step count between calls, the scalar factors are computed once here, and the kernel set does the
 * per-element work.
 */
#include "engine/adam.hpp"

#include <cmath>
#include <stdexcept>

namespace moravex::engine {

void adam_step(float* parameters, const float* gradients, std::size_t count, AdamState& state, double lr,
               double weight_decay, double beta1, double beta2, double eps,
               const kernels::KernelSet& k, float grad_scale) {
    if (state.exp_avg.empty() && state.exp_avg_sq.empty() && state.step == 0) {
        // torch creates the moments lazily on the first step.
        state.exp_avg.assign(count, 0.0f);
        state.exp_avg_sq.assign(count, 0.0f);
    }
    // Moments of another length stop here, before the step count or any parameter has changed.
    if (state.exp_avg.size() != count || state.exp_avg_sq.size() != count) {
        throw std::invalid_argument("Adam state does not match the parameter count");
    }
    // Counted before the powers are taken, since at step 0 both corrections would be 0 and the
    // step size would divide by zero.
    ++state.step;
    const double step = static_cast<double>(state.step);
    const double bias_correction1 = 1.0 - std::pow(beta1, step);
    const double bias_correction2 = 1.0 - std::pow(beta2, step);

    // torch hands each Python double to the float32 kernels as float32.
    kernels::AdamFactors f;
    f.decay = static_cast<float>(weight_decay);
    f.use_decay = weight_decay != 0.0;
    f.beta1 = static_cast<float>(beta1);
    // Subtracted in double, then rounded: 1.0f - 0.9f gives a slightly different float.
    f.one_minus_beta1 = static_cast<float>(1.0 - beta1);
    f.beta2 = static_cast<float>(beta2);
    f.one_minus_beta2 = static_cast<float>(1.0 - beta2);
    f.correction2_sqrt = static_cast<float>(std::sqrt(bias_correction2));
    f.eps = static_cast<float>(eps);
    // At step 1 with lr 0.001 and beta1 0.9 this is -(0.001 / 0.1) = -0.01.
    f.neg_step_size = static_cast<float>(-(lr / bias_correction1));
    f.grad_scale = grad_scale;
    k.adam(parameters, gradients, state.exp_avg.data(), state.exp_avg_sq.data(), count, f);
}

}  // namespace moravex::engine

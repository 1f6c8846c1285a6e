// ReLU, usable in place (out == in).
#pragma once

#include <cstddef>

namespace cnnrnn::engine {

inline void relu_forward(float* out, const float* in, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

// The mask is taken from the output: positive outputs pass the gradient.
inline void relu_backward(float* d_in, const float* d_out, const float* out, std::size_t n) {
    // Both loads unconditional, so the select is a blend, not a branch.
    for (std::size_t i = 0; i < n; ++i) {
        const float g = d_out[i];
        d_in[i] += out[i] > 0.0f ? g : 0.0f;
    }
}

}  // namespace cnnrnn::engine

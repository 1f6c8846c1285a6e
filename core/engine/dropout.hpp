// Dropout with caller-supplied draws: x * (mask / keep), keep = float(1 - p),
// the float32 noise torch builds with bernoulli_(1 - p).div_(1 - p).
#pragma once

#include <cstddef>

namespace cnnrnn::engine {

inline void dropout_forward(float* out, const float* in, const float* mask, float keep, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * (mask[i] / keep);
}

inline void dropout_backward(float* d_in, const float* d_out, const float* mask, float keep, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d_in[i] += d_out[i] * (mask[i] / keep);
}

}  // namespace cnnrnn::engine

// Dropout with caller-supplied draws (0 or 1): x * (mask * scale) with
// scale = 1.0f / float(1 - p). For 0/1 draws that is exactly the float32
// noise torch builds with bernoulli_(1 - p).div_(1 - p).
#pragma once

#include <cstddef>

namespace moravex::engine {

// Data and mask in the same layout.
inline void dropout_forward(float* out, const float* in, const float* mask, float scale, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * (mask[i] * scale);
}

inline void dropout_backward(float* d_in, const float* d_out, const float* mask, float scale, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d_in[i] += d_out[i] * (mask[i] * scale);
}

}  // namespace moravex::engine

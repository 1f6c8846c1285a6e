// Dropout with caller-supplied draws (0 or 1): x * (mask * scale) with
// scale = 1.0f / float(1 - p). For 0/1 draws that is exactly the float32
// noise torch builds with bernoulli_(1 - p).div_(1 - p).
#pragma once

#include <cstddef>

namespace cnnrnn::engine {

// Data and mask in the same layout.
inline void dropout_forward(float* out, const float* in, const float* mask, float scale, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * (mask[i] * scale);
}

inline void dropout_backward(float* d_in, const float* d_out, const float* mask, float scale, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d_in[i] += d_out[i] * (mask[i] * scale);
}

// Channel-major data (C, B, T) under a mask in torch's (B, C, T) order.
inline void dropout_channel_major_forward(float* out, const float* in, const float* mask, float scale, int B, int C,
                                          int T) {
    for (int c = 0; c < C; ++c) {
        for (int b = 0; b < B; ++b) {
            const std::size_t row = static_cast<std::size_t>(c * B + b) * T;
            dropout_forward(out + row, in + row, mask + static_cast<std::size_t>(b * C + c) * T, scale, T);
        }
    }
}

inline void dropout_channel_major_backward(float* d_in, const float* d_out, const float* mask, float scale, int B,
                                           int C, int T) {
    for (int c = 0; c < C; ++c) {
        for (int b = 0; b < B; ++b) {
            const std::size_t row = static_cast<std::size_t>(c * B + b) * T;
            dropout_backward(d_in + row, d_out + row, mask + static_cast<std::size_t>(b * C + c) * T, scale, T);
        }
    }
}

}  // namespace cnnrnn::engine

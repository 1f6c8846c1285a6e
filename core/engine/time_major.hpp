// The transpose(1, 2) in front of the recurrent layer, with the dropout
// before it applied on the way: the channel-major front end (C, B, T)
// becomes time major (T, B, C), so that each time step is one contiguous
// (B, C) block and the input projection of all steps is one matrix product.
#pragma once

namespace cnnrnn::engine {

// seq (T, B, C) = in (C, B, T) * (mask * scale); mask in torch's (B, C, T)
// order, nullptr for no dropout (the dropout_forward product otherwise).
inline void time_major_forward(float* seq, const float* in, const float* mask, float scale, int B, int C, int T) {
    for (int c = 0; c < C; ++c) {
        for (int b = 0; b < B; ++b) {
            const float* row = in + (c * B + b) * T;
            const float* m = mask ? mask + (b * C + c) * T : nullptr;
            for (int t = 0; t < T; ++t) seq[(t * B + b) * C + c] = m ? row[t] * (m[t] * scale) : row[t];
        }
    }
}

// d_in (C, B, T) += d_seq (T, B, C) * (mask * scale).
inline void time_major_backward(float* d_in, const float* d_seq, const float* mask, float scale, int B, int C,
                                int T) {
    for (int c = 0; c < C; ++c) {
        for (int b = 0; b < B; ++b) {
            float* row = d_in + (c * B + b) * T;
            const float* m = mask ? mask + (b * C + c) * T : nullptr;
            for (int t = 0; t < T; ++t) {
                const float g = d_seq[(t * B + b) * C + c];
                row[t] += m ? g * (m[t] * scale) : g;
            }
        }
    }
}

}  // namespace cnnrnn::engine

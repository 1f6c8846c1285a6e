// The transpose(1, 2) in front of the recurrent layer: the channel-major
// front end (C, B, T) becomes time major (T, B, C), so that each time step
// is one contiguous (B, C) block and the input projection of all steps is
// one matrix product.
#pragma once

namespace cnnrnn::engine {

inline void time_major_forward(float* seq, const float* in, int B, int C, int T) {
    for (int c = 0; c < C; ++c)
        for (int b = 0; b < B; ++b)
            for (int t = 0; t < T; ++t) seq[(t * B + b) * C + c] = in[(c * B + b) * T + t];
}

inline void time_major_backward(float* d_in, const float* d_seq, int B, int C, int T) {
    for (int c = 0; c < C; ++c)
        for (int b = 0; b < B; ++b)
            for (int t = 0; t < T; ++t) d_in[(c * B + b) * T + t] += d_seq[(t * B + b) * C + c];
}

}  // namespace cnnrnn::engine

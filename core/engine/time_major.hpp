// The transpose(1, 2) in front of the recurrent layer, written time major:
// (B, C, T) -> (T, B, C), so that each time step is one contiguous (B, C)
// block and the input projection of all steps is one matrix product.
#pragma once

namespace cnnrnn::engine {

inline void time_major_forward(float* seq, const float* in, int B, int C, int T) {
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < T; ++t) seq[(t * B + b) * C + c] = in[(b * C + c) * T + t];
}

inline void time_major_backward(float* d_in, const float* d_seq, int B, int C, int T) {
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < T; ++t) d_in[(b * C + c) * T + t] += d_seq[(t * B + b) * C + c];
}

}  // namespace cnnrnn::engine

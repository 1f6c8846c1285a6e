// The transpose(1, 2) in front of the recurrent layer, with the dropout
// before it applied on the way: the channel-major front end (C, B, T)
// becomes time major (T, B, C), so that each time step is one contiguous
// (B, C) block and the input projection of all steps is one matrix product.
#pragma once

namespace moravex::engine {

// seq (T, B, C) = in (C, B, T) * (mask * scale); mask in torch's (B, C, T)
// order, nullptr for no dropout (the dropout_forward product otherwise).
inline void time_major_forward(float* seq, const float* in, const float* mask, float scale, int B, int C, int T) {
    // Row (t, b) of seq is written whole; its C values come from C rows of in.
    const int channel_stride = B * T;
    for (int b = 0; b < B; ++b) {
        const float* from = in + b * T;
        const float* m = mask ? mask + b * C * T : nullptr;
        for (int t = 0; t < T; ++t) {
            float* to = seq + (t * B + b) * C;
            if (m) {
                for (int c = 0; c < C; ++c) to[c] = from[c * channel_stride + t] * (m[c * T + t] * scale);
            } else {
                for (int c = 0; c < C; ++c) to[c] = from[c * channel_stride + t];
            }
        }
    }
}

// d_in (C, B, T) = d_seq (T, B, C) * (mask * scale), written whole: the
// gradient's one writer, the + 0.0f being the sum onto a zeroed buffer it
// replaces (-0 becomes +0).
inline void time_major_backward(float* d_in, const float* d_seq, const float* mask, float scale, int B, int C,
                                int T) {
    // Row (t, b) of d_seq is read whole, its C values going to C rows of d_in.
    const int channel_stride = B * T;
    for (int b = 0; b < B; ++b) {
        float* to = d_in + b * T;
        const float* m = mask ? mask + b * C * T : nullptr;
        for (int t = 0; t < T; ++t) {
            const float* from = d_seq + (t * B + b) * C;
            if (m) {
                for (int c = 0; c < C; ++c) to[c * channel_stride + t] = from[c] * (m[c * T + t] * scale) + 0.0f;
            } else {
                for (int c = 0; c < C; ++c) to[c * channel_stride + t] = from[c] + 0.0f;
            }
        }
    }
}

}  // namespace moravex::engine

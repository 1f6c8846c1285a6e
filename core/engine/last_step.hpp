// out[:, -1, :] of the recurrent output: h of the forward direction's last
// step, then (D == 2) h of the reverse direction at that position.
#pragma once

#include <algorithm>

namespace moravex::engine {

// feat (B, D*H); h_forward, h_reverse (B, H), h_reverse nullptr when D == 1.
inline void last_step_forward(float* feat, const float* h_forward, const float* h_reverse, int B, int H) {
    const int F = h_reverse ? 2 * H : H;
    for (int b = 0; b < B; ++b) {
        std::copy(h_forward + b * H, h_forward + (b + 1) * H, feat + b * F);
        if (h_reverse) std::copy(h_reverse + b * H, h_reverse + (b + 1) * H, feat + b * F + H);
    }
}

inline void last_step_backward(float* d_forward, float* d_reverse, const float* d_feat, int B, int H) {
    const int F = d_reverse ? 2 * H : H;
    for (int b = 0; b < B; ++b) {
        for (int j = 0; j < H; ++j) d_forward[b * H + j] += d_feat[b * F + j];
        if (d_reverse) {
            for (int j = 0; j < H; ++j) d_reverse[b * H + j] += d_feat[b * F + H + j];
        }
    }
}

}  // namespace moravex::engine

/*
 * Runs one GRU step over a batch, forward and backward: products with the previous state go
 * through the gemm, and the kernel set's own GRU functions do the rest.
 */
#include <algorithm>

#include "engine/recurrent_cells.hpp"

namespace moravex::engine {

void gru_cell_forward(const KernelSet& k, float* h, float* hidden_n, float* gates, const float* h_prev,
                      const HiddenWeights& w_rz, const HiddenWeights& w_n, const float* b_hh, int B, int H) {
    const int GH = 3 * H;
    // Each row starts from the third H-wide slice of b_hh; with a null h_prev no product follows,
    // so hidden_n stays at that bias.
    for (int b = 0; b < B; ++b) std::copy(b_hh + 2 * H, b_hh + 3 * H, hidden_n + b * H);
    if (h_prev) {
        hidden_product(k, gates, GH, h_prev, w_rz, 2 * H, B, H);
        hidden_product(k, hidden_n, H, h_prev, w_n, H, B, H);
    }
    k.gru_forward(h, gates, hidden_n, h_prev, B, H);
}

void gru_cell_backward(const KernelSet& k, float* d_gates, float* d_hidden_gates, float* d_h, const float* gates,
                       const float* hidden_n, const float* h_prev, const kernels::PackedB& packed_w_hh, int B, int H) {
    // Must precede the product below, which reads d_hidden_gates and adds into d_h.
    k.gru_backward(d_gates, d_hidden_gates, d_h, gates, hidden_n, h_prev, B, H);
    // d_h_prev = d_h * z + d_hidden_gates W_hh
    if (h_prev) k.gemm(d_h, H, d_hidden_gates, 3 * H, 1, packed_w_hh, B, H, 3 * H, true);
}

}  // namespace moravex::engine

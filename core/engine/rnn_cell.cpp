/*
 * Runs the tanh cell in place: the hidden product must reach h before the activation, and going
 * back, d_gates must be written before the gemm replaces d_h with h_prev's gradient.
 */
#include "engine/recurrent_cells.hpp"

namespace moravex::engine {

void rnn_cell_forward(const KernelSet& k, float* h, const float* h_prev, const HiddenWeights& w_hh, int B, int H) {
    if (h_prev) hidden_product(k, h, H, h_prev, w_hh, H, B, H);
    k.rnn_forward(h, B, H);
}

void rnn_cell_backward(const KernelSet& k, float* d_gates, float* d_h, const float* h, bool has_prev,
                       const kernels::PackedB& packed_w_hh, int B, int H) {
    k.rnn_backward(d_gates, d_h, h, B, H);
    if (has_prev) k.gemm(d_h, H, d_gates, H, 1, packed_w_hh, B, H, H, false);
}

}  // namespace moravex::engine

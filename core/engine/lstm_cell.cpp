/*
 * Runs one LSTM time step by adding the recurrent product to the gate inputs and handing them to
 * the kernel set's gate math, with the backward in the opposite order.
 */
#include "engine/recurrent_cells.hpp"

namespace moravex::engine {

void lstm_cell_forward(const KernelSet& k, float* h, float* c, float* c_tanh, float* gates, const float* h_prev,
                       const float* c_prev, const HiddenWeights& w_hh, int B, int H) {
    if (h_prev) hidden_product(k, gates, 4 * H, h_prev, w_hh, 4 * H, B, H);
    k.lstm_forward(h, c, c_tanh, gates, c_prev, B, H);
}

void lstm_cell_backward(const KernelSet& k, float* d_gates, float* d_h, float* d_c, const float* gates,
                        const float* c_tanh, const float* c_prev, const kernels::PackedB& packed_w_hh, int B, int H) {
    // Has to come first: the product below overwrites d_h with the gradient of the previous step's
    // h.
    k.lstm_backward(d_gates, d_h, d_c, gates, c_tanh, c_prev, B, H);
    // d_h_prev = d_gates W_hh
    if (c_prev) k.gemm(d_h, H, d_gates, 4 * H, 1, packed_w_hh, B, H, 4 * H, false);
}

}  // namespace moravex::engine

// One time step of each recurrent cell, forward and backward: the hidden
// product through the kernel set's gemm (or gemv, see HiddenWeights) and the
// gate math through its element-wise kernels. The input projection of all
// steps is done by the layer. A nullptr previous state is the zero initial
// state (no hidden product). Gate blocks are (B, G*H).
#pragma once

#include "engine/kernels/kernel_table.hpp"

namespace moravex::engine {

using kernels::KernelSet;

// Rows of W_hh that feed one product: their transpose (H, N) packed for
// the gemm, or, with packed_t unset (a batch of one in the batch forward),
// the rows themselves (N, H) for the gemv.
struct HiddenWeights {
    const float* rows;
    kernels::PackedB packed_t;
};

// out (B, N), row stride ldc, += h_prev (B, H) W^T.
inline void hidden_product(const KernelSet& k, float* out, int ldc, const float* h_prev, const HiddenWeights& w, int N,
                           int B, int H) {
    if (w.packed_t.data) {
        k.gemm(out, ldc, h_prev, H, 1, w.packed_t, B, N, H, true);
    } else {
        k.gemv(out, w.rows, h_prev, N, H, true);
    }
}

// h (B, H) arrives holding x W_ih^T + b_ih + b_hh and leaves holding
// tanh(that + h_prev W_hh^T); it doubles as the gate buffer.
void rnn_cell_forward(const KernelSet& k, float* h, const float* h_prev, const HiddenWeights& w_hh, int B, int H);

// Writes d_gates (B, H); d_h (B, H) holds the gradient of this step's h and
// leaves holding that of h_prev (untouched when there is no h_prev).
// packed_w_hh is W_hh (G*H, H) as the gemm's B.
void rnn_cell_backward(const KernelSet& k, float* d_gates, float* d_h, const float* h, bool has_prev,
                       const kernels::PackedB& packed_w_hh, int B, int H);

// gates (B, 4H) arrives holding x W_ih^T + b_ih + b_hh and leaves holding
// the activations i, f, g, o; writes h, c and c_tanh = tanh(c), all (B, H).
void lstm_cell_forward(const KernelSet& k, float* h, float* c, float* c_tanh, float* gates, const float* h_prev,
                       const float* c_prev, const HiddenWeights& w_hh, int B, int H);

// Writes d_gates (B, 4H) of the pre-activations; d_h and d_c (B, H) move
// from this step's h and c to h_prev and c_prev.
void lstm_cell_backward(const KernelSet& k, float* d_gates, float* d_h, float* d_c, const float* gates,
                        const float* c_tanh, const float* c_prev, const kernels::PackedB& packed_w_hh, int B, int H);

// gates (B, 3H) arrives holding x W_ih^T + b_ih + (b_hr, b_hz, 0) and leaves
// holding r, z, n; hidden_n (B, H) gets W_hn h_prev + b_hn, which r gates.
// w_rz are the rows of r and z (2H, H), w_n those of n (H, H).
void gru_cell_forward(const KernelSet& k, float* h, float* hidden_n, float* gates, const float* h_prev,
                      const HiddenWeights& w_rz, const HiddenWeights& w_n, const float* b_hh, int B, int H);

// Writes the pre-activation gradients of the input side, d_gates (B, 3H),
// and of the hidden side, d_hidden_gates (B, 3H), which differ in the n
// part; d_h moves from h to h_prev.
void gru_cell_backward(const KernelSet& k, float* d_gates, float* d_hidden_gates, float* d_h, const float* gates,
                       const float* hidden_n, const float* h_prev, const kernels::PackedB& packed_w_hh, int B, int H);

}  // namespace moravex::engine

// One recurrent layer in one direction over S time steps (time major),
// zero initial state. The reverse direction of the bidirectional network is
// this layer run over the last time step alone: out[:, -1] of the reverse
// pass is its first step, taken from a zero state.
#pragma once

#include <cstddef>

#include "engine/cell_type.hpp"
#include "engine/kernels/kernel_table.hpp"
#include "engine/recurrent_cells.hpp"

namespace moravex::engine {

struct RecurrentDims {
    CellType cell;
    int steps;   // S
    int batch;   // B
    int input;   // C
    int hidden;  // H
    int gates;   // G
};

template <typename T>
struct RecurrentTensors {
    T* w_ih;  // (G*H, C)
    T* w_hh;  // (G*H, H)
    T* b_ih;  // (G*H)
    T* b_hh;  // (G*H)
};
using RecurrentWeights = RecurrentTensors<const float>;
using RecurrentGradients = RecurrentTensors<float>;

// The saved state of one direction; unused members are nullptr.
struct RecurrentBuffers {
    float* gates;           // (S, B, G*H) input projection, then the gate activations
    float* hidden;          // (S, B, H) h of every step; the same memory as gates for the plain RNN
    float* cell;            // (S, B, H) LSTM c
    float* cell_tanh;       // (S, B, H) LSTM tanh(c)
    float* hidden_n;        // (S, B, H) GRU W_hn h + b_hn
    float* bias;            // (G*H) biases folded into the input projection
    float* w_ih_t;          // W_ih^T (C, G*H) packed, when the projection runs on the gemm
    float* w_hh_t;          // W_hh^T (H, G*H) packed (GRU: W_hr, W_hz), when the hidden product runs on the gemm
    float* w_hn_t;          // GRU: W_hn^T (H, H) packed beside them
    float* d_gates;         // (S, B, G*H) scratch: gate pre-activation gradients (LSTM, GRU: over gates)
    float* d_hidden_gates;  // (S, B, G*H) scratch, GRU: the hidden side of them
    float* sums;            // (G*H) scratch: the bias gradients' column sums
    float* d_w_ih_t;        // (C, G*H) scratch: d_W_ih transposed, for an input of one vector or less
    float* pack;            // scratch: the backward's packed B operand, see layer_pack_size
    float* d_h;             // (B, H) gradient of h of the last step, zeroed per step
    float* d_c;             // (B, H) LSTM gradient of c, zeroed per step
};

// The weights of one direction as the forward reads them: the biases
// folded, and either the rows of W_ih and W_hh for the gemv (unpacked, a
// batch of one) or their transposes packed for the gemm. The batch forward
// prepares them per call, rows for a batch of one; the prepared
// batch-of-one forward once, packed, as its one-row gemm sums each column
// in the order of a batch's rows.
struct PreparedRecurrent {
    const float* bias;        // (G*H) b_ih + b_hh, without the GRU's b_hn
    const float* b_hh;        // (G*H) GRU: b_hn is its last H
    const float* w_ih;        // (G*H, C) rows for the gemv; nullptr when packed
    kernels::PackedB w_ih_t;  // W_ih^T (C, G*H) packed; data nullptr: the gemv
    HiddenWeights hh;         // W_hh (GRU: W_hr and W_hz)
    HiddenWeights hh_n;       // GRU: W_hn
};

// Folds the biases into buf.bias and, when `packed`, packs the transposes
// into buf.w_ih_t, buf.w_hh_t and buf.w_hn_t. The result points into buf,
// and into w for what it does not copy (the rows, b_hh).
PreparedRecurrent prepare_recurrent(RecurrentBuffers& buf, const RecurrentWeights& w, const RecurrentDims& d,
                                    bool packed, const kernels::KernelSet& k);

// Floats of RecurrentBuffers::pack: the largest operand the backward packs
// (a weight, the input, the hidden states or the gate gradients of all steps).
std::size_t layer_pack_size(const RecurrentDims& d);

// seq (S, B, C); leaves h of the last step at buf.hidden + (S - 1) * B * H.
void recurrent_forward(RecurrentBuffers& buf, const float* seq, const PreparedRecurrent& w, const RecurrentDims& d,
                       const kernels::KernelSet& k);

// buf.d_h holds the gradient of the last step's h. Adds into d_seq
// (S, B, C), or writes it (0 + the sums) unless add_to_d_seq; writes every
// weight gradient (w_ih, w_hh, b_ih, b_hh). Written, each is what the sum
// onto a zeroed buffer would be, to the bit.
void recurrent_backward(float* d_seq, const RecurrentGradients& g, RecurrentBuffers& buf, const float* seq,
                        const RecurrentWeights& w, const RecurrentDims& d, bool add_to_d_seq,
                        const kernels::KernelSet& k);

}  // namespace moravex::engine

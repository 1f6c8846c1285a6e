// One time step of each recurrent cell, forward and backward. The input
// projection of all steps is done by the layer; a step adds the hidden
// product and applies the gate activations. A nullptr previous state is the
// zero initial state (no hidden product). Gate blocks are (B, G*H).
#pragma once

namespace cnnrnn::engine {

// h (B, H) arrives holding x W_ih^T + b_ih + b_hh and leaves holding
// tanh(that + h_prev W_hh^T); it doubles as the gate buffer.
void rnn_cell_forward(float* h, const float* h_prev, const float* w_hh, int B, int H);

// Writes d_gates (B, H); d_h (B, H) holds the gradient of this step's h and
// leaves holding that of h_prev (untouched when there is no h_prev).
void rnn_cell_backward(float* d_gates, float* d_h, const float* h, bool has_prev, const float* w_hh, int B, int H);

// gates (B, 4H) arrives holding x W_ih^T + b_ih + b_hh and leaves holding
// the activations i, f, g, o; writes h, c and c_tanh = tanh(c), all (B, H).
void lstm_cell_forward(float* h, float* c, float* c_tanh, float* gates, const float* h_prev, const float* c_prev,
                       const float* w_hh, int B, int H);

// Writes d_gates (B, 4H) of the pre-activations; d_h and d_c (B, H) move
// from this step's h and c to h_prev and c_prev.
void lstm_cell_backward(float* d_gates, float* d_h, float* d_c, const float* gates, const float* c_tanh,
                        const float* c_prev, const float* w_hh, int B, int H);

// gates (B, 3H) arrives holding x W_ih^T + b_ih + (b_hr, b_hz, 0) and leaves
// holding r, z, n; hidden_n (B, H) gets W_hn h_prev + b_hn, which r gates.
void gru_cell_forward(float* h, float* hidden_n, float* gates, const float* h_prev, const float* w_hh,
                      const float* b_hh, int B, int H);

// Writes the pre-activation gradients of the input side, d_gates (B, 3H),
// and of the hidden side, d_hidden_gates (B, 3H), which differ in the n
// part; d_h moves from h to h_prev.
void gru_cell_backward(float* d_gates, float* d_hidden_gates, float* d_h, const float* gates, const float* hidden_n,
                       const float* h_prev, const float* w_hh, int B, int H);

}  // namespace cnnrnn::engine

#include "engine/recurrent_layer.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "engine/kernels/gemm_pack.hpp"
#include "engine/time_major.hpp"

namespace moravex::engine {

using kernels::pack_b;
using kernels::pack_transposed;
using kernels::packed_size;

namespace {

// out = 0 + in: the bits of a sum onto a zeroed gradient (-0 becomes +0),
// written instead of zeroing the gradient first.
void write_plus_zero(float* out, const float* in, int n) {
    for (int i = 0; i < n; ++i) out[i] = 0.0f + in[i];
}

}  // namespace

PreparedRecurrent prepare_recurrent(RecurrentBuffers& buf, const RecurrentWeights& w, const RecurrentDims& d,
                                    bool packed, const KernelSet& k) {
    const int S = d.steps, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    const bool gru = d.cell == CellType::GRU;
    // Every bias that is added outside the reset gate goes into the projection.
    for (int j = 0; j < GH; ++j) buf.bias[j] = w.b_ih[j] + (gru && j >= 2 * H ? 0.0f : w.b_hh[j]);
    PreparedRecurrent p{buf.bias, w.b_hh, w.w_ih, {}, {w.w_hh, {}}, {w.w_hh + 2 * H * H, {}}};
    if (!packed) return p;
    p.w_ih = nullptr;
    p.w_ih_t = pack_transposed(buf.w_ih_t, w.w_ih, GH, C, k);
    p.hh.rows = p.hh_n.rows = nullptr;
    // A single step never sees a previous state, so never the hidden product.
    if (S > 1) {
        p.hh.packed_t = pack_transposed(buf.w_hh_t, w.w_hh, gru ? 2 * H : GH, H, k);
        if (gru) p.hh_n.packed_t = pack_transposed(buf.w_hn_t, w.w_hh + 2 * H * H, H, H, k);
    }
    return p;
}

std::size_t layer_pack_size(const RecurrentDims& d) {
    const int S = d.steps, B = d.batch, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    return std::max({packed_size(GH, H), packed_size(GH, C), packed_size(S * B, C), packed_size(S * B, H),
                     packed_size(S * B, GH)});
}

void recurrent_forward(RecurrentBuffers& buf, const float* seq, const PreparedRecurrent& w, const RecurrentDims& d,
                       const KernelSet& k) {
    const int S = d.steps, B = d.batch, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    const int block = B * GH, state = B * H;

    // gates (S*B, GH) = bias + seq (S*B, C) W_ih^T
    if (w.w_ih_t.data) {
        k.gemm_add_row(buf.gates, GH, seq, C, 1, w.w_ih_t, S * B, GH, C, w.bias);
    } else {
        for (int r = 0; r < S * B; ++r) {
            float* row = buf.gates + static_cast<std::ptrdiff_t>(r) * GH;
            std::copy(w.bias, w.bias + GH, row);
            k.gemv(row, w.w_ih, seq + r * C, GH, C, true);
        }
    }

    for (int t = 0; t < S; ++t) {
        const float* h_prev = t > 0 ? buf.hidden + (t - 1) * state : nullptr;
        float* h = buf.hidden + t * state;
        switch (d.cell) {
            case CellType::RNN:
                assert(buf.hidden == buf.gates);
                rnn_cell_forward(k, h, h_prev, w.hh, B, H);
                break;
            case CellType::LSTM:
                lstm_cell_forward(k, h, buf.cell + t * state, buf.cell_tanh + t * state, buf.gates + t * block, h_prev,
                                  t > 0 ? buf.cell + (t - 1) * state : nullptr, w.hh, B, H);
                break;
            case CellType::GRU:
                gru_cell_forward(k, h, buf.hidden_n + t * state, buf.gates + t * block, h_prev, w.hh, w.hh_n, w.b_hh,
                                 B, H);
                break;
        }
    }
}

void recurrent_backward(float* d_seq, const RecurrentGradients& g, RecurrentBuffers& buf, const float* seq,
                        const RecurrentWeights& w, const RecurrentDims& d, bool add_to_d_seq, const KernelSet& k) {
    const int S = d.steps, B = d.batch, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    const int block = B * GH, state = B * H;

    // W_hh (GH, H) packed once for the d_h products of all steps.
    const kernels::PackedB packed_hh = S > 1 ? pack_b(buf.pack, w.w_hh, H, 1, GH, H, k) : kernels::PackedB{};
    // The LSTM's d_h and its step's rows of d_seq are products of the same
    // d_gates: where the set runs them side by side (gemm_pair), each step
    // does both while its d_gates is at hand, and d_seq is not done below.
    // Each element is the same sum either way. The first step backward
    // (S - 1) finds out; a single step has no d_h and takes its rows alone.
    bool d_seq_by_step = d.cell == CellType::LSTM;
    for (int t = S - 1; t >= 0; --t) {
        float* d_gates = buf.d_gates + t * block;
        switch (d.cell) {
            case CellType::RNN:
                rnn_cell_backward(k, d_gates, buf.d_h, buf.hidden + t * state, t > 0, packed_hh, B, H);
                break;
            case CellType::LSTM: {
                const float* c_prev = t > 0 ? buf.cell + (t - 1) * state : nullptr;
                if (!d_seq_by_step) {
                    lstm_cell_backward(k, d_gates, buf.d_h, buf.d_c, buf.gates + t * block, buf.cell_tanh + t * state,
                                       c_prev, packed_hh, B, H);
                    break;
                }
                k.lstm_backward(d_gates, buf.d_h, buf.d_c, buf.gates + t * block, buf.cell_tanh + t * state, c_prev, B,
                                H);
                float* d_seq_rows = d_seq + static_cast<std::ptrdiff_t>(t) * B * C;
                if (t == 0) {
                    // d_seq rows (B, C) [+]= d_gates (B, GH) W_ih (GH, C)
                    k.gemm(d_seq_rows, C, d_gates, GH, 1, pack_b(buf.pack, w.w_ih, C, 1, GH, C, k), B, C, GH,
                           add_to_d_seq);
                } else if (!k.gemm_pair(buf.d_h, H, d_seq_rows, C, d_gates, GH, 1, w.w_hh, H, H, w.w_ih, C, C, B, GH,
                                        add_to_d_seq)) {
                    d_seq_by_step = false;  // (only ever at S - 1: nothing of d_seq done yet)
                    k.gemm(buf.d_h, H, d_gates, GH, 1, packed_hh, B, H, GH, false);
                }
                break;
            }
            case CellType::GRU:
                gru_cell_backward(k, d_gates, buf.d_hidden_gates + t * block, buf.d_h, buf.gates + t * block,
                                  buf.hidden_n + t * state, t > 0 ? buf.hidden + (t - 1) * state : nullptr, packed_hh,
                                  B, H);
                break;
        }
    }

    // Every weight gradient of the layer is written here, as the sum onto a
    // zeroed gradient would be: the step does not zero them first.
    bool summed = false;  // buf.sums holds d_gates' column sums

    // The weight gradients of all steps at once, with d_gates read
    // transposed in place: d_W_ih (GH, C) += d_gates^T (GH, S*B) seq (S*B, C).
    // An input of one vector or less would leave each of d_gates' broadcasts
    // one multiply-add: its transpose d_W_ih^T (C, GH) = seq^T d_gates then
    // runs on whole tiles, with seq broadcast and d_gates as B in place, and
    // is added into d_W_ih. Each element is the same products summed in the
    // same order (the products' factors swapped), then 0 + sum, then written
    // as 0 + that: the bits of the gemm that accumulates onto a zeroed
    // gradient. A gemm's sum starts at +0 and so is never -0: written
    // without an addend it is 0 + itself, the accumulating gemm's bits.
    // That product reads d_gates as B in place: the set's gemm may take the
    // bias gradients' column sums of d_gates in the same pass.
    if (C <= k.vector_width) {
        const kernels::PackedB gates_b = pack_b(buf.pack, buf.d_gates, GH, 1, S * B, GH, k);
        summed = k.gemm_column_sums(buf.d_w_ih_t, GH, seq, 1, C, gates_b, C, GH, S * B, buf.sums);
        if (!summed) k.gemm(buf.d_w_ih_t, GH, seq, 1, C, gates_b, C, GH, S * B, false);
        transpose_plus_zero(g.w_ih, buf.d_w_ih_t, C, GH);
    } else {
        k.gemm(g.w_ih, C, buf.d_gates, 1, GH, pack_b(buf.pack, seq, C, 1, S * B, C, k), GH, C, S * B, false);
    }
    if (!summed) k.column_sums(buf.sums, buf.d_gates, S * B, GH);
    write_plus_zero(g.b_ih, buf.sums, GH);
    // The LSTM and RNN biases enter the same pre-activations; the GRU's b_hn does not.
    const float* d_hidden_side = d.cell == CellType::GRU ? buf.d_hidden_gates : buf.d_gates;
    if (d_hidden_side != buf.d_gates) k.column_sums(buf.sums, d_hidden_side, S * B, GH);
    write_plus_zero(g.b_hh, buf.sums, GH);
    // d_seq (S*B, C) [+]= d_gates (S*B, GH) W_ih (GH, C)
    if (!d_seq_by_step) {
        k.gemm(d_seq, C, buf.d_gates, GH, 1, pack_b(buf.pack, w.w_ih, C, 1, GH, C, k), S * B, C, GH, add_to_d_seq);
    }
    if (S > 1) {
        // Step t pairs with h of step t - 1; the first step saw the zero state.
        const int K = (S - 1) * B;
        k.gemm(g.w_hh, H, d_hidden_side + block, 1, GH, pack_b(buf.pack, buf.hidden, H, 1, K, H, k), GH, H, K, false);
    } else {
        std::fill(g.w_hh, g.w_hh + static_cast<std::ptrdiff_t>(GH) * H, 0.0f);  // no previous state, no gradient
    }
}

}  // namespace moravex::engine

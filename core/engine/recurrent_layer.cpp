#include "engine/recurrent_layer.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "engine/eigen_maps.hpp"
#include "engine/recurrent_cells.hpp"

namespace cnnrnn::engine {

namespace {

// sums (cols) = the column sums of m (rows, cols); row by row, so it vectorises.
void column_sums(float* sums, const float* m, int rows, int cols) {
    std::fill(sums, sums + cols, 0.0f);
    for (int r = 0; r < rows; ++r) {
        const float* row = m + static_cast<std::ptrdiff_t>(r) * cols;
        for (int j = 0; j < cols; ++j) sums[j] += row[j];
    }
}

}  // namespace

void recurrent_forward(RecurrentBuffers& buf, const float* seq, const RecurrentWeights& w, const RecurrentDims& d) {
    const int S = d.steps, B = d.batch, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    const int block = B * GH, state = B * H;

    // Every bias that is added outside the reset gate goes into the projection.
    RowVectorMap bias(buf.bias, GH);
    bias = ConstRowVectorMap(w.b_ih, GH) + ConstRowVectorMap(w.b_hh, GH);
    if (d.cell == CellType::GRU) bias.tail(H) = ConstRowVectorMap(w.b_ih + 2 * H, H);

    broadcast_rows(buf.gates, S * B, GH, buf.bias, GH);
    MatrixMap(buf.gates, S * B, GH).noalias() +=
        ConstMatrixMap(seq, S * B, C) * ConstMatrixMap(w.w_ih, GH, C).transpose();

    for (int t = 0; t < S; ++t) {
        const float* h_prev = t > 0 ? buf.hidden + (t - 1) * state : nullptr;
        float* h = buf.hidden + t * state;
        switch (d.cell) {
            case CellType::RNN:
                assert(buf.hidden == buf.gates);
                rnn_cell_forward(h, h_prev, w.w_hh, B, H);
                break;
            case CellType::LSTM:
                lstm_cell_forward(h, buf.cell + t * state, buf.cell_tanh + t * state, buf.gates + t * block, h_prev,
                                  t > 0 ? buf.cell + (t - 1) * state : nullptr, w.w_hh, B, H);
                break;
            case CellType::GRU:
                gru_cell_forward(h, buf.hidden_n + t * state, buf.gates + t * block, h_prev, w.w_hh, w.b_hh, B, H);
                break;
        }
    }
}

void recurrent_backward(float* d_seq, const RecurrentGradients& g, RecurrentBuffers& buf, const float* seq,
                        const RecurrentWeights& w, const RecurrentDims& d) {
    const int S = d.steps, B = d.batch, C = d.input, H = d.hidden, GH = d.gates * d.hidden;
    const int block = B * GH, state = B * H;

    for (int t = S - 1; t >= 0; --t) {
        float* d_gates = buf.d_gates + t * block;
        switch (d.cell) {
            case CellType::RNN:
                rnn_cell_backward(d_gates, buf.d_h, buf.hidden + t * state, t > 0, w.w_hh, B, H);
                break;
            case CellType::LSTM:
                lstm_cell_backward(d_gates, buf.d_h, buf.d_c, buf.gates + t * block, buf.cell_tanh + t * state,
                                   t > 0 ? buf.cell + (t - 1) * state : nullptr, w.w_hh, B, H);
                break;
            case CellType::GRU:
                gru_cell_backward(d_gates, buf.d_hidden_gates + t * block, buf.d_h, buf.gates + t * block,
                                  buf.hidden_n + t * state, t > 0 ? buf.hidden + (t - 1) * state : nullptr, w.w_hh,
                                  B, H);
                break;
        }
    }

    // The bias gradients first, while the scratch is free.
    float* sums = buf.d_weight_t;  // (G*H)
    column_sums(sums, buf.d_gates, S * B, GH);
    RowVectorMap(g.b_ih, GH) += ConstRowVectorMap(sums, GH);
    // The LSTM and RNN biases enter the same pre-activations; the GRU's b_hn does not.
    const float* d_hidden_side = d.cell == CellType::GRU ? buf.d_hidden_gates : buf.d_gates;
    if (d_hidden_side != buf.d_gates) column_sums(sums, d_hidden_side, S * B, GH);
    RowVectorMap(g.b_hh, GH) += ConstRowVectorMap(sums, GH);

    // The weight gradients of all steps at once. Eigen runs X^T D faster
    // than D^T X at these sizes, so they are formed transposed and added back.
    const ConstMatrixMap d_in(buf.d_gates, S * B, GH);
    const ConstMatrixMap x(seq, S * B, C);
    MatrixMap d_w_ih_t(buf.d_weight_t, C, GH);
    d_w_ih_t.noalias() = x.transpose() * d_in;
    MatrixMap(g.w_ih, GH, C) += d_w_ih_t.transpose();
    MatrixMap(d_seq, S * B, C).noalias() += d_in * ConstMatrixMap(w.w_ih, GH, C);
    if (S > 1) {
        // Step t pairs with h of step t - 1; the first step saw the zero state.
        MatrixMap d_w_hh_t(buf.d_weight_t, H, GH);
        d_w_hh_t.noalias() = ConstMatrixMap(buf.hidden, (S - 1) * B, H).transpose() *
                             ConstMatrixMap(d_hidden_side + block, (S - 1) * B, GH);
        MatrixMap(g.w_hh, GH, H) += d_w_hh_t.transpose();
    }
}

}  // namespace cnnrnn::engine

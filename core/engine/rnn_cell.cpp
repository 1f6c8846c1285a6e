#include "engine/eigen_maps.hpp"
#include "engine/recurrent_cells.hpp"

namespace cnnrnn::engine {

void rnn_cell_forward(float* h, const float* h_prev, const float* w_hh, int B, int H) {
    if (h_prev) MatrixMap(h, B, H).noalias() += ConstMatrixMap(h_prev, B, H) * ConstMatrixMap(w_hh, H, H).transpose();
    ArrayMap a(h, B, H);
    a = a.tanh();
}

void rnn_cell_backward(float* d_gates, float* d_h, const float* h, bool has_prev, const float* w_hh, int B, int H) {
    const ConstArrayMap y(h, B, H);
    ArrayMap(d_gates, B, H) = ArrayMap(d_h, B, H) * (1.0f - y * y);
    if (has_prev) MatrixMap(d_h, B, H).noalias() = ConstMatrixMap(d_gates, B, H) * ConstMatrixMap(w_hh, H, H);
}

}  // namespace cnnrnn::engine

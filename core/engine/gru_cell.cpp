#include "engine/eigen_maps.hpp"
#include "engine/recurrent_cells.hpp"

namespace cnnrnn::engine {

void gru_cell_forward(float* h, float* hidden_n, float* gates, const float* h_prev, const float* w_hh,
                      const float* b_hh, int B, int H) {
    const int GH = 3 * H;
    broadcast_rows(hidden_n, B, H, b_hh + 2 * H, H);
    if (h_prev) {
        const ConstMatrixMap hp(h_prev, B, H);
        const ConstMatrixMap w(w_hh, GH, H);
        StridedMatrixMap(gates, B, 2 * H, Eigen::OuterStride<>(GH)).noalias() += hp * w.topRows(2 * H).transpose();
        MatrixMap(hidden_n, B, H).noalias() += hp * w.bottomRows(H).transpose();
    }
    auto reset_update = columns(gates, B, GH, 0, 2 * H);
    reset_update = sigmoid(reset_update);
    const auto r = columns(gates, B, GH, 0, H);
    const auto z = columns(gates, B, GH, H, H);
    auto n = columns(gates, B, GH, 2 * H, H);
    n = (n + ConstArrayMap(hidden_n, B, H) * r).tanh();
    // torch's form (h - n) * z + n of (1 - z) * n + z * h.
    if (h_prev) {
        ArrayMap(h, B, H) = (ConstArrayMap(h_prev, B, H) - n) * z + n;
    } else {
        ArrayMap(h, B, H) = -n * z + n;
    }
}

void gru_cell_backward(float* d_gates, float* d_hidden_gates, float* d_h, const float* gates, const float* hidden_n,
                       const float* h_prev, const float* w_hh, int B, int H) {
    const int GH = 3 * H;
    const auto r = columns(gates, B, GH, 0, H);
    const auto z = columns(gates, B, GH, H, H);
    const auto n = columns(gates, B, GH, 2 * H, H);
    const ConstArrayMap hn(hidden_n, B, H);
    ArrayMap dh(d_h, B, H);

    auto dr = columns(d_gates, B, GH, 0, H);
    auto dz = columns(d_gates, B, GH, H, H);
    auto dn = columns(d_gates, B, GH, 2 * H, H);
    dn = (dh - dh * z) * (1.0f - n * n);
    if (h_prev) {
        dz = dh * (ConstArrayMap(h_prev, B, H) - n) * (1.0f - z) * z;
    } else {
        dz = dh * -n * (1.0f - z) * z;
    }
    dr = dn * hn * (1.0f - r) * r;

    columns(d_hidden_gates, B, GH, 0, 2 * H) = columns(d_gates, B, GH, 0, 2 * H);
    columns(d_hidden_gates, B, GH, 2 * H, H) = dn * r;
    if (!h_prev) return;
    dh *= z;
    MatrixMap(d_h, B, H).noalias() += ConstMatrixMap(d_hidden_gates, B, GH) * ConstMatrixMap(w_hh, GH, H);
}

}  // namespace cnnrnn::engine

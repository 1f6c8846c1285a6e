#include "engine/eigen_maps.hpp"
#include "engine/recurrent_cells.hpp"

namespace cnnrnn::engine {

void lstm_cell_forward(float* h, float* c, float* c_tanh, float* gates, const float* h_prev, const float* c_prev,
                       const float* w_hh, int B, int H) {
    const int GH = 4 * H;
    if (h_prev) {
        MatrixMap(gates, B, GH).noalias() += ConstMatrixMap(h_prev, B, H) * ConstMatrixMap(w_hh, GH, H).transpose();
    }
    auto input_forget = columns(gates, B, GH, 0, 2 * H);
    input_forget = sigmoid(input_forget);
    auto g = columns(gates, B, GH, 2 * H, H);
    g = g.tanh();
    auto o = columns(gates, B, GH, 3 * H, H);
    o = sigmoid(o);
    const auto i = columns(gates, B, GH, 0, H);
    const auto f = columns(gates, B, GH, H, H);

    ArrayMap cell(c, B, H);
    if (c_prev) {
        cell = f * ConstArrayMap(c_prev, B, H) + i * g;
    } else {
        cell = i * g;
    }
    ArrayMap ct(c_tanh, B, H);
    ct = cell.tanh();
    ArrayMap(h, B, H) = o * ct;
}

void lstm_cell_backward(float* d_gates, float* d_h, float* d_c, const float* gates, const float* c_tanh,
                        const float* c_prev, const float* w_hh, int B, int H) {
    const int GH = 4 * H;
    const auto i = columns(gates, B, GH, 0, H);
    const auto f = columns(gates, B, GH, H, H);
    const auto g = columns(gates, B, GH, 2 * H, H);
    const auto o = columns(gates, B, GH, 3 * H, H);
    const ConstArrayMap ct(c_tanh, B, H);
    ArrayMap dh(d_h, B, H);
    ArrayMap dc(d_c, B, H);

    dc += dh * o * (1.0f - ct * ct);
    columns(d_gates, B, GH, 0, H) = dc * g * (1.0f - i) * i;
    columns(d_gates, B, GH, 2 * H, H) = dc * i * (1.0f - g * g);
    columns(d_gates, B, GH, 3 * H, H) = dh * ct * (1.0f - o) * o;
    if (!c_prev) {
        // Zero initial state: nothing flows to f or further back.
        columns(d_gates, B, GH, H, H).setZero();
        return;
    }
    columns(d_gates, B, GH, H, H) = dc * ConstArrayMap(c_prev, B, H) * (1.0f - f) * f;
    dc *= f;
    MatrixMap(d_h, B, H).noalias() = ConstMatrixMap(d_gates, B, GH) * ConstMatrixMap(w_hh, GH, H);
}

}  // namespace cnnrnn::engine

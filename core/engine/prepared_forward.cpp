/*
 * Copies and packs a network's parameters into one buffer, then turns a window into a single float
 * by running the layer functions over that buffer. The constructor calls lay_out twice, first to
 * measure and then to hand out pointers, before it fills the weights. predict moves its data
 * through padded_, act_, seq_, the direction states and feat_, overwriting them on each call, so
 * calls on one object must not overlap.
 */
#include "engine/prepared_forward.hpp"

#include <algorithm>

#include "engine/batch_norm.hpp"
#include "engine/conv1d.hpp"
#include "engine/kernels/gemm_pack.hpp"
#include "engine/last_step.hpp"
#include "engine/linear_head.hpp"
#include "engine/max_pool.hpp"
#include "engine/parameter_layout.hpp"

namespace moravex::engine {

// The first pass sizes storage_ for the second, so both must take the same sizes; pointers from
// the measuring pass must not be dereferenced.
void PreparedForward::lay_out(BufferCarver& carve) {
    const std::size_t C = shape_.conv_channels, K = shape_.kernel_size, L = shape_.look_back;
    const std::size_t T = shape_.steps(), H = shape_.rnn_hidden, GH = shape_.gates() * H;
    const std::size_t D = shape_.directions();
    const bool lstm = shape_.cell == CellType::LSTM, gru = shape_.cell == CellType::GRU;

    conv_weight_t_ = carve.take(K * C);
    conv_bias_ = carve.take(C);
    bn_alpha_ = carve.take(C);
    bn_beta_ = carve.take(C);
    for (std::size_t d = 0; d < 2; ++d) {
        RecurrentBuffers& r = dir_[d];
        r = RecurrentBuffers{};
        b_hh_[d] = nullptr;
        if (d >= D) continue;
        // The S > 1 test below must match the one in prepare_recurrent, which writes the W_hh^T
        // packs through these pointers.
        const std::size_t S = d == 0 ? T : 1;
        b_hh_[d] = carve.take(GH);
        r.bias = carve.take(GH);
        r.w_ih_t = carve.take(kernels::packed_size(static_cast<int>(C), static_cast<int>(GH)));
        if (S > 1) {
            r.w_hh_t = carve.take(kernels::packed_size(static_cast<int>(H), static_cast<int>(GH)));
            if (gru) r.w_hn_t = carve.take(kernels::packed_size(static_cast<int>(H), static_cast<int>(H)));
        }
        r.gates = carve.take(S * GH);
        r.hidden = shape_.cell == CellType::RNN ? r.gates : carve.take(S * H);
        if (lstm) {
            r.cell = carve.take(S * H);
            r.cell_tanh = carve.take(S * H);
        }
        if (gru) r.hidden_n = carve.take(S * H);
    }
    fc_weight_ = carve.take(D * H);
    padded_ = carve.take(L + K - 1);
    act_ = carve.take(L * C);
    seq_ = shape_.pool_size >= 2 ? carve.take(T * C) : act_;
    feat_ = carve.take(D * H);
}

PreparedForward::PreparedForward(const Network& network)
    : shape_(network.shape()), kernels_(&network.kernel_set()) {
    BufferCarver measure(nullptr);
    lay_out(measure);
    // The zero fill also makes the padding: predict writes just the middle L floats of padded_.
    // With L = 5 and K = 3, floats 1 to 5 change and 0 and 6 stay zero.
    storage_.assign(measure.used(), 0.0f);
    BufferCarver carve(storage_.data());
    lay_out(carve);

    const int C = shape_.conv_channels, K = shape_.kernel_size, T = shape_.steps();
    const int H = shape_.rnn_hidden, GH = shape_.gates() * H, D = shape_.directions();
    const std::vector<TensorSlot> slots = parameter_layout(shape_);
    const float* p = network.parameters();
    auto at = [&](std::size_t i) { return p + slots[i].offset; };

    for (int c = 0; c < C; ++c)
        for (int s = 0; s < K; ++s) conv_weight_t_[s * C + c] = at(0)[c * K + s];
    std::copy(at(1), at(1) + C, conv_bias_);
    batch_norm_eval_affine(bn_alpha_, bn_beta_, network.running_mean(), network.running_var(), at(2), at(3), C);
    // Slots 0 to 3 are the conv and batch norm, then come four per direction, then the head: with
    // D = 2 the directions start at 4 and 8, the head at 12.
    for (int d = 0; d < D; ++d) {
        const std::size_t s = 4 + 4 * static_cast<std::size_t>(d);
        // b_hh copied, as the GRU reads it at every step; the rest is packed
        std::copy(at(s + 3), at(s + 3) + GH, b_hh_[d]);
        // The packed result keeps the b_hh pointer but none to the other three tensors, so passing
        // the copy leaves it independent of the network's memory.
        const RecurrentWeights w{at(s), at(s + 1), at(s + 2), b_hh_[d]};
        const RecurrentDims dims{shape_.cell, d == 0 ? T : 1, 1, C, H, shape_.gates()};
        rnn_[d] = prepare_recurrent(dir_[d], w, dims, true, *kernels_);
    }
    const float* fc = at(4 + 4 * static_cast<std::size_t>(D));
    std::copy(fc, fc + static_cast<std::size_t>(D) * H, fc_weight_);
    fc_bias_ = at(5 + 4 * static_cast<std::size_t>(D))[0];
}

float PreparedForward::predict(const float* window) {
    const kernels::KernelSet& k = *kernels_;
    const int C = shape_.conv_channels, K = shape_.kernel_size, L = shape_.look_back, P = shape_.pool_size;
    const int T = shape_.steps(), H = shape_.rnn_hidden, D = shape_.directions();

    std::copy(window, window + L, padded_ + K / 2);
    conv1d_window_forward(act_, padded_, conv_weight_t_, conv_bias_, C, L, K);
    batch_norm_eval_window_forward(act_, act_, bn_alpha_, bn_beta_, C, L);
    k.relu_forward(act_, act_, static_cast<std::size_t>(L) * C);
    if (P >= 2) max_pool_window_forward(seq_, act_, C, L, P);
    for (int d = 0; d < D; ++d) {
        const RecurrentDims dims{shape_.cell, d == 0 ? T : 1, 1, C, H, shape_.gates()};
        // The reverse direction reads the last row of seq_ as its one step: T = 10 and C = 8 start
        // it at float 72.
        recurrent_forward(dir_[d], seq_ + (d == 0 ? 0 : (T - 1) * C), rnn_[d], dims, k);
    }
    last_step_forward(feat_, dir_[0].hidden + (T - 1) * H, D == 2 ? dir_[1].hidden : nullptr, 1, H);
    float out = 0.0f;
    linear_forward(&out, feat_, fc_weight_, &fc_bias_, 1, D * H);
    return out;
}

}  // namespace moravex::engine

/*
 * Gives every buffer of the forward and backward pass its place in one float allocation, sized for
 * a batch size and a dropout setting. bind runs lay_out twice, first on a carver over nullptr to
 * measure the total, then on the real storage to set the pointers, so size and placement come from
 * the same sequence of takes. Buffers that a shape does not need are left null or share another's
 * memory. The pool's argmax indices have a storage of their own.
 */
#include "engine/workspace.hpp"

#include <algorithm>

#include "engine/conv1d.hpp"
#include "engine/kernels/gemm_pack.hpp"

namespace moravex::engine {

Workspace::Workspace(const NetworkShape& shape) : shape_(shape) { bind(1, true); }

void Workspace::lay_out(BufferCarver& carve, int batch, bool dropout) {
    const std::size_t B = static_cast<std::size_t>(batch);
    const std::size_t L = shape_.look_back, K = shape_.kernel_size, C = shape_.conv_channels;
    const std::size_t T = shape_.steps(), H = shape_.rnn_hidden, G = shape_.gates();
    const std::size_t D = shape_.directions();
    const bool pooling = shape_.pool_size >= 2;
    const bool lstm = shape_.cell == CellType::LSTM, gru = shape_.cell == CellType::GRU;

    cols = carve.take(K * B * L);
    conv_pack = carve.take(conv1d_pack_size(batch, static_cast<int>(L), static_cast<int>(K)));
    conv = carve.take(B * C * L);
    act = carve.take(B * C * L);
    bn_mean = carve.take(C);
    bn_invstd = carve.take(C);
    bn_alpha = carve.take(C);
    bn_beta = carve.take(C);
    pooled = pooling ? carve.take(B * C * T) : act;
    seq = carve.take(T * B * C);
    for (std::size_t d = 0; d < 2; ++d) {
        RecurrentBuffers& r = dir[d];
        r = RecurrentBuffers{};
        // An absent second direction keeps the null pointers of the reset above.
        if (d >= D) continue;
        // The reverse direction runs over a single step, so it gets S = 1 and, further down, no
        // room for packed hidden weights, which prepare_recurrent packs only for S > 1.
        const std::size_t S = d == 0 ? T : 1;
        r.gates = carve.take(S * B * G * H);
        r.hidden = shape_.cell == CellType::RNN ? r.gates : carve.take(S * B * H);
        if (lstm) {
            r.cell = carve.take(S * B * H);
            r.cell_tanh = carve.take(S * B * H);
        }
        if (gru) r.hidden_n = carve.take(S * B * H);
        r.bias = carve.take(G * H);
        // The LSTM's and GRU's gate gradients overwrite their gates, which
        // nothing reads after their step's backward: 98 KB (LSTM) less to
        // stream through the caches at the default sizes.
        r.d_gates = lstm || gru ? r.gates : carve.take(S * B * G * H);
        if (gru) r.d_hidden_gates = carve.take(S * B * G * H);
        r.sums = carve.take(G * H);
        r.d_w_ih_t = carve.take(C * G * H);
        const RecurrentDims dims{shape_.cell, static_cast<int>(S), batch, static_cast<int>(C), static_cast<int>(H),
                                 static_cast<int>(G)};
        r.pack = carve.take(layer_pack_size(dims));
        r.w_ih_t = carve.take(kernels::packed_size(static_cast<int>(C), static_cast<int>(G * H)));
        if (S > 1) {
            r.w_hh_t = carve.take(kernels::packed_size(static_cast<int>(H), static_cast<int>(G * H)));
            if (gru) r.w_hn_t = carve.take(kernels::packed_size(static_cast<int>(H), static_cast<int>(H)));
        }
    }
    feat = carve.take(B * D * H);
    feat_dropped = dropout ? carve.take(B * D * H) : feat;
    out = carve.take(B);

    // What is taken from here to gradients_end_ is cleared by zero_gradients; a buffer that relies
    // on starting at zero must be taken inside this range.
    gradients_begin_ = carve.here();
    d_out = carve.take(B);
    d_feat_dropped = dropout ? carve.take(B * D * H) : nullptr;
    d_feat = carve.take(B * D * H);
    // Set only now because d_feat has to be carved first; without dropout both names share one
    // gradient, as feat_dropped and feat do.
    if (!dropout) d_feat_dropped = d_feat;
    for (std::size_t d = 0; d < D; ++d) {
        dir[d].d_h = carve.take(B * H);
        if (lstm) dir[d].d_c = carve.take(B * H);
    }
    gradients_end_ = carve.here();
    // written whole by their one writer, so not zeroed (d_seq: see backward)
    d_seq = carve.take(T * B * C);
    d_pooled = carve.take(B * C * (pooling ? T : L));
    d_bn = carve.take(B * C * L);
    d_conv = carve.take(B * C * L);
}

void Workspace::bind(int batch, bool dropout) {
    if (batch == bound_batch_ && dropout == bound_dropout_) return;
    BufferCarver measure(nullptr);
    lay_out(measure, batch, dropout);
    // Storage only grows: going from batch 32 to 1 and back allocates nothing, but each change
    // moves the offsets, so no buffer's contents carry over a rebind.
    if (storage_.size() < measure.used()) storage_.assign(measure.used(), 0.0f);
    const std::size_t argmax_needed = static_cast<std::size_t>(batch) * shape_.conv_channels * shape_.steps();
    if (argmax_storage_.size() < argmax_needed) argmax_storage_.assign(argmax_needed, 0);

    BufferCarver carve(storage_.data());
    lay_out(carve, batch, dropout);
    pool_argmax = argmax_storage_.data();
    bound_batch_ = batch;
    bound_dropout_ = dropout;
}

void Workspace::zero_gradients() { std::fill(gradients_begin_, gradients_end_, 0.0f); }

}  // namespace moravex::engine

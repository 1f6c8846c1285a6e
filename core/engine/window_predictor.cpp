/*
 * Forecasts from one window at a time, using weights that the constructor has copied, transposed
 * or packed out of a network. predict_one computes the conv, batch norm, ReLU and pooling in its
 * own loops, projects the inputs of all steps with one gemm per direction, and then calls
 * cell_step once per time step. The last hidden state of each direction goes into feat_ for the
 * linear head. The scratch members are rewritten by each call, so one object serves one call at a
 * time, and the kernel set is held by pointer and must outlive it.
 */
#include "engine/window_predictor.hpp"

#include <algorithm>
#include <cmath>

#include "engine/batch_norm.hpp"
#include "engine/kernels/gemm_pack.hpp"
#include "engine/linear_head.hpp"
#include "engine/parameter_layout.hpp"

namespace cnnrnn::engine {

namespace {

AlignedFloats copy_of(const float* from, std::size_t count) { return AlignedFloats(from, from + count); }

// W (rows, cols) row-major as the gemm's B = W^T (cols, rows), packed into a buffer of its own.
kernels::PackedB pack_transposed(AlignedFloats& buffer, const float* w, int rows, int cols,
                                 const kernels::KernelSet& k) {
    // W^T has cols rows and rows columns, hence the swapped arguments. The pack lives in this
    // buffer, which must not be resized or freed while the result is in use.
    buffer.assign(kernels::packed_size(cols, rows), 0.0f);
    return kernels::pack_transposed(buffer.data(), w, rows, cols, k);
}

}  // namespace

WindowPredictor::WindowPredictor(const Network& network)
    : shape_(network.shape()), kernels_(&network.kernel_set()) {
    const int C = shape_.conv_channels, K = shape_.kernel_size, L = shape_.look_back, T = shape_.steps();
    const int H = shape_.rnn_hidden, GH = shape_.gates() * H, D = shape_.directions();
    const bool gru = shape_.cell == CellType::GRU;
    const std::vector<TensorSlot> slots = parameter_layout(shape_);
    const float* p = network.parameters();
    auto at = [&](std::size_t i) { return p + slots[i].offset; };

    conv_weight_t_.resize(static_cast<std::size_t>(K) * C);
    // One row per tap, holding that tap's weight for each channel, lets the inner conv loop in
    // predict_one read contiguous floats.
    for (int c = 0; c < C; ++c)
        for (int s = 0; s < K; ++s) conv_weight_t_[s * C + c] = at(0)[c * K + s];
    conv_bias_ = copy_of(at(1), C);
    bn_alpha_.resize(C);
    bn_beta_.resize(C);
    const float* mean = network.running_mean();
    const float* var = network.running_var();
    for (int c = 0; c < C; ++c) {
        // as batch_norm_eval_forward rounds them
        const float inv = 1.0f / std::sqrt(var[c] + static_cast<float>(kBatchNormEps));
        // Folds (x - mean) * inv * scale + shift into x * alpha + beta. With mean 3, inv 0.5,
        // scale 2 and shift 1, alpha is 1 and beta is -2, so x = 5 gives 3 either way.
        bn_alpha_[c] = inv * at(2)[c];
        bn_beta_[c] = at(3)[c] - mean[c] * bn_alpha_[c];
    }
    for (int d = 0; d < D; ++d) {
        const std::size_t s = 4 + 4 * static_cast<std::size_t>(d);
        Direction& r = dir_[d];
        const float* b_ih = at(s + 2);
        const float* b_hh = at(s + 3);
        const int S = d == 0 ? T : 1;
        // The folded bias is repeated for each step, so predict_one can reset all gate rows with
        // one copy. For the GRU the last H entries leave out b_hh, which is kept in b_hn because
        // it belongs inside the reset gate.
        r.bias.resize(static_cast<std::size_t>(S) * GH);
        for (int j = 0; j < GH; ++j) r.bias[j] = b_ih[j] + (gru && j >= 2 * H ? 0.0f : b_hh[j]);
        for (int t = 1; t < S; ++t) std::copy(r.bias.begin(), r.bias.begin() + GH, r.bias.begin() + t * GH);
        r.w_ih_t = pack_transposed(r.w_ih_pack, at(s), GH, C, *kernels_);
        if (gru) r.b_hn = copy_of(b_hh + 2 * H, H);
        r.gates.assign(r.bias.size(), 0.0f);
    }
    // Slot 5 is the forward direction's W_hh. The reverse direction needs no pack, as its single
    // step has no previous state.
    w_hh_t_ = pack_transposed(w_hh_pack_, at(5), GH, H, *kernels_);
    fc_weight_ = copy_of(at(4 + 4 * static_cast<std::size_t>(D)), static_cast<std::size_t>(D) * H);
    fc_bias_ = at(5 + 4 * static_cast<std::size_t>(D))[0];

    padded_.assign(static_cast<std::size_t>(L) + K - 1, 0.0f);
    act_.assign(static_cast<std::size_t>(L) * C, 0.0f);
    seq_.assign(static_cast<std::size_t>(T) * C, 0.0f);
    // Two rows of h followed by two rows of c; steps alternate between the rows, so a step never
    // overwrites the state it reads.
    state_.assign(4 * static_cast<std::size_t>(H), 0.0f);
    c_tanh_.assign(H, 0.0f);
    hidden_.assign(GH, 0.0f);
    hidden_n_.assign(H, 0.0f);
    feat_.assign(static_cast<std::size_t>(D) * H, 0.0f);
}

// Advances one direction by one step. gates must already hold the bias plus the input projection,
// and is activated in place. A null h_prev skips the hidden product. In the RNN case h is not
// written, so the caller must pass the gate row as h; b_hn is read for the GRU alone.
void WindowPredictor::cell_step(float* h, float* c, float* gates, const float* h_prev, const float* c_prev,
                                const float* b_hn) {
    const kernels::KernelSet& k = *kernels_;
    const int H = shape_.rnn_hidden, GH = shape_.gates() * H;
    switch (shape_.cell) {
        case CellType::RNN:
            // h is the gate row itself
            if (h_prev) k.gemm(gates, GH, h_prev, H, 1, w_hh_t_, 1, GH, H, true);
            k.rnn_forward(gates, 1, H);
            break;
        case CellType::LSTM:
            if (h_prev) k.gemm(gates, GH, h_prev, H, 1, w_hh_t_, 1, GH, H, true);
            k.lstm_forward(h, c, c_tanh_.data(), gates, c_prev, 1, H);
            break;
        case CellType::GRU:
            // r and z take the whole hidden product; n gets its part inside the reset gate
            std::copy(b_hn, b_hn + H, hidden_n_.begin());
            if (h_prev) {
                // The false flag overwrites hidden_, so nothing carries over from the previous
                // step. With H = 2, entries 0 to 3 go to r and z, and 4 and 5 to hidden_n_.
                k.gemm(hidden_.data(), GH, h_prev, H, 1, w_hh_t_, 1, GH, H, false);
                for (int j = 0; j < 2 * H; ++j) gates[j] += hidden_[j];
                for (int j = 0; j < H; ++j) hidden_n_[j] += hidden_[2 * H + j];
            }
            k.gru_forward(h, gates, hidden_n_.data(), h_prev, 1, H);
            break;
    }
}

float WindowPredictor::predict_one(const float* window) {
    const kernels::KernelSet& k = *kernels_;
    const int C = shape_.conv_channels, K = shape_.kernel_size, L = shape_.look_back, P = shape_.pool_size;
    const int T = shape_.steps(), H = shape_.rnn_hidden, GH = shape_.gates() * H, D = shape_.directions();
    const int pad = K / 2;

    // conv (bias + the taps' sum, as the gemm adds it), batch norm and ReLU
    // of one position for all channels at once, over the zero-padded window:
    // act (L, C) is time major already, and the loops over c run on vectors
    std::copy(window, window + L, padded_.begin() + pad);
    // Without pooling the conv writes its L rows straight into seq_, which has room for T rows, so
    // T must equal L in that case.
    float* act = P >= 2 ? act_.data() : seq_.data();
    const float* w = conv_weight_t_.data();
    const float* bias = conv_bias_.data();
    const float* alpha = bn_alpha_.data();
    const float* beta = bn_beta_.data();
    for (int l = 0; l < L; ++l) {
        float* a = act + l * C;
        for (int c = 0; c < C; ++c) a[c] = 0.0f;
        for (int s = 0; s < K; ++s) {
            const float x = padded_[l + s];
            const float* ws = w + s * C;
            for (int c = 0; c < C; ++c) a[c] += ws[c] * x;
        }
        for (int c = 0; c < C; ++c) {
            const float v = (bias[c] + a[c]) * alpha[c] + beta[c];
            // A NaN fails the comparison and becomes 0, which the pooling comparisons below rely
            // on.
            a[c] = v > 0.0f ? v : 0.0f;
        }
    }
    // max-pool into seq (T, C); after the ReLU no NaN is left to win
    if (P >= 2) {
        // Windows do not overlap: with P = 3, t = 2 reads positions 6 to 8. T * P must not exceed
        // L.
        for (int t = 0; t < T; ++t) {
            float* out = seq_.data() + t * C;
            const float* first = act + t * P * C;
            for (int c = 0; c < C; ++c) out[c] = first[c];
            for (int j = 1; j < P; ++j) {
                const float* next = first + j * C;
                for (int c = 0; c < C; ++c) out[c] = next[c] > out[c] ? next[c] : out[c];
            }
        }
    }

    // the input projections: forward over all steps, reverse over the last
    for (int d = 0; d < D; ++d) {
        Direction& r = dir_[d];
        const int S = d == 0 ? T : 1;
        // The last call left activations in gates, so the bias has to be restored before the gemm
        // adds to it.
        std::copy(r.bias.begin(), r.bias.end(), r.gates.begin());
        k.gemm(r.gates.data(), GH, seq_.data() + (d == 0 ? 0 : (T - 1) * C), C, 1, r.w_ih_t, S, GH, C, true);
    }

    float* h_pair = state_.data();
    float* c_pair = h_pair + 2 * H;
    const float* h_last = nullptr;
    for (int t = 0; t < T; ++t) {
        float* gates = dir_[0].gates.data() + t * GH;
        // The RNN keeps h in its gate rows, one per step; the other cells alternate, so t = 3
        // writes row 1 and reads row 0.
        float* h = shape_.cell == CellType::RNN ? gates : h_pair + (t & 1) * H;
        float* c = c_pair + (t & 1) * H;
        const float* c_prev = t > 0 ? c_pair + ((t - 1) & 1) * H : nullptr;
        cell_step(h, c, gates, h_last, c_prev, dir_[0].b_hn.data());
        h_last = h;
    }
    // T must be at least 1, or h_last is still null here.
    std::copy(h_last, h_last + H, feat_.begin());
    if (D == 2) {
        // the reverse direction's first step, from the zero state; its own
        // hidden weights never act on it
        float* gates = dir_[1].gates.data();
        // Row T & 1 is the one the last forward step did not write: with T = 4, that step used row
        // 1 and this one takes row 0.
        float* h = shape_.cell == CellType::RNN ? gates : h_pair + (T & 1) * H;
        cell_step(h, c_pair + (T & 1) * H, gates, nullptr, nullptr, dir_[1].b_hn.data());
        std::copy(h, h + H, feat_.begin() + H);
    }
    float out = 0.0f;
    linear_forward(&out, feat_.data(), fc_weight_.data(), &fc_bias_, 1, D * H);
    return out;
}

}  // namespace cnnrnn::engine

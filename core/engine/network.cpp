/*
 * Runs the network from input windows to loss and back. train_batch binds the workspace to the
 * batch size, runs the forward pass, takes the loss, clears the gradients and runs the backward
 * pass; predict stops after a forward pass in evaluation mode. The two passes meet in the
 * workspace: backward reads the activations, pool indices and batch statistics that forward left
 * there, so it has to follow a training forward on the same batch with the same masks and scale.
 * Weights and gradients are two flat arrays with one layout, viewed as per-layer pointers.
 */
#include "engine/network.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/batch_norm.hpp"
#include "engine/conv1d.hpp"
#include "engine/kernels/kernel_set.hpp"
#include "engine/last_step.hpp"
#include "engine/linear_head.hpp"
#include "engine/max_pool.hpp"
#include "engine/mse_loss.hpp"
#include "engine/parameter_layout.hpp"
#include "engine/recurrent_layer.hpp"
#include "engine/time_major.hpp"
#include "engine/workspace.hpp"

namespace moravex::engine {

namespace {

// The tensors of parameters() (or of their gradients) inside the flat array.
template <typename T>
struct NetworkTensors {
    T* conv_weight;  // (C, K)
    T* conv_bias;    // (C)
    T* bn_weight;    // (C)
    T* bn_bias;      // (C)
    RecurrentTensors<T> rnn[2];
    T* fc_weight;  // (D*H)
    T* fc_bias;    // (1)
};

// Turns slot offsets into pointers by position, not by name, so it depends on the slot order of
// parameter_layout. The head follows the recurrent slots: 8 and 9 with one direction, 12 and 13
// with two.
template <typename T>
NetworkTensors<T> tensors_of(T* base, const std::vector<TensorSlot>& slots, int directions) {
    auto at = [&](std::size_t i) { return base + slots[i].offset; };
    // Value-initialised, so rnn[1] holds null pointers when there is one direction.
    NetworkTensors<T> t{};
    t.conv_weight = at(0);
    t.conv_bias = at(1);
    t.bn_weight = at(2);
    t.bn_bias = at(3);
    for (int d = 0; d < directions; ++d) {
        const std::size_t s = 4 + 4 * static_cast<std::size_t>(d);
        t.rnn[d] = {at(s), at(s + 1), at(s + 2), at(s + 3)};
    }
    t.fc_weight = at(4 + 4 * static_cast<std::size_t>(directions));
    t.fc_bias = at(5 + 4 * static_cast<std::size_t>(directions));
    return t;
}

void check_shape(const NetworkShape& s) {
    if (s.look_back < 1 || s.conv_channels < 1 || s.rnn_hidden < 1) {
        throw std::invalid_argument("look_back, conv_channels and rnn_hidden must be positive");
    }
    // Padding K / 2 on both sides keeps L only for odd K: K = 3 gives L + 2 - 2 = L, while K = 4
    // would give L + 4 - 3 = L + 1.
    if (s.kernel_size < 1 || s.kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    if (s.steps() < 1) throw std::invalid_argument("pool_size is larger than look_back");
    s.gates();  // rejects an unknown cell
}

void check_batch(int batch) {
    if (batch < 1) throw std::invalid_argument("batch must be positive");
}

}  // namespace

struct Network::Impl {
    // Members are initialised in declaration order, which this list needs: the last slot of layout
    // sizes parameters, and parameters sizes gradients. Weights start at zero until the caller
    // fills them through parameters().
    Impl(const NetworkShape& s, const kernels::KernelSet& k)
        : shape(s),
          layout(parameter_layout(s)),
          parameters(layout.back().offset + layout.back().count, 0.0f),
          gradients(parameters.size(), 0.0f),
          running_mean(s.conv_channels, 0.0f),
          running_var(s.conv_channels, 1.0f),
          conv_sums(static_cast<std::size_t>(s.conv_channels)),
          ws(s),
          kernels(&k) {}

    // masks nullptr: no dropout; scale = 1 / (1 - p) in float32.
    void forward(const float* x, int B, bool train, const float* drop1_mask, const float* drop2_mask, float scale);
    void backward(const float* y, int B, const float* drop1_mask, const float* drop2_mask, float scale);

    // The parameter gradients that their layers add into, and the activation
    // gradients of the bound batch. The recurrent layer writes its own
    // (recurrent_backward): the slots between the batch norm's and the head's.
    void zero_grad() {
        // With one direction slots 4 to 7 are skipped, and with two slots 4 to 11; clearing
        // resumes at the head's weight.
        const std::size_t recurrent_begin = layout[4].offset;
        const std::size_t recurrent_end = layout[4 + 4 * static_cast<std::size_t>(shape.directions())].offset;
        std::fill(gradients.begin(), gradients.begin() + static_cast<std::ptrdiff_t>(recurrent_begin), 0.0f);
        std::fill(gradients.begin() + static_cast<std::ptrdiff_t>(recurrent_end), gradients.end(), 0.0f);
        ws.zero_gradients();
    }

    // steps is an argument because the directions differ: T for the forward one, 1 for the reverse
    // one.
    RecurrentDims recurrent_dims(int steps, int B) const {
        return {shape.cell, steps, B, shape.conv_channels, shape.rnn_hidden, shape.gates()};
    }

    NetworkShape shape;
    std::vector<TensorSlot> layout;
    std::vector<float> parameters;
    std::vector<float> gradients;
    std::vector<float> running_mean;
    std::vector<float> running_var;
    std::vector<double> conv_sums;  // (C) the batch norm's sums of the conv's output, taken by the conv
    int64_t batches_tracked = 0;
    Workspace ws;
    // Not owned: the kernel set has to outlive the network.
    const kernels::KernelSet* kernels;
};

// Fills the workspace from the conv output to w.out. Activations are channel major up to the pool,
// C * B rows of L, then time major for the recurrent layer, (T, B, C).
void Network::Impl::forward(const float* x, int B, bool train, const float* drop1_mask, const float* drop2_mask,
                            float scale) {
    const int L = shape.look_back, C = shape.conv_channels, K = shape.kernel_size, P = shape.pool_size;
    const int T = shape.steps(), H = shape.rnn_hidden, D = shape.directions();
    const auto p = tensors_of<const float>(parameters.data(), layout, D);
    Workspace& w = ws;
    const std::size_t n_feat = static_cast<std::size_t>(B) * D * H;

    // in training the conv's forward also takes the batch norm's sums of its output
    const bool summed = conv1d_forward(w.conv, w.cols, x, p.conv_weight, p.conv_bias, B, C, L, K, *kernels,
                                       train ? conv_sums.data() : nullptr);
    // Training normalises with the batch's own statistics and updates the running ones. When the
    // conv reports that it took no sums, a null pointer tells the batch norm so.
    if (train) {
        batch_norm_train_forward(w.act, w.bn_mean, w.bn_invstd, running_mean.data(), running_var.data(), w.conv,
                                 p.bn_weight, p.bn_bias, C, B * L, *kernels, summed ? conv_sums.data() : nullptr);
    } else {
        // Scale and shift are derived again on each evaluation pass, since the caller can change
        // the weights or running statistics between calls.
        batch_norm_eval_affine(w.bn_alpha, w.bn_beta, running_mean.data(), running_var.data(), p.bn_weight,
                               p.bn_bias, C);
        batch_norm_eval_forward(w.act, w.conv, w.bn_alpha, w.bn_beta, C, B * L, *kernels);
    }
    // w.act is the ReLU's output: the batch norm applies it on the way
    if (P >= 2) max_pool_forward(w.pooled, w.pool_argmax, w.act, C * B, L, P, *kernels);
    // the set's tiles where they cover the shape, the portable loops otherwise
    if (!kernels->time_major_forward(w.seq, w.pooled, drop1_mask, scale, B, C, T)) {
        time_major_forward(w.seq, w.pooled, drop1_mask, scale, B, C, T);
    }
    // a batch of one runs the gemv on the rows, as packing would cost more than it saves
    for (int d = 0; d < D; ++d) {
        // The last output position is the first step the reverse direction takes, so that
        // direction needs one step on the input at T - 1, not all T.
        const RecurrentDims dims = recurrent_dims(d == 0 ? T : 1, B);
        const PreparedRecurrent r = prepare_recurrent(w.dir[d], p.rnn[d], dims, B > 1, *kernels);
        recurrent_forward(w.dir[d], w.seq + (d == 0 ? 0 : (T - 1) * B * C), r, dims, *kernels);
    }
    // The forward state is taken at step T - 1, while the reverse direction ran a single step, so
    // its state sits at the start of its buffer.
    last_step_forward(w.feat, w.dir[0].hidden + (T - 1) * B * H, D == 2 ? w.dir[1].hidden : nullptr, B, H);
    if (drop2_mask) kernels->dropout_forward(w.feat_dropped, w.feat, drop2_mask, scale, n_feat);
    linear_forward(w.out, w.feat_dropped, p.fc_weight, p.fc_bias, B, D * H);
}

// Walks the layers of forward in reverse order. Several steps add into their targets, such as the
// loss and last-step gradients, so zero_grad has to run first.
void Network::Impl::backward(const float* y, int B, const float* drop1_mask, const float* drop2_mask, float scale) {
    const int L = shape.look_back, C = shape.conv_channels, K = shape.kernel_size, P = shape.pool_size;
    const int T = shape.steps(), H = shape.rnn_hidden, D = shape.directions();
    const auto p = tensors_of<const float>(parameters.data(), layout, D);
    const auto g = tensors_of<float>(gradients.data(), layout, D);
    Workspace& w = ws;
    const std::size_t n_act = static_cast<std::size_t>(B) * C * L, n_feat = static_cast<std::size_t>(B) * D * H;

    mse_loss_backward(w.d_out, w.out, y, B);
    kernels->linear_backward(w.d_feat_dropped, g.fc_weight, g.fc_bias, w.d_out, w.feat_dropped, p.fc_weight, B,
                             D * H);
    if (drop2_mask) kernels->dropout_backward(w.d_feat, w.d_feat_dropped, drop2_mask, scale, n_feat);
    last_step_backward(w.dir[0].d_h, D == 2 ? w.dir[1].d_h : nullptr, w.d_feat, B, H);
    // d_seq's first writer writes it (0 + its sums): the reverse direction its
    // last step, the steps before it zeroed for the forward direction to add onto.
    if (D == 2) {
        // Everything before the last step: with T = 6, B = 2, C = 16 that is 160 floats, and the
        // reverse direction writes the 32 after them.
        const std::size_t last = static_cast<std::size_t>(T - 1) * B * C;
        std::fill(w.d_seq, w.d_seq + last, 0.0f);
        recurrent_backward(w.d_seq + last, g.rnn[1], w.dir[1], w.seq + last, p.rnn[1], recurrent_dims(1, B), false,
                           *kernels);
    }
    // The flag is true when d_seq already holds values to add onto; with one direction this call
    // is the first writer.
    recurrent_backward(w.d_seq, g.rnn[0], w.dir[0], w.seq, p.rnn[0], recurrent_dims(T, B), D == 2, *kernels);
    if (!kernels->time_major_backward(w.d_pooled, w.d_seq, drop1_mask, scale, B, C, T)) {
        time_major_backward(w.d_pooled, w.d_seq, drop1_mask, scale, B, C, T);
    }
    // The same split as in forward: with pooling, the indices in pool_argmax lead each gradient
    // back to its maximum; without it, the ReLU's backward runs alone on w.act.
    if (P >= 2) {
        kernels->pool_relu_backward(w.d_bn, w.d_pooled, w.pooled, w.pool_argmax, C * B, L, T, P);
    } else {
        kernels->relu_backward(w.d_bn, w.d_pooled, w.act, n_act);
    }
    batch_norm_backward(w.d_conv, g.bn_weight, g.bn_bias, w.d_bn, w.conv, w.bn_mean, w.bn_invstd, p.bn_weight, C,
                        B * L, *kernels);
    conv1d_backward(g.conv_weight, g.conv_bias, w.conv_pack, w.d_conv, w.cols, B, C, L, K, *kernels);
}

// The shape is checked before Impl is built, as its members take their sizes from it.
Network::Network(const NetworkShape& shape, const kernels::KernelSet& kernels) {
    check_shape(shape);
    impl_ = std::make_unique<Impl>(shape, kernels);
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from network
// holds no Impl, so it may only be destroyed or assigned to; the accessors would dereference null.
Network::~Network() = default;
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;

const NetworkShape& Network::shape() const { return impl_->shape; }
std::size_t Network::parameter_count() const { return impl_->parameters.size(); }
float* Network::parameters() { return impl_->parameters.data(); }
float* Network::gradients() { return impl_->gradients.data(); }
float* Network::running_mean() { return impl_->running_mean.data(); }
float* Network::running_var() { return impl_->running_var.data(); }
int64_t& Network::batches_tracked() { return impl_->batches_tracked; }
const float* Network::parameters() const { return impl_->parameters.data(); }
const float* Network::running_mean() const { return impl_->running_mean.data(); }
const float* Network::running_var() const { return impl_->running_var.data(); }
const kernels::KernelSet& Network::kernel_set() const { return *impl_->kernels; }

// Checks its arguments before touching any state, so a rejected call leaves gradients, running
// statistics and the counter as they were.
float Network::train_batch(const float* x, const float* y, int batch, const float* drop1_mask,
                           const float* drop2_mask, double dropout_p) {
    check_batch(batch);
    // The unbiased variance divides by n - 1, which is zero for one window of length 1.
    if (static_cast<int64_t>(batch) * impl_->shape.look_back < 2) {
        throw std::invalid_argument("batch norm needs more than one value per channel in training");
    }
    // Written as a negated range so that a NaN is rejected too; p = 1 would make the scale
    // infinite.
    if (!(dropout_p >= 0.0 && dropout_p < 1.0)) throw std::invalid_argument("dropout_p must be in [0, 1)");
    const bool dropout = dropout_p > 0.0;
    if (dropout && (!drop1_mask || !drop2_mask)) throw std::invalid_argument("dropout needs both masks");
    // Masks passed with p = 0 are ignored, and the passes below read a null mask as no dropout.
    if (!dropout) drop1_mask = drop2_mask = nullptr;
    // 1 - p is rounded to float before the division, so p = 0.5 gives 2 and p = 0 gives 1.
    const float scale = 1.0f / static_cast<float>(1.0 - dropout_p);

    Impl& n = *impl_;
    // Binding comes first, as both passes use the workspace buffers for this batch size and
    // dropout setting.
    n.ws.bind(batch, dropout);
    n.forward(x, batch, true, drop1_mask, drop2_mask, scale);
    const float loss = mse_loss_forward(n.ws.out, y, batch);
    n.zero_grad();
    n.backward(y, batch, drop1_mask, drop2_mask, scale);
    ++n.batches_tracked;
    return loss;
}

// Shares the workspace with train_batch and overwrites its activations, but leaves parameters,
// gradients and running statistics alone. The result is copied out because w.out belongs to the
// workspace.
void Network::predict(const float* x, int batch, float* out) {
    check_batch(batch);
    Impl& n = *impl_;
    n.ws.bind(batch, false);
    n.forward(x, batch, false, nullptr, nullptr, 1.0f);
    std::copy(n.ws.out, n.ws.out + batch, out);
}

}  // namespace moravex::engine

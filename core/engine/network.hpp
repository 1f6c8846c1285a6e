// The fused CPU engine for the CNN-RNN forecaster:
//   conv1d -> batch norm -> ReLU -> max-pool -> dropout -> RNN/LSTM/GRU
//   (one layer, one or two directions, last step) -> dropout -> linear head
// with explicit forward and backward passes, float32 like PyTorch.
//
// Dimension key (used in every shape comment of the engine):
//   B batch, L window length, K kernel size, C conv channels, P pool size,
//   T steps after pooling (L / P, or L without pooling), H hidden size,
//   G gates per cell (RNN 1, LSTM 4, GRU 3), D directions (1 or 2).
//
// Parameters live in one contiguous float array laid out exactly as the
// torch module's parameters() (and so its state_dict without buffers):
//   conv.weight (C, 1, K), conv.bias (C), bn.weight (C), bn.bias (C),
//   rnn.weight_ih_l0 (G*H, C), rnn.weight_hh_l0 (G*H, H),
//   rnn.bias_ih_l0 (G*H), rnn.bias_hh_l0 (G*H),
//   [rnn.weight_ih_l0_reverse, rnn.weight_hh_l0_reverse,
//    rnn.bias_ih_l0_reverse, rnn.bias_hh_l0_reverse when D == 2],
//   fc.weight (1, D*H), fc.bias (1)
// Gate order as PyTorch stores it: LSTM i, f, g, o; GRU r, z, n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cnnrnn::engine {

enum class CellType { RNN, LSTM, GRU };

struct NetworkShape {
    int look_back = 12;      // L
    int conv_channels = 16;  // C
    int kernel_size = 3;     // K (odd; padding K / 2 keeps the length)
    int pool_size = 2;       // P; below 2 means no pooling layer
    int rnn_hidden = 32;     // H
    CellType cell = CellType::LSTM;
    bool bidirectional = false;

    int steps() const;       // T
    int gates() const;       // G
    int directions() const;  // D
};

// One named tensor inside the flat parameter array.
struct TensorSlot {
    std::string name;            // state_dict key, e.g. "rnn.weight_hh_l0_reverse"
    std::vector<int64_t> shape;  // torch shape
    std::size_t offset;          // first float in the flat array
    std::size_t count;           // number of floats
};

// The slots of parameters() in order; their counts add up to the array size.
std::vector<TensorSlot> parameter_layout(const NetworkShape& shape);

class Network {
public:
    explicit Network(const NetworkShape& shape);

    const NetworkShape& shape() const;
    std::size_t parameter_count() const;

    float* parameters();              // (parameter_count)
    float* gradients();               // (parameter_count), same layout
    float* running_mean();            // (C)
    float* running_var();             // (C)
    int64_t& batches_tracked();       // bn.num_batches_tracked

    // Training-mode forward and backward on one mini-batch:
    //   x (B, L) row-major, y (B), drop1_mask (B, C, T) and drop2_mask
    //   (B, D*H) hold torch's bernoulli draws (0 or 1), or are nullptr when
    //   dropout_p == 0. Dropout applies x * (mask / (1 - p)) in float32.
    // Batch norm uses batch statistics and updates the running statistics
    // (momentum 0.1, unbiased variance) and batches_tracked.
    // Gradients are overwritten (not accumulated across calls).
    // Returns the mean squared error of the batch.
    float train_batch(const float* x, const float* y, int batch, const float* drop1_mask,
                      const float* drop2_mask, double dropout_p);

    // Evaluation-mode forward (running statistics, no dropout):
    //   x (B, L) row-major -> out (B).
    void predict(const float* x, int batch, float* out);

    // Evaluation-mode forward of a single window (L values): the cheap
    // path of the recursive forecasts.
    float predict_one(const float* window);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// torch.nn.utils.clip_grad_norm_(params, max_norm) over the flat gradient
// array split into the given slots: per-tensor 2-norms, the 2-norm of those,
// coefficient max_norm / (total + 1e-6) clamped at 1, applied to every
// gradient (also when it is 1). All in float32 like torch. Returns the total norm.
float clip_grad_norm(float* gradients, const std::vector<TensorSlot>& slots, double max_norm);

// torch.optim.Adam (PyTorch 1.13, single-tensor CPU path, no amsgrad) state.
struct AdamState {
    std::vector<float> exp_avg;     // (parameter_count)
    std::vector<float> exp_avg_sq;  // (parameter_count)
    int64_t step = 0;
};

// One Adam step on the whole flat array:
//   g = grad + weight_decay * param            (only when weight_decay != 0)
//   m = beta1 * m + (1 - beta1) * g
//   v = beta2 * v + (1 - beta2) * g * g
//   param -= (lr / (1 - beta1^t)) * m / (sqrt(v) / sqrt(1 - beta2^t) + eps)
// with the scalar factors computed in double and the tensor arithmetic in
// float32, as torch does it.
void adam_step(float* parameters, const float* gradients, std::size_t count, AdamState& state, double lr,
               double weight_decay, double beta1 = 0.9, double beta2 = 0.999, double eps = 1e-8);

}  // namespace cnnrnn::engine

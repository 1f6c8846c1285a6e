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
// Parameters live in one contiguous float array laid out as the torch
// module's parameters() (parameter_layout.hpp); the products and the gate
// math run through a kernel set chosen from the CPU's features
// (kernels/kernel_set.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/kernels/kernel_set.hpp"
#include "engine/network_shape.hpp"

namespace moravex::engine {

// Owns its buffers: movable, not copyable.
class Network {
public:
    explicit Network(const NetworkShape& shape, const kernels::KernelSet& kernels = kernels::best_kernels());
    ~Network();
    Network(Network&&) noexcept;
    Network& operator=(Network&&) noexcept;

    const NetworkShape& shape() const;
    std::size_t parameter_count() const;

    float* parameters();              // (parameter_count)
    float* gradients();               // (parameter_count), same layout
    float* running_mean();            // (C)
    float* running_var();             // (C)
    int64_t& batches_tracked();       // bn.num_batches_tracked
    const float* parameters() const;
    const float* running_mean() const;
    const float* running_var() const;

    // The kernel set of every pass, the one given at construction.
    const kernels::KernelSet& kernel_set() const;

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
    //   x (B, L) row-major -> out (B), with the weights as they stand.
    // Forecasts that run window after window with unchanged weights use a
    // PreparedForward (prepared_forward.hpp) built once from the network.
    void predict(const float* x, int batch, float* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace moravex::engine

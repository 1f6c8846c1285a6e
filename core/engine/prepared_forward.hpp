// The evaluation forward of one window at a time with the weights of one
// moment, the hot path of forecasts that feed each forecast back as the
// newest value. Built from a network, it holds its own copies of what the
// forward reads, prepared once: the conv weight transposed, the batch-norm
// scale and shift of the running statistics, the recurrent biases folded
// and W_ih^T, W_hh^T packed for the kernel set's gemm (the network's set).
// Later changes to the network do not reach it: build a new one whenever
// the parameters, the running statistics or the kernel set may have changed.
//
// It runs the layer functions of the batch forward (network.cpp) with a
// batch of one: the front end position major on one window (conv, batch
// norm, ReLU, pool: each loop over all channels at once), the recurrent
// layer on the packed weights, whose one-row gemm keeps every column's
// accumulator independent and sums it as a row of a batch would.
#pragma once

#include "engine/aligned_buffer.hpp"
#include "engine/kernels/kernel_table.hpp"
#include "engine/network.hpp"
#include "engine/network_shape.hpp"
#include "engine/recurrent_layer.hpp"

namespace moravex::engine {

class PreparedForward {
public:
    explicit PreparedForward(const Network& network);

    // Holds pointers into its own buffer: not copyable, not movable.
    PreparedForward(const PreparedForward&) = delete;
    PreparedForward& operator=(const PreparedForward&) = delete;

    const NetworkShape& shape() const { return shape_; }

    // window (L) -> the network's output.
    float predict(const float* window);

private:
    void lay_out(BufferCarver& carve);

    NetworkShape shape_;
    const kernels::KernelSet* kernels_;
    AlignedFloats storage_;  // every buffer below

    // the weights, prepared
    float* conv_weight_t_;  // (K, C)
    float* conv_bias_;      // (C)
    float* bn_alpha_;       // (C) out = conv * alpha + beta
    float* bn_beta_;        // (C)
    float* b_hh_[2];        // (G*H) per direction, the GRU's b_hn read from it
    RecurrentBuffers dir_[2];     // folded bias, packed weights and the state of each step
    PreparedRecurrent rnn_[2];    // forward over T steps, reverse over the last one
    float* fc_weight_;      // (D*H)
    float fc_bias_ = 0.0f;

    // scratch
    float* padded_;  // (L + K - 1) the window between K / 2 zeros on each side
    float* act_;     // (L, C) conv, then batch norm and ReLU in place
    float* seq_;     // (T, C) pooled; act_ itself without pooling
    float* feat_;    // (D*H)
};

}  // namespace moravex::engine

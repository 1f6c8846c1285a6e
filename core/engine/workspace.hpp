// Activations and gradients of one mini-batch. The storage grows to the
// largest batch seen and never shrinks; bind() lays the buffers out packed
// for the current batch, which makes the activation gradients of a step one
// contiguous range to zero. Layers left out (no pooling, no dropout) alias
// their output to their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/aligned_buffer.hpp"
#include "engine/network_shape.hpp"
#include "engine/recurrent_layer.hpp"

namespace moravex::engine {

class Workspace {
public:
    explicit Workspace(const NetworkShape& shape);

    // Allocates only when the batch needs more room than any before.
    void bind(int batch, bool dropout);
    void zero_gradients();

    // forward state; the front end is channel major, see conv1d.hpp
    float* cols;            // (K, B*L) shifted copies of the input
    float* conv_pack;       // scratch: the conv product's packed operand
    float* conv;            // (C, B, L)
    float* act;             // (C, B, L) batch norm output, then ReLU in place
    float* bn_mean;         // (C)
    float* bn_invstd;       // (C)
    float* bn_alpha;        // (C) evaluation: out = in * alpha + beta
    float* bn_beta;         // (C)
    float* pooled;          // (C, B, T)
    int32_t* pool_argmax;   // (C, B, T) index into act of each maximum
    float* seq;             // (T, B, C)
    RecurrentBuffers dir[2];  // forward over T steps, reverse over the last one
    float* feat;            // (B, D*H)
    float* feat_dropped;    // (B, D*H)
    float* out;             // (B)

    // gradients of the above, zeroed per step but the last three, which
    // their one writer writes whole
    float* d_out;           // (B)
    float* d_feat_dropped;  // (B, D*H)
    float* d_feat;          // (B, D*H)
    float* d_seq;           // (T, B, C)
    float* d_pooled;        // (C, B, T) of the pool output (of the ReLU output, (C, B, L), without pooling)
    float* d_bn;            // (C, B, L) of the batch norm output
    float* d_conv;          // (C, B, L)

private:
    void lay_out(BufferCarver& carve, int batch, bool dropout);

    NetworkShape shape_;
    AlignedFloats storage_;
    std::vector<int32_t> argmax_storage_;
    float* gradients_begin_ = nullptr;
    float* gradients_end_ = nullptr;
    int bound_batch_ = 0;  // the layout in place; the batch-of-one path binds the same one per call
    bool bound_dropout_ = false;
};

}  // namespace moravex::engine

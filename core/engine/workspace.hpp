// Activations and gradients of one mini-batch. The storage grows to the
// largest batch seen and never shrinks; bind() lays the buffers out packed
// for the current batch, which makes the activation gradients of a step one
// contiguous range to zero. Layers left out (no pooling, no dropout) alias
// their output to their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/network.hpp"
#include "engine/recurrent_layer.hpp"

namespace cnnrnn::engine {

class Workspace {
public:
    explicit Workspace(const NetworkShape& shape);

    // Allocates only when the batch needs more room than any before.
    void bind(int batch, bool dropout);
    void zero_gradients();

    // forward state
    float* padded;          // (B, L + K - 1) zero-padded input
    float* conv;            // (B, C, L)
    float* act;             // (B, C, L) batch norm output, then ReLU in place
    float* bn_mean;         // (C)
    float* bn_invstd;       // (C)
    float* pooled;          // (B, C, T)
    int32_t* pool_argmax;   // (B, C, T)
    float* dropped;         // (B, C, T)
    float* seq;             // (T, B, C)
    RecurrentBuffers dir[2];  // forward over T steps, reverse over the last one
    float* feat;            // (B, D*H)
    float* feat_dropped;    // (B, D*H)
    float* out;             // (B)

    // gradients of the above, zeroed per step
    float* d_out;           // (B)
    float* d_feat_dropped;  // (B, D*H)
    float* d_feat;          // (B, D*H)
    float* d_seq;           // (T, B, C)
    float* d_dropped;       // (B, C, T)
    float* d_pooled;        // (B, C, T)
    float* d_act;           // (B, C, L) of the ReLU output
    float* d_bn;            // (B, C, L) of the batch norm output
    float* d_conv;          // (B, C, L)

private:
    class Carver;
    void lay_out(Carver& carve, int batch, bool dropout);

    NetworkShape shape_;
    std::vector<float> storage_;
    std::vector<int32_t> argmax_storage_;
    float* gradients_begin_ = nullptr;
    float* gradients_end_ = nullptr;
};

}  // namespace cnnrnn::engine

// The evaluation forward of single windows, the hot path of the recursive
// forecasts, with the weights of one moment: built from a network, it holds
// its own copies of what the forward reads, prepared once (the weights
// transposed and packed as the kernel set's gemm reads them, the batch-norm
// scale and shift of the running statistics, the folded biases). Later
// changes to the network do not reach it: build a new one whenever the
// parameters, the running statistics or the kernel set may have changed.
//
// Per window: the front end as fused loops over all channels at once
// (conv, batch norm, ReLU, then the pool, all time major), the input projection of all T steps as one
// gemm, and per step the hidden product as a one-row gemm over the packed
// W_hh^T, which keeps every column's accumulator independent.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "engine/kernels/kernel_set.hpp"
#include "engine/network.hpp"

namespace cnnrnn::engine {

// Buffers on 64-byte boundaries: wherever the heap puts them, no vector
// load of the packed weights straddles two cache lines.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

class WindowPredictor {
public:
    explicit WindowPredictor(const Network& network);

    // Holds pointers into its own buffers: movable only through a new build.
    WindowPredictor(const WindowPredictor&) = delete;
    WindowPredictor& operator=(const WindowPredictor&) = delete;

    const NetworkShape& shape() const { return shape_; }

    // window (L) -> the network's output, as Network::predict_one.
    float predict_one(const float* window);

private:
    struct Direction {
        AlignedFloats bias;       // (S, G*H) b_ih + b_hh, without the GRU's b_hn, for every step
        AlignedFloats w_ih_pack;  // W_ih^T (C, G*H) packed
        kernels::PackedB w_ih_t;
        AlignedFloats b_hn;       // (H) GRU: b_hh of n, added inside the reset gate
        AlignedFloats gates;      // (S, G*H) scratch
    };

    // One recurrent step of a batch of one: gates (G*H) holds the input
    // projection; h_prev, c_prev nullptr for the zero state.
    void cell_step(float* h, float* c, float* gates, const float* h_prev, const float* c_prev, const float* b_hn);

    NetworkShape shape_;
    const kernels::KernelSet* kernels_;
    AlignedFloats conv_weight_t_;  // (K, C)
    AlignedFloats conv_bias_;    // (C)
    AlignedFloats bn_alpha_;     // (C) out = conv * alpha + beta
    AlignedFloats bn_beta_;      // (C)
    Direction dir_[2];
    AlignedFloats w_hh_pack_;    // W_hh^T (H, G*H) packed, forward direction
    kernels::PackedB w_hh_t_{};
    AlignedFloats fc_weight_;    // (D*H)
    float fc_bias_ = 0.0f;

    // scratch
    AlignedFloats padded_;       // (L + K - 1) the window between K / 2 zeros each side
    AlignedFloats act_;          // (L, C) after batch norm and ReLU
    AlignedFloats seq_;          // (T, C)
    AlignedFloats state_;        // h and c: (2, H) each, alternating per step
    AlignedFloats c_tanh_;       // (H)
    AlignedFloats hidden_;       // (G*H) GRU: h_prev W_hh^T
    AlignedFloats hidden_n_;     // (H) GRU
    AlignedFloats feat_;         // (D*H)
};

}  // namespace cnnrnn::engine

// The dropout masks of the engine's training batches, in the shapes and
// order nn.Dropout draws them from torch's global generator: per batch
// (B, C, T) after the pool, then (B, D*H) before the head, each element
// bernoulli(1 - p) as 0 or 1.
//
// They are drawn here, a batch's two masks at a time, by a copy of torch's
// global generator under that generator's own lock, which then moves torch's
// generator past them (default_generator.hpp): torch's generator ends
// exactly where the eager loop leaves it, and a draw another thread makes
// meanwhile is neither taken by a mask nor handed out twice. The first use in
// a process checks the copy against torch's own bernoulli_ on a cloned
// generator; where they differ (another torch), and when the developers'
// switch "_torchMasks" asks for it, every mask is one bernoulli_ call of
// torch instead.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rng/torch_generator.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

class DropoutMasks {
public:
    // `p` is the dropout rate; 0 draws nothing, as nn.Dropout does.
    DropoutMasks(double p, bool through_torch);

    bool active() const { return p_ > 0; }

    // One batch's masks: `first` (B, C, T), `second` (B, D*H). Called with
    // the GIL released; torch's own draws take it back (also for a state of
    // torch's generator that the copy does not model, set by a user).
    void draw(float* first, int batch, int channels, int steps, float* second, int features);

    // The masks of an epoch's batches, batch after batch as draw() gives
    // them: out holds, for each batch in turn, its (B, C, T) mask, then its
    // (B, D*H) one. `batch_ends` are where each batch ends among the epoch's
    // rows. The copy of torch's generator draws them all under one taking of
    // its lock, as one run: each element takes the same two outputs either way.
    void draw_epoch(float* out, const std::vector<std::size_t>& batch_ends, int channels, int steps, int features);

private:
    void draw_with_torch(float* out, const py::tuple& shape);

    double p_;
    bool through_torch_;
    std::vector<std::uint32_t> stream_;  // the generator's scratch, kept from draw to draw
};

// True when the C++ generator draws torch's bernoulli_ masks bit for bit
// (checked once per process on a cloned generator).
bool generator_matches_torch();

}  // namespace moravex::pipeline

// The rows a DataLoader over a TensorDataset visits in one epoch, drawn in
// C++ from the generators the loader's own iteration would use, in the same
// order (torch 1.13): opening the iterator draws its base seed, one int64,
// from the loader's generator (torch's global one when it has none); a
// RandomSampler without a generator then draws a seed from the global
// generator for a fresh generator of the epoch; and it draws
// num_samples // n + 1 permutations of the n rows (the last one cut to
// num_samples % n rows, none when that is zero: drawn all the same). A
// SequentialSampler draws nothing. Every draw is the one iterating the
// loader makes, without the interpreter: on a TorchGenerator copy of the
// generator's engine, taken and put back under its mutex (the int64 of
// random_, the fresh generator's seeding and randperm's shuffle as torch
// 1.13 makes them), or, where that copy does not model the state, through
// torch's own ops (random_, randperm).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace moravex::pipeline {

struct LoaderDraws {
    PyObject* loader_generator = nullptr;   // a torch.Generator, or nullptr for the global one
    bool shuffle = false;                   // a RandomSampler (else a SequentialSampler)
    PyObject* sampler_generator = nullptr;  // the RandomSampler's, or nullptr: seeded from the global one
    std::int64_t rows = 0;                  // n, the dataset's length
    std::int64_t samples = 0;               // the RandomSampler's num_samples
};

class LoaderOrder {
public:
    // The generators are taken from their torch.Generator objects (exactly
    // that type, checked by the caller), with the GIL held.
    explicit LoaderOrder(const LoaderDraws& draws);
    ~LoaderOrder();
    LoaderOrder(const LoaderOrder&) = delete;
    LoaderOrder& operator=(const LoaderOrder&) = delete;

    // One epoch's rows in visiting order; no GIL needed.
    void draw_epoch(std::vector<long long>& rows);

private:
    struct Generators;
    std::unique_ptr<Generators> generators_;
    bool shuffle_;
    std::int64_t rows_;
    std::int64_t samples_;
    std::vector<std::int64_t> order_;  // one permutation, reused from epoch to epoch
};

}  // namespace moravex::pipeline

// How one forecasting call runs its networks: through the fused engine with
// which kernel set, or through torch for everything.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/kernels/kernel_set.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// Read once from a call's options and carried by its set-up objects: nothing
// of it outlives the call or reaches another thread's call.
struct EngineChoice {
    bool torch_only = false;  // developers' switch "_torchLoop": everything through torch
    const engine::kernels::KernelSet* kernels = &engine::kernels::best_kernels();  // switch "_kernelSet"
};

// The choice of a call's merged options. "_kernelSet" ("avx512", "avx2",
// "reference") picks the engine's kernel set, else the CPU's best; an unknown
// or unsupported name is a ValueError.
EngineChoice engine_choice(const py::dict& options);

}  // namespace moravex::pipeline

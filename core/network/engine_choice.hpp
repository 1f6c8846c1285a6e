// How one forecasting call runs its networks: through the fused engine with
// which kernel set, or through torch for everything; and the poll hooks its
// checks for Ctrl-C run.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/signal_poll.hpp"
#include "engine/kernels/kernel_set.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// Read once from a call's options and carried by its set-up objects: nothing
// of it outlives the call or reaches another thread's call.
struct EngineChoice {
    bool torch_only = false;  // developers' switch "_torchLoop": everything through torch
    const engine::kernels::KernelSet* kernels = &engine::kernels::best_kernels();  // switch "_kernelSet"
    // developers' option "_pollHook" (signal_poll.hpp), {"training": f,
    // "recursion": g}: the hooks of the epoch loop and of the recursive
    // forecasts, or none; copied with the GIL held
    py::object training_hook;
    py::object recursion_hook;

    binding::PhaseCheck training_check() const { return {training_hook}; }
    binding::PhaseCheck recursion_check() const { return {recursion_hook}; }
};

// The choice of a call's merged options. "_kernelSet" ("avx512", "avx2",
// "reference") picks the engine's kernel set, else the CPU's best; an unknown
// or unsupported name is a ValueError. "_pollHook" must be a dict; a phase
// it does not name has no hook.
EngineChoice engine_choice(const py::dict& options);

}  // namespace moravex::pipeline

// Training in the fused engine on the module's own weights: the batch
// sampler's index lists are taken once per epoch, then every batch (gather,
// dropout masks, forward, backward, clipping, Adam) runs in C++ with the GIL
// released; the weights go back into the module at the end.
#pragma once

#include <memory>

#include "training/training_backend.hpp"
#include "training/training_loop.hpp"

namespace moravex::pipeline {

// The engine for this set-up, or nullptr when it cannot stand in for torch
// (another device, dtype, network, optimiser setting, or the developers'
// switch "_torchLoop"). The switch "_torchMasks" keeps the engine but has
// torch draw every dropout mask.
std::unique_ptr<TrainingBackend> engine_backend(const TrainingSetup& setup);

}  // namespace moravex::pipeline

// Training through torch itself: module call, autograd, clip_grad_norm_ and
// torch.optim, batch by batch as the loader yields them.
#pragma once

#include <memory>

#include "training/training_backend.hpp"
#include "training/training_loop.hpp"

namespace moravex::pipeline {

std::unique_ptr<TrainingBackend> torch_backend(const TrainingSetup& setup);

}  // namespace moravex::pipeline

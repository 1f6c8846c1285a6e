// torch's global CPU generator (torch.default_generator), reached through
// libtorch itself: its draws are claimed under the generator's own mutex,
// the one torch's random kernels and get_rng_state / set_rng_state take.
// Another thread's draws, before or after, are never handed out again.
#pragma once

#include <cstdint>
#include <optional>

#include "torch_generator.hpp"

namespace cnnrnn::pipeline {

// Claims the next `outputs` 32-bit outputs of torch's global generator in
// one step under its mutex: its state is read and moved past them. Returns
// the generator as it stood, from which exactly those outputs follow; nothing
// (and nothing claimed) when the state is outside what TorchGenerator models.
std::optional<TorchGenerator> claim_default_generator_outputs(std::uint64_t outputs);

}  // namespace cnnrnn::pipeline

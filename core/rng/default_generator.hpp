// torch's global CPU generator (torch.default_generator), reached through
// libtorch itself: draws are made under the generator's own mutex, the one
// torch's random kernels and get_rng_state / set_rng_state take, so they
// interleave with another thread's draws as torch's own kernels do, and no
// draw is ever handed out twice.
#pragma once

#include "rng/torch_generator.hpp"

namespace moravex::pipeline {

// Runs `draws` on a copy of torch's global generator and moves the generator
// past what it drew, all under the generator's mutex (no GIL needed). False,
// with nothing drawn, when the state is outside what TorchGenerator models
// (set by a user to one torch's own generator never reaches).
template <typename Draws>
bool draw_from_default_generator(Draws& draws);

namespace detail {
// The non-template part: `run(context, generator)` under the mutex.
bool with_default_generator(void (*run)(void*, TorchGenerator&), void* context);
}  // namespace detail

template <typename Draws>
bool draw_from_default_generator(Draws& draws) {
    return detail::with_default_generator(
        [](void* context, TorchGenerator& generator) { (*static_cast<Draws*>(context))(generator); },
        static_cast<void*>(&draws));
}

}  // namespace moravex::pipeline

// Draws on a TorchGenerator copy of any torch CPU generator's engine (the
// global one, or a torch.Generator a loader or sampler holds), made under
// that generator's mutex as torch's own kernels take it, and the engine
// moved past what they drew (see default_generator.hpp).
#pragma once

#include <ATen/core/Generator.h>

#include "rng/torch_generator.hpp"

namespace moravex::pipeline {

// false, with nothing drawn, when the engine's state is outside what
// TorchGenerator models (set by a user to one torch's own generator never
// reaches).
bool with_generator_engine(at::Generator generator, void (*run)(void*, TorchGenerator&), void* context);

template <typename Draws>
bool draw_from_generator(const at::Generator& generator, Draws& draws) {
    return with_generator_engine(
        generator, [](void* context, TorchGenerator& engine) { (*static_cast<Draws*>(context))(engine); },
        static_cast<void*>(&draws));
}

}  // namespace moravex::pipeline

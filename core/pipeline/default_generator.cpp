/*
 * Copies the global generator's state, moves one copy past the claimed outputs and writes it back
 * while holding the lock throughout. A state that cannot be modelled returns before anything is
 * written.
 */
#include "default_generator.hpp"

#include <ATen/CPUGeneratorImpl.h>

#include <mutex>

namespace cnnrnn::pipeline {

std::optional<TorchGenerator> claim_default_generator_outputs(std::uint64_t outputs) {
    at::Generator generator = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(generator.mutex());
    at::CPUGeneratorImpl* impl = generator.get<at::CPUGeneratorImpl>();
    at::mt19937 engine = impl->engine();
    at::mt19937_data_pod data = engine.data();
    std::optional<TorchGenerator> claimed = TorchGenerator::from_words(data.left_, data.next_, data.state_.data());
    if (!claimed) return std::nullopt;
    TorchGenerator advanced = *claimed;
    advanced.discard(outputs);
    std::int32_t left = 0;
    advanced.store(left, data.next_, data.state_.data());
    // data and engine are local copies, so the generator changes only at set_engine.
    data.left_ = left;
    engine.set_data(data);
    impl->set_engine(engine);
    return claimed;
}

}  // namespace cnnrnn::pipeline

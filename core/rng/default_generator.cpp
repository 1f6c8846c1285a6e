/*
 * Lends torch's CPU generator to a draw function as a TorchGenerator copy, then writes the
 * advanced state back, holding the mutex from read to write.
 */
#include "rng/default_generator.hpp"

#include <ATen/CPUGeneratorImpl.h>

#include <mutex>

#include "rng/generator_engine.hpp"

namespace moravex::pipeline {

bool with_generator_engine(at::Generator generator, void (*run)(void*, TorchGenerator&), void* context) {
    std::lock_guard<std::mutex> lock(generator.mutex());
    at::CPUGeneratorImpl* impl = generator.get<at::CPUGeneratorImpl>();
    at::mt19937 engine = impl->engine();
    at::mt19937_data_pod data = engine.data();
    std::optional<TorchGenerator> copy = TorchGenerator::from_words(data.left_, data.next_, data.state_.data());
    // Nothing is drawn or written yet, so the caller can still draw through torch from the same
    // state.
    if (!copy) return false;
    run(context, *copy);
    std::int32_t left = 0;
    copy->store(left, data.next_, data.state_.data());
    // Only the position and state words are replaced; data keeps the seed it was read with.
    data.left_ = left;
    engine.set_data(data);
    impl->set_engine(engine);
    return true;
}

namespace detail {

bool with_default_generator(void (*run)(void*, TorchGenerator&), void* context) {
    return with_generator_engine(at::detail::getDefaultCPUGenerator(), run, context);
}

}  // namespace detail

}  // namespace moravex::pipeline

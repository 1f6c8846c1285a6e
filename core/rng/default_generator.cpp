/*
 * Lends torch's default CPU generator to a callback as a TorchGenerator copy and writes the
 * advanced state back, with the mutex held from the first read to the last write.
 */
#include "rng/default_generator.hpp"

#include <ATen/CPUGeneratorImpl.h>

#include <mutex>

namespace moravex::pipeline::detail {

bool with_default_generator(void (*run)(void*, TorchGenerator&), void* context) {
    at::Generator generator = at::detail::getDefaultCPUGenerator();
    std::lock_guard<std::mutex> lock(generator.mutex());
    at::CPUGeneratorImpl* impl = generator.get<at::CPUGeneratorImpl>();
    at::mt19937 engine = impl->engine();
    at::mt19937_data_pod data = engine.data();
    std::optional<TorchGenerator> copy = TorchGenerator::from_words(data.left_, data.next_, data.state_.data());
    if (!copy) return false;
    run(context, *copy);
    std::int32_t left = 0;
    copy->store(left, data.next_, data.state_.data());
    data.left_ = left;
    // engine is a local copy, so without set_engine torch would repeat the draws just made.
    engine.set_data(data);
    impl->set_engine(engine);
    return true;
}

}  // namespace moravex::pipeline::detail

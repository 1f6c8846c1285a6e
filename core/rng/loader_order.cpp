#include "rng/loader_order.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <torch/csrc/Generator.h>

#include <c10/util/Optional.h>

namespace moravex::pipeline {

struct LoaderOrder::Generators {
    c10::optional<at::Generator> loader;   // nullopt: the global generator
    c10::optional<at::Generator> sampler;  // nullopt: a fresh one per epoch
};

namespace {

c10::optional<at::Generator> generator_of(PyObject* object) {
    if (object == nullptr) return c10::nullopt;
    return reinterpret_cast<THPGenerator*>(object)->cdata;
}

// torch.empty((), dtype=torch.int64).random_(generator=...)
std::int64_t random_int64(const c10::optional<at::Generator>& generator) {
    at::Tensor value = at::empty({}, at::TensorOptions().dtype(at::kLong));
    value.random_(generator);
    return value.item<std::int64_t>();
}

}  // namespace

LoaderOrder::LoaderOrder(const LoaderDraws& draws)
    : generators_(std::make_unique<Generators>()),
      shuffle_(draws.shuffle),
      rows_(draws.rows),
      samples_(draws.samples) {
    generators_->loader = generator_of(draws.loader_generator);
    generators_->sampler = generator_of(draws.sampler_generator);
}

LoaderOrder::~LoaderOrder() = default;

void LoaderOrder::draw_epoch(std::vector<long long>& rows) {
    rows.clear();
    // The iterator's base seed: drawn, and used only by worker processes.
    random_int64(generators_->loader);
    if (!shuffle_) {
        for (std::int64_t i = 0; i < rows_; ++i) rows.push_back(i);
        return;
    }
    at::Generator generator = generators_->sampler
                                  ? *generators_->sampler
                                  : at::detail::createCPUGenerator(static_cast<std::uint64_t>(random_int64(c10::nullopt)));
    const at::TensorOptions int64 = at::TensorOptions().dtype(at::kLong);
    auto permutation = [&](std::int64_t keep) {
        const at::Tensor order = at::randperm(rows_, generator, int64);
        const std::int64_t* values = order.data_ptr<std::int64_t>();
        for (std::int64_t i = 0; i < keep; ++i) rows.push_back(values[i]);
    };
    if (rows_ == 0) return;  // RandomSampler refuses an empty dataset at construction
    for (std::int64_t whole = 0; whole < samples_ / rows_; ++whole) permutation(rows_);
    permutation(samples_ % rows_);
}

}  // namespace moravex::pipeline

#include "rng/loader_order.hpp"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <torch/csrc/Generator.h>

#include <c10/util/Optional.h>

#include "rng/generator_engine.hpp"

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

at::Generator or_global(const c10::optional<at::Generator>& generator) {
    return generator ? *generator : at::detail::getDefaultCPUGenerator();
}

// torch.empty((), dtype=torch.int64).random_(generator=...): on the
// generator's engine here where TorchGenerator models its state, else
// through torch's own op.
std::int64_t random_int64(const c10::optional<at::Generator>& generator) {
    std::int64_t drawn = 0;
    auto draw = [&drawn](TorchGenerator& engine) { drawn = engine.random_int64(); };
    if (draw_from_generator(or_global(generator), draw)) return drawn;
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
    // A sampler without a generator seeds a fresh one for the epoch from the
    // global generator.
    const bool fresh = !generators_->sampler;
    const std::uint64_t seed = fresh ? static_cast<std::uint64_t>(random_int64(c10::nullopt)) : 0;
    if (rows_ == 0) return;  // RandomSampler refuses an empty dataset at construction
    // num_samples // n whole permutations, then one cut to num_samples % n
    // rows (drawn whole all the same).
    const std::int64_t whole = samples_ / rows_, rest = samples_ % rows_;
    // Here on the engine (the sampler's own generator under its mutex, or the
    // fresh one, which no one else sees), where TorchGenerator models it and
    // its shuffle covers n; the last cut permutation of none is only stepped
    // over. Otherwise torch's randperm.
    if (rows_ < TorchGenerator::kPermutationLimit) {
        std::vector<std::int64_t>& order = order_;
        order.resize(static_cast<std::size_t>(rows_));
        auto permutations = [&](TorchGenerator& engine) {
            for (std::int64_t p = 0; p <= whole; ++p) {
                const std::int64_t keep = p < whole ? rows_ : rest;
                if (keep == 0) {
                    engine.skip(static_cast<std::size_t>(rows_ - 1));
                    continue;
                }
                engine.permutation(order.data(), rows_);
                rows.insert(rows.end(), order.begin(), order.begin() + keep);
            }
        };
        if (fresh) {
            TorchGenerator engine = TorchGenerator::seeded(seed);
            permutations(engine);
            return;
        }
        if (draw_from_generator(*generators_->sampler, permutations)) return;
    }
    at::Generator generator = fresh ? at::detail::createCPUGenerator(seed) : *generators_->sampler;
    const at::TensorOptions int64 = at::TensorOptions().dtype(at::kLong);
    auto permutation = [&](std::int64_t keep) {
        const at::Tensor order = at::randperm(rows_, generator, int64);
        const std::int64_t* values = order.data_ptr<std::int64_t>();
        for (std::int64_t i = 0; i < keep; ++i) rows.push_back(values[i]);
    };
    for (std::int64_t p = 0; p < whole; ++p) permutation(rows_);
    permutation(rest);
}

}  // namespace moravex::pipeline

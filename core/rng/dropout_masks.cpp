/*
 * Fills dropout masks with the values torch's own bernoulli_ would draw from its global generator.
 * TorchGenerator does the drawing once a comparison with torch has succeeded; otherwise, or when
 * the global state cannot be modelled, the masks come from torch calls under the GIL. Both paths
 * advance the same global generator, so the order of the draws matters.
 */
#include "rng/dropout_masks.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "binding/host_values.hpp"
#include "network/attached_engine.hpp"
#include "rng/default_generator.hpp"

namespace moravex::pipeline {

namespace {

// The bytes of a serialised generator state, or nullptr when the tensor is
// not the contiguous uint8 vector torch 1.13 returns.
const std::uint8_t* state_bytes(const py::object& state) {
    py::module_ torch = binding::torch();
    if (!state.attr("dtype").is(torch.attr("uint8")) || !binding::truth(state.attr("is_contiguous")()) ||
        state.attr("numel")().cast<std::size_t>() != TorchGenerator::kStateBytes)
        return nullptr;
    // The pointer leads into the tensor's own storage, so the caller must keep `state` alive while
    // using it.
    return tensor_data<std::uint8_t>(state);
}

bool equal_bytes(const py::object& tensor, const void* data, std::size_t bytes) {
    // The size test comes first, so memcmp never reads past the tensor.
    return tensor.attr("numel")().cast<std::size_t>() * tensor.attr("element_size")().cast<std::size_t>() == bytes &&
           std::memcmp(tensor_data<const std::uint8_t>(tensor), data, bytes) == 0;
}

// Draws masks of several sizes and rates, some across the generator's
// twist, both ways from the current state, and compares masks and states.
bool compare_with_torch() {
    py::module_ torch = binding::torch();
    py::object state = torch.attr("get_rng_state")();
    const std::uint8_t* bytes = state_bytes(state);
    if (bytes == nullptr) return false;
    auto generator = TorchGenerator::from_state(bytes, TorchGenerator::kStateBytes);
    if (!generator) return false;
    py::object clone = torch.attr("Generator")();
    // Torch draws from a clone, which leaves the global generator where it was.
    clone.attr("set_state")(state);
    struct Draw {
        std::size_t count;
        double p;
    };
    // Both generators run on from draw to draw without a reset, so a wrong number of outputs
    // consumed in one draw also shows in the later ones or in the final state.
    const Draw draws[] = {{300, 0.9}, {1, 0.5}, {640, 0.9}, {97, 1.0 - 1e-12}, {311, 0.0}, {200, 0.25}};
    std::vector<float> mine;
    for (const Draw& draw : draws) {
        mine.resize(draw.count);
        generator->bernoulli(mine.data(), draw.count, draw.p);
        py::object theirs = torch.attr("empty")(draw.count, py::arg("dtype") = torch.attr("float32"))
                                .attr("bernoulli_")(draw.p, py::arg("generator") = clone);
        if (!equal_bytes(theirs, mine.data(), draw.count * sizeof(float))) return false;
    }
    std::vector<std::uint8_t> after(bytes, bytes + TorchGenerator::kStateBytes);
    generator->write_state(after.data());
    return equal_bytes(clone.attr("get_state")(), after.data(), after.size());
}

}  // namespace

bool generator_matches_torch() {
    static int verdict = -1;  // read with the GIL held
    // The first verdict, yes or no, holds for the life of the process.
    if (verdict < 0) verdict = compare_with_torch() ? 1 : 0;
    return verdict == 1;
}

DropoutMasks::DropoutMasks(double p, bool through_torch) : p_(p), through_torch_(through_torch) {
    // The comparison calls Python, so construction needs the GIL; draw() can then run without it.
    if (active() && !through_torch_) through_torch_ = !generator_matches_torch();
}

void DropoutMasks::draw(float* first, int batch, int channels, int steps, float* second, int features) {
    const double keep = 1.0 - p_;  // nn.Dropout draws bernoulli_(1 - p)
    // The cast comes first so that the whole product is computed in std::size_t, not int.
    const std::size_t first_count = static_cast<std::size_t>(batch) * channels * steps;
    const std::size_t second_count = static_cast<std::size_t>(batch) * features;
    auto both = [&](TorchGenerator& generator) {
        generator.bernoulli(first, first_count, keep, stream_);
        generator.bernoulli(second, second_count, keep, stream_);
    };
    // A false return means nothing was drawn, so the torch path below starts from an untouched
    // state and keeps the same order: first mask, then second.
    if (!through_torch_ && draw_from_default_generator(both)) return;
    py::gil_scoped_acquire acquire;
    draw_with_torch(first, py::make_tuple(batch, channels, steps));
    draw_with_torch(second, py::make_tuple(batch, features));
}

void DropoutMasks::draw_epoch(float* out, const std::vector<std::size_t>& batch_ends, int channels, int steps,
                              int features) {
    const std::size_t per_row = static_cast<std::size_t>(channels) * steps + static_cast<std::size_t>(features);
    // batch_ends holds cumulative row counts. With ends {32, 50}, 4 channels, 5 steps and 10
    // features, a row takes 30 values and `out` must hold 50 * 30 = 1500.
    const std::size_t total = batch_ends.empty() ? 0 : batch_ends.back() * per_row;
    const double keep = 1.0 - p_;
    auto all = [&](TorchGenerator& generator) { generator.bernoulli(out, total, keep, stream_); };
    // One draw covers the epoch under a single lock, in the order the loop below fills the buffer.
    if (!through_torch_ && draw_from_default_generator(all)) return;
    std::size_t begin = 0;
    for (const std::size_t end : batch_ends) {
        const int batch = static_cast<int>(end - begin);
        // Each batch stores its first mask, then its second. In the example above, the second
        // batch has 18 rows, starts at 32 * 30 = 960, and its second mask starts at 960 + 360 =
        // 1320.
        float* first = out + begin * per_row;
        draw(first, batch, channels, steps, first + static_cast<std::size_t>(batch) * channels * steps, features);
        begin = end;
    }
}

void DropoutMasks::draw_with_torch(float* out, const py::tuple& shape) {
    // float32 whatever torch's default dtype: the masks of float32 activations
    py::module_ torch = binding::torch();
    // With no generator argument, bernoulli_ draws from torch's global one. The mask holds plain
    // zeros and ones, without the 1 / (1 - p) scaling.
    py::object mask = torch.attr("empty")(shape, py::arg("dtype") = torch.attr("float32")).attr("bernoulli_")(1.0 - p_);
    std::memcpy(out, tensor_data<float>(mask), mask.attr("numel")().cast<std::size_t>() * sizeof(float));
}

}  // namespace moravex::pipeline

// _moravex_generator: the pipeline's copy of torch's CPU generator, for the
// tests that hold it against torch's own bernoulli_.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "rng/torch_generator.hpp"

namespace py = pybind11;
using moravex::pipeline::TorchGenerator;

// Exposes TorchGenerator to Python so that tests can compare its draws and its serialised state
// with torch's. Apart from the seeding function, the bindings rebuild a generator from the state
// bytes, draw from it, and hand back the state afterwards in a new array. No generator outlives a
// call, so a test continues a sequence by passing the returned state into its next call.
PYBIND11_MODULE(_moravex_generator, m) {
    m.doc() = "Check module of the copy of torch's CPU generator (tests only).";

    // c_style with forcecast makes pybind11 convert other dtypes or strided input to contiguous
    // uint8, so data() and size() describe one run of bytes.
    m.def(
        "bernoulli_masks",
        [](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> state, std::vector<std::size_t> counts,
           double p) {
            auto generator = TorchGenerator::from_state(state.data(), static_cast<std::size_t>(state.size()));
            // pybind11 turns std::invalid_argument into a Python ValueError.
            if (!generator) throw std::invalid_argument("not a generator state of torch's layout");
            py::list masks;
            for (std::size_t count : counts) {
                py::array_t<float> mask(static_cast<py::ssize_t>(count));
                // One generator serves the whole list, so with counts {3, 5} the second mask
                // starts from the state the first left behind. Splitting the counts differently
                // may therefore matter to the comparison.
                generator->bernoulli(mask.mutable_data(), count, p);
                masks.append(mask);
            }
            py::array_t<std::uint8_t> after(state.size());
            // A new array_t holds uninitialised memory, so the input is copied first; bytes that
            // write_state leaves alone then keep their input values.
            std::copy_n(state.data(), state.size(), after.mutable_data());
            generator->write_state(after.mutable_data());
            return py::make_tuple(masks, after);
        },
        py::arg("state"), py::arg("counts"), py::arg("p"),
        "Masks of the given sizes drawn as torch's bernoulli_(p) from a serialised generator state, "
        "one after the other, and the state after them.");

    // The loader's draws, each from a serialised state: (what it drew, the state after).
    auto from_state = [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& state) {
        auto generator = TorchGenerator::from_state(state.data(), static_cast<std::size_t>(state.size()));
        if (!generator) throw std::invalid_argument("not a generator state of torch's layout");
        // Returned by value, so the caller advances its own generator and the input array stays
        // unchanged.
        return *generator;
    };
    auto state_after = [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& state,
                          const TorchGenerator& generator) {
        py::array_t<std::uint8_t> after(state.size());
        std::copy_n(state.data(), state.size(), after.mutable_data());
        generator.write_state(after.mutable_data());
        return after;
    };
    // The helpers are captured by copy because the binding outlives the module's init function,
    // where they are locals.
    m.def(
        "permutation",
        [from_state, state_after](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> state,
                                  std::int64_t n) {
            // Checked before the size is cast and the array allocated. Zero passes and gives an
            // empty order; the limit itself is refused.
            if (n < 0 || n >= TorchGenerator::kPermutationLimit) throw std::invalid_argument("n out of range");
            TorchGenerator generator = from_state(state);
            py::array_t<std::int64_t> order(static_cast<py::ssize_t>(n));
            generator.permutation(order.mutable_data(), n);
            return py::make_tuple(order, state_after(state, generator));
        },
        py::arg("state"), py::arg("n"), "torch.randperm(n) as int64 from a serialised state, and the state after.");
    m.def(
        "skipped",
        [from_state, state_after](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> state,
                                  std::size_t count) {
            TorchGenerator generator = from_state(state);
            generator.skip(count);
            return state_after(state, generator);
        },
        py::arg("state"), py::arg("count"), "The state after `count` 32-bit outputs drawn unread.");
    m.def(
        "random_int64",
        [from_state, state_after](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> state) {
            TorchGenerator generator = from_state(state);
            // Drawn in its own statement because C++ leaves the evaluation order of function
            // arguments unspecified; inside make_tuple the state could be written before the draw.
            const std::int64_t value = generator.random_int64();
            return py::make_tuple(value, state_after(state, generator));
        },
        py::arg("state"), "torch's random_() on one int64 element from a serialised state, and the state after.");
    m.def(
        "seeded",
        [state_after](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> layout, std::uint64_t seed) {
            return state_after(layout, TorchGenerator::seeded(seed));
        },
        py::arg("layout"), py::arg("seed"),
        "A generator seeded with `seed`, written over a serialised state (its counters and words; the rest kept).");
}

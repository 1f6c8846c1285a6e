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

PYBIND11_MODULE(_moravex_generator, m) {
    m.doc() = "Check module of the copy of torch's CPU generator (tests only).";

    m.def(
        "bernoulli_masks",
        [](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> state, std::vector<std::size_t> counts,
           double p) {
            // The whole generator state is rebuilt from the bytes. The result is empty when they
            // do not fit the expected layout, so it must be tested before it is used below.
            auto generator = TorchGenerator::from_state(state.data(), static_cast<std::size_t>(state.size()));
            if (!generator) throw std::invalid_argument("not a generator state of torch's layout");
            py::list masks;
            for (std::size_t count : counts) {
                py::array_t<float> mask(static_cast<py::ssize_t>(count));
                // One generator serves all the counts, so each mask starts where the previous one
                // stopped and the order of counts affects the values.
                generator->bernoulli(mask.mutable_data(), count, p);
                masks.append(mask);
            }
            py::array_t<std::uint8_t> after(state.size());
            // The copy gives write_state a full-sized buffer that already holds the input's bytes,
            // so any it does not set keep their old values. The caller's array is left alone and
            // can be used to replay the same draws.
            std::copy_n(state.data(), state.size(), after.mutable_data());
            generator->write_state(after.mutable_data());
            return py::make_tuple(masks, after);
        },
        py::arg("state"), py::arg("counts"), py::arg("p"),
        "Masks of the given sizes drawn as torch's bernoulli_(p) from a serialised generator state, "
        "one after the other, and the state after them.");
}

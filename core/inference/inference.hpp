// Forecasts of a trained network in evaluation mode, with gradient tracking
// off: in the fused engine when it can stand in for the module, else torch.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "engine/network.hpp"
#include "network/engine_choice.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// model(x).cpu().numpy().reshape(-1) of each part x in turn (one float32
// value per window), the engine attached once for all parts.
std::vector<py::object> predict_parts(const py::object& model, const std::vector<py::object>& parts,
                                      const EngineChoice& choice);

// net.predict over (windows, L) rows of x, 64 windows at a time: the same
// forecasts as one call, with a workspace that stays in cache and needs no
// fresh memory for a large part. Pure C++ (call it with the GIL released).
void predict_in_chunks(engine::Network& net, const float* x, long long windows, float* out);

// RAII: torch.no_grad() around a block.
class NoGrad {
public:
    NoGrad();
    ~NoGrad();
    NoGrad(const NoGrad&) = delete;
    NoGrad& operator=(const NoGrad&) = delete;

private:
    py::object context_;
};

}  // namespace moravex::pipeline

// Forecasts of a trained network in evaluation mode, with gradient tracking
// off: in the fused engine when it can stand in for the module, else torch.
#pragma once

#include <pybind11/pybind11.h>

namespace cnnrnn::pipeline {

namespace py = pybind11;

// model(x).cpu().numpy().reshape(-1): one float32 value per window of x.
py::object predict_windows(const py::object& model, const py::object& x, const py::dict& options);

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

}  // namespace cnnrnn::pipeline

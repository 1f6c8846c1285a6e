// Small pieces of the result figures shared by both forecasters.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace cnnrnn::pipeline {

namespace py = pybind11;

// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(const py::object& value);

// (y_true - y_pred) / np.maximum(np.abs(y_true), np.finfo(float).eps) * 100.0,
// operation by operation so that NumPy decides dtypes, broadcasting and errors.
py::object relative_error(const py::object& np, const py::object& y_true, const py::object& y_pred);

}  // namespace cnnrnn::pipeline

// Small pieces of the result figures shared by both forecasters.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace moravex::pipeline {

namespace py = pybind11;

// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(const py::object& value);

// (y_true - y_pred) / np.maximum(np.abs(y_true), np.finfo(float).eps) * 100.0,
// operation by operation so that NumPy decides dtypes, broadcasting and errors.
py::object relative_error(const py::object& np, const py::object& y_true, const py::object& y_pred);

// The right-hand panel of a forecast figure: the relative error of each
// point as purple bars over x, with its labels, title and grid.
void draw_relative_error_panel(const py::object& np, const py::object& axis, const py::object& x,
                               const py::object& y_true, const py::object& y_pred, const py::object& title);

// head + format(ind[4], ".4f") + ")": a title ending with the part's R2.
py::object with_r2(const py::object& head, const py::object& ind);

// fig.tight_layout(), then fig.savefig(file_name, dpi=300, bbox_inches="tight").
void finish(const py::object& fig, const py::object& file_name);

}  // namespace moravex::pipeline

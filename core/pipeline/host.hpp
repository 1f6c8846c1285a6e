// The host's conversions and libraries, as the pipeline reads option values:
// int(v), float(v), bool(v), str(v), each with the host's own exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace cnnrnn::pipeline {

namespace py = pybind11;

inline py::module_ numpy() { return py::module_::import("numpy"); }
inline py::module_ torch() { return py::module_::import("torch"); }

// int(value) as a Python int.
inline py::object to_int_object(py::handle value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// int(value) as a C++ integer (OverflowError beyond 64 bits).
inline long long to_int(py::handle value) { return to_int_object(value).cast<long long>(); }

// float(value).
inline double to_float(py::handle value) {
    PyObject* result = PyNumber_Float(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    const double number = PyFloat_AS_DOUBLE(result);
    Py_DECREF(result);
    return number;
}

// bool(value).
inline bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// str(value).
inline std::string to_text(py::handle value) { return py::str(value).cast<std::string>(); }

// str(value).lower().
inline std::string lower_text(py::handle value) { return py::str(value).attr("lower")().cast<std::string>(); }

}  // namespace cnnrnn::pipeline

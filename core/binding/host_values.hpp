// The host's conversions and libraries, as the pipeline and the modules read
// option values: int(v), float(v), bool(v), str(v), each with the host's own
// exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <string>

namespace moravex::binding {

namespace py = pybind11;

inline py::module_ numpy() { return py::module_::import("numpy"); }
inline py::module_ torch() { return py::module_::import("torch"); }

// repr(value), as the messages show a refused value.
inline std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

// int(value) as a Python int.
inline py::object to_int_object(py::handle value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A Python int as a C++ integer, saturated at the 64-bit limits: every use
// is a count or a bound compared with sizes that fit, where a larger value
// acts as the largest one.
inline long long saturated(py::handle integer) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return value;
}

// int(value) as a C++ integer, saturated.
inline long long to_int(py::handle value) { return saturated(to_int_object(value)); }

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
inline py::str to_text(py::handle value) { return py::str(value); }

// str(value).lower().
inline py::str lower_text(py::handle value) { return py::str(value).attr("lower")(); }

// text == ascii, for any str (also one that UTF-8 cannot encode).
inline bool equals(const py::handle& text, const char* ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

}  // namespace moravex::binding

/*
 * Turns the Python arguments of a forecast into checked C++ values, or raises before any work is
 * done with them. Each function narrows in order: the Python type first, then the number's range,
 * so the exception class tells the caller which of the two was at fault.
 */
#include "future/future_arguments.hpp"

#include <cmath>

#include "binding/host_values.hpp"

namespace moravex::pipeline {

std::size_t checked_horizon(const py::object& horizon, long long longest) {
    // Python's bool is a subclass of int, so True would pass the index conversion below as 1 step.
    if (PyBool_Check(horizon.ptr())) throw py::type_error("horizon 必须是正整数，不能是布尔值");
    PyObject* index = PyNumber_Index(horizon.ptr());
    if (index == nullptr) {
        // The interpreter's own error is still pending here; it is cleared so that the TypeError
        // thrown next replaces it.
        PyErr_Clear();
        throw py::type_error("horizon 必须是正整数，得到 " + std::string(Py_TYPE(horizon.ptr())->tp_name));
    }
    const long long steps = binding::saturated(py::reinterpret_steal<py::object>(index));
    if (steps < 1) throw py::value_error("horizon 必须是正整数，得到 " + binding::repr_text(horizon));
    if (steps > longest)
        throw py::value_error("horizon 不能大于 " + std::to_string(longest) + "，得到 " + binding::repr_text(horizon));
    return static_cast<std::size_t>(steps);
}

std::vector<Level> checked_levels(const py::object& level) {
    std::vector<Level> levels;
    if (level.is_none()) return levels;
    if (!PyList_CheckExact(level.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument 'level' has incorrect type (expected list, got %.200s)",
                     Py_TYPE(level.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object real = py::module_::import("numbers").attr("Real");
    for (py::handle item : level) {
        if (PyBool_Check(item.ptr()) || !py::isinstance(item, real))
            throw py::value_error("level 中的每个值都必须是数值，得到 " + binding::repr_text(item));
        const double value = binding::to_float(item);
        // NaN fails every comparison, so the two range tests alone would let it through.
        if (!std::isfinite(value) || value <= 0.0 || value >= 100.0)
            throw py::value_error("level 中的每个值都必须是 (0, 100) 内的有限数值，得到 " + binding::repr_text(item));
        // An integral level reads as the integer it is: "80", not "80.0".
        const std::string label = value == std::floor(value) ? std::to_string(static_cast<long long>(value))
                                                             : py::str(py::float_(value)).cast<std::string>();
        // Compared as numbers, so 80 and 80.0 in one list count as a repeat.
        for (const Level& seen : levels)
            if (seen.value == value) throw py::value_error("level 中的值不能重复：" + label);
        levels.push_back({value, label});
    }
    return levels;
}

}  // namespace moravex::pipeline

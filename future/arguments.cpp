// The checks of Moravexahead's arguments, all made before any forecasting
// work, each with its own message.
#include <cmath>

#include "binding/host_values.hpp"
#include "module_contents.hpp"

namespace moravex::future {

std::size_t checked_horizon(const py::object& horizon) {
    const long long steps = binding::saturated(horizon);
    // Values below 1 must go before the cast: a negative count turned into size_t would wrap to a
    // huge horizon.
    if (steps < 1) throw py::value_error("horizon 必须是正整数");
    return static_cast<std::size_t>(steps);
}

// None and an empty list both give an empty result; otherwise the caller's order is kept.
std::vector<Level> checked_levels(const py::object& level) {
    std::vector<Level> levels;
    if (level.is_none()) return levels;
    // The exact check also refuses tuples and subclasses of list. PyErr_Format only sets the
    // Python error; the throw carries it out as a C++ exception.
    if (!PyList_CheckExact(level.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument 'level' has incorrect type (expected list, got %.200s)",
                     Py_TYPE(level.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object real = py::module_::import("numbers").attr("Real");
    for (py::handle item : level) {
        // Python's bool is a subclass of int and so counts as numbers.Real; without its own test,
        // True would become level 1.
        if (PyBool_Check(item.ptr()) || !py::isinstance(item, real))
            throw py::value_error("level 中的每个值都必须是数值，得到 " + py::repr(item).cast<std::string>());
        const double value = binding::to_float(item);
        // NaN makes both range comparisons false, so isfinite is what catches it.
        if (!std::isfinite(value) || value <= 0.0 || value >= 100.0)
            throw py::value_error("level 中的每个值都必须是 (0, 100) 内的有限数值，得到 " +
                                  py::repr(item).cast<std::string>());
        // An integral level reads as the integer it is: "80", not "80.0".
        const std::string label = value == std::floor(value) ? std::to_string(static_cast<long long>(value))
                                                             : py::str(py::float_(value)).cast<std::string>();
        // Duplicates are matched by value, not spelling: [80, 80.0] is refused.
        for (const Level& seen : levels) {
            if (seen.value == value) throw py::value_error("level 中的值不能重复：" + label);
        }
        levels.push_back({value, label});
    }
    return levels;
}

py::object checked_series(const py::object& data, long long look_back, const char* name) {
    py::module_ np = binding::numpy();
    py::object x = np.attr("asarray")(data, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    // all() over an empty array is true, so empty data passes here and falls to the length check
    // when look_back is at least 1.
    if (!binding::truth(np.attr("all")(np.attr("isfinite")(x))))
        throw py::value_error(std::string(name) + " 中不能含有 NaN 或 Inf");
    const long long size = static_cast<long long>(py::len(x));
    if (size < look_back) {
        throw py::value_error(std::string(name) + " 的长度（" + std::to_string(size) + "）不能少于 lookBack（" +
                              std::to_string(look_back) + "）");
    }
    return x;
}

}  // namespace moravex::future

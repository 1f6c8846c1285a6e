// The checks of Moravexahead's arguments, all made before any forecasting
// work, each with its own message.
#include <cmath>

#include "binding/host_values.hpp"
#include "module_contents.hpp"

namespace moravex::future {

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

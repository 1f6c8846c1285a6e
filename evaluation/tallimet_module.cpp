// The module Tallimet: forecast error metrics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "binding/module_init.hpp"
#include "binding/system_function.hpp"
#include "metrics/forecast_metrics.hpp"

namespace py = pybind11;
using moravex::binding::Args;
using moravex::binding::define_function;
using moravex::binding::FunctionSignature;

namespace {

constexpr const char* kModuleDoc =
    "\n"
    "时间序列预测效果评估函数。\n"
    "\n"
    "支持指标：\n"
    "    MAE   - 平均绝对误差\n"
    "    MSE   - 均方误差\n"
    "    RMSE  - 均方根误差\n"
    "    MAPE  - 平均绝对百分比误差(%)\n"
    "    R2    - 决定系数\n"
    "    R     - 相关系数\n";

constexpr const char* kTallimetDoc =
    "评价时间序列预测效果。\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    realData : Iterable\n"
    "        真实值。\n"
    "    foreData : Iterable\n"
    "        预测值。\n"
    "    indNamesCell : List[str]\n"
    "        需要返回的指标名称列表，顺序决定输出顺序。\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    np.ndarray\n"
    "        指标数值数组，顺序与 indNamesCell 一致。\n"
    "    ";

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// numpy.asarray(data, dtype=numpy.float64).reshape(-1), made contiguous.
Float64Array as_flat_float64(const py::module_& np, py::handle data) {
    // Any shape becomes one dimension: a 2 by 3 table gives 6 values in row order, and a single
    // number gives an array of one.
    py::object flat = np.attr("asarray")(data, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    return Float64Array::ensure(flat);
}

// Computes the whole metric set once from the two flattened series, then picks values by name into
// an array as long as the requested list. A repeated name is filled in at each of its positions,
// and an empty list gives an empty array.
py::object tallimet(Args& args) {
    py::module_ np = py::module_::import("numpy");
    Float64Array real = as_flat_float64(np, args[0]);
    Float64Array forecast = as_flat_float64(np, args[1]);
    if (!real || !forecast) throw py::error_already_set();
    // compute_metrics gets a single length for both buffers, so unequal sizes must be refused
    // before the pointers are passed.
    if (real.size() != forecast.size()) throw py::value_error("realData 与 foreData 长度不一致");

    moravex::metrics::MetricValues values;
    {
        // Only raw pointers and a size are used while the GIL is released; real and forecast keep
        // the buffers alive, and the lock is back before the list is touched.
        py::gil_scoped_release release;
        values = moravex::metrics::compute_metrics(real.data(), forecast.data(), static_cast<std::size_t>(real.size()));
    }

    py::list names = py::reinterpret_borrow<py::list>(args[2]);
    const py::ssize_t count = static_cast<py::ssize_t>(names.size());
    py::array_t<double> out(count);
    double* dst = out.mutable_data();
    // NaN is the answer for a name that matches no metric, and for slots left over if the list
    // shrinks during the loop.
    for (py::ssize_t i = 0; i < count; ++i) dst[i] = std::numeric_limits<double>::quiet_NaN();
    // Read by index at each step: str() of an element may change the list.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(names.size()) && i < count; ++i) {
        // Holds its own reference, so the element survives even if its str() removes it from the
        // list.
        py::object name = names[i];
        py::object upper = py::str(name).attr("upper")();
        for (std::size_t k = 0; k < moravex::metrics::kMetricCount; ++k) {
            // The name is upper-cased first, so its letter case does not matter, and position k
            // links the name table to the values.
            if (PyUnicode_CompareWithASCIIString(upper.ptr(), moravex::metrics::kMetricNames[k]) == 0) {
                dst[i] = values[k];
                break;
            }
        }
    }
    return std::move(out);
}

void module_body(py::module_& m) {
    moravex::binding::import_from(m, "typing", {"Iterable", "List"});
    m.add_object("np", py::module_::import("numpy"));
    define_function(m, FunctionSignature{
                           "Tallimet",
                           "",
                           "Tallimet",
                           kTallimetDoc,
                           {{"realData", "Iterable"}, {"foreData", "Iterable"}, {"indNamesCell", "List[str]"}},
                           "np.ndarray",
                           tallimet,
                       });
}

}  // namespace

MORAVEX_MODULE(Tallimet, kModuleDoc, module_body)

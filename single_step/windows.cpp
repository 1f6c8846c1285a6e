// _build_windows and _split_indices.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "binding/host_values.hpp"
#include "docs.hpp"
#include "module_contents.hpp"

namespace moravex::single_step {

namespace {

// Rows series[i : i + L] and targets series[i + L].
py::object build_windows(Args& args) {
    py::object series = args[0];
    py::object look_back = args[1];
    py::module_ np = binding::numpy();
    py::object rows = py::object(series.attr("size")) - look_back;
    py::object float64 = np.attr("float64");
    py::array x = np.attr("zeros")(py::make_tuple(rows, look_back), py::arg("dtype") = float64);
    py::array y = np.attr("zeros")(rows, py::arg("dtype") = float64);

    const bool flat_array = py::isinstance<py::array>(series) && series.attr("ndim").cast<int>() == 1;
    if (!flat_array) {
        // Anything else takes the generic road of slicing and assignment.
        const long long m = rows.cast<long long>();
        const long long length = look_back.cast<long long>();
        for (long long i = 0; i < m; ++i) {
            x[py::int_(i)] = series[py::slice(i, i + length, 1)];
            y[py::int_(i)] = series[py::int_(i + length)];
        }
        return py::make_tuple(x, y);
    }
    // NumPy's own conversion, with its errors for values that are no numbers.
    py::object converted = np.attr("ascontiguousarray")(series, py::arg("dtype") = float64);
    auto values = py::array_t<double, py::array::c_style>::ensure(converted);
    if (!values) throw py::error_already_set();
    const py::ssize_t m = x.shape(0);
    const py::ssize_t length = x.ndim() == 2 ? x.shape(1) : 0;
    const double* src = values.data();
    double* dst_x = static_cast<double*>(x.mutable_data());
    double* dst_y = static_cast<double*>(y.mutable_data());
    for (py::ssize_t i = 0; i < m; ++i) {
        if (length > 0) std::memcpy(dst_x + i * length, src + i, static_cast<std::size_t>(length) * sizeof(double));
        dst_y[i] = src[i + length];
    }
    return py::make_tuple(x, y);
}

// int(numpy.floor(value)) as a Python int, with int()'s errors for an
// infinity or a NaN.
py::object floor_int(double value) {
    PyObject* result = PyLong_FromDouble(std::floor(value));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// float(n) as the host converts an int in n * r (OverflowError when too large).
double as_double(const py::handle& integer) {
    const double value = PyLong_AsDouble(integer.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object split_indices(Args& args) {
    // Python integers throughout: any n the host accepts splits as it would there.
    py::object n = args[0];
    const double r_train = args[1].cast<double>();
    const double validation_ratio = args[2].cast<double>();
    py::object n_train_pool = floor_int(as_double(n) * r_train);
    py::object n_val = floor_int(as_double(n_train_pool) * validation_ratio);
    if (n_val < py::int_(1)) n_val = py::int_(1);
    py::object n_train = n_train_pool - n_val;
    py::object n_test = n - n_train_pool;
    const py::int_ five(5);
    if (n_train < five || n_test < five) throw py::value_error("当前参数切分后，训练集或测试集样本过少");
    py::object arange = binding::numpy().attr("arange");
    return py::make_tuple(arange(0, n_train), arange(n_train, n_train_pool), arange(n_train_pool, n));
}

}  // namespace

void define_windows(py::module_& m) {
    define(m, "_build_windows", docs::kBuildWindows, {{"series", "np.ndarray"}, {"look_back", "int"}},
           "Tuple[np.ndarray, np.ndarray]", build_windows);
    define(m, "_split_indices", docs::kSplitIndices, {{"n", "int"}, {"r_train", "float"}, {"validation_ratio", "float"}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray]", split_indices);
}

}  // namespace moravex::single_step

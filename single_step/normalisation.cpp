// _fit_norm and _inverse_norm, with scikit-learn's MinMaxScaler.
#include "binding/host_values.hpp"
#include "docs.hpp"
#include "module_contents.hpp"

namespace moravex::single_step {

namespace {

py::object norm_info(bool enabled, py::object scaler) {
    return self_module().attr("_NormInfo")(py::arg("enabled") = enabled, py::arg("scaler") = scaler);
}

// Returns the normalised series with the record that inverse_norm needs to undo it. When disabled,
// the series is copied, so later changes to the result leave the input alone.
py::object fit_norm(Args& args) {
    py::object series = args[0];
    py::object train_end = args[1];
    if (!binding::truth(args[2])) return py::make_tuple(series.attr("copy")(), norm_info(false, py::none()));
    py::object scaler =
        py::module_::import("sklearn.preprocessing").attr("MinMaxScaler")(py::arg("feature_range") = py::make_tuple(0, 1));
    // Only the points before train_end set the scale, so later ones may leave the 0 to 1 range:
    // with a head spanning 10 to 20, a value of 25 becomes 1.5.
    py::object head = series[py::slice(py::none(), train_end, py::none())];
    scaler.attr("fit")(head.attr("reshape")(-1, 1));
    py::object series_norm = scaler.attr("transform")(series.attr("reshape")(-1, 1)).attr("reshape")(-1);
    return py::make_tuple(series_norm, norm_info(true, scaler));
}

py::object inverse_norm(Args& args) {
    py::object values = args[0];
    py::object info = args[1];
    py::module_ np = binding::numpy();
    py::object scaler = info.attr("scaler");
    if (!binding::truth(info.attr("enabled")) || scaler.is_none()) {
        return np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    }
    // The scaler works on a 2-D array of samples by features, so the values pass through as one
    // column.
    py::object column = np.attr("asarray")(values).attr("reshape")(-1, 1);
    return scaler.attr("inverse_transform")(column).attr("reshape")(-1);
}

}  // namespace

void define_normalisation(py::module_& m) {
    define(m, "_fit_norm", docs::kFitNorm, {{"series", "np.ndarray"}, {"train_end", "int"}, {"enable", "bool"}},
           "Tuple[np.ndarray, _NormInfo]", fit_norm);
    define(m, "_inverse_norm", docs::kInverseNorm, {{"values", "np.ndarray"}, {"norm_info", "_NormInfo"}}, "np.ndarray",
           inverse_norm);
}

}  // namespace moravex::single_step

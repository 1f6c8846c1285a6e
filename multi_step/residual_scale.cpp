// _resolve_residual_scale: the strength of the learned correction, fixed by
// the option or, for "auto", the candidate whose recursive simulation over
// the validation part has the smallest mean squared error.
#include <pybind11/numpy.h>

#include "binding/host_values.hpp"
#include "docs.hpp"
#include "inference/recursive_forecast.hpp"
#include "module_contents.hpp"
#include "own_steps.hpp"

namespace moravex::multi_step {

namespace {

constexpr double kCandidates[] = {0.0, 0.25, 0.5, 0.75, 1.0};

// The function object defined below, held for the life of the process, so
// that a forecasting call can tell it from a replacement.
PyObject* own_function = nullptr;

py::object resolve_residual_scale(Args& args, const pipeline::EngineChoice& choice) {
    py::object option = args[0];
    py::object model = args[1];
    py::object start_window = args[2];
    // Beyond 64 bits the position is out of any window, as the index check says.
    const long long baseline_pos = binding::saturated(args[3]);
    py::object y_val_true = args[4];
    py::object device = args[5];

    if (!py::isinstance<py::str>(option)) {
        const double scale = binding::to_float(option);
        if (!(scale >= 0 && scale <= 1)) throw py::value_error("residualScale 为数值时必须位于 [0,1] 内");
        return py::float_(scale);
    }
    if (!binding::equals(option.attr("lower")(), "auto"))
        throw py::value_error("residualScale 仅支持 [0,1] 数值或 'auto'");

    py::module_ np = binding::numpy();
    const std::vector<double> window = pipeline::as_doubles(start_window.attr("astype")(np.attr("float64")));
    py::object truth = y_val_true.attr("reshape")(-1);
    const std::size_t steps = static_cast<std::size_t>(py::len(truth));
    py::list mse_list;
    pipeline::RecursiveForecaster forecaster(model, device, choice);
    for (double scale : kCandidates) {
        const std::vector<double> forecast = forecaster.run(window, baseline_pos, scale, steps);
        py::array_t<double> y_hat(static_cast<py::ssize_t>(steps));
        std::copy(forecast.begin(), forecast.end(), y_hat.mutable_data());
        py::object error = truth - y_hat;
        mse_list.append(np.attr("mean")(error * error));
    }
    const std::size_t best = np.attr("argmin")(mse_list).cast<std::size_t>();
    return py::float_(kCandidates[best]);
}

}  // namespace

void define_residual_scale(py::module_& m) {
    define(m, "_resolve_residual_scale", docs::kResolveResidualScale,
           {{"residual_scale_opt", ""},
            {"model", "nn.Module"},
            {"start_window", "np.ndarray"},
            {"baseline_pos", "int"},
            {"y_val_true", "np.ndarray"},
            {"device", "torch.device"}},
           "float", [](Args& args) { return resolve_residual_scale(args, pipeline::EngineChoice{}); });
    own_function = py::object(m.attr("_resolve_residual_scale")).release().ptr();
}

py::object resolve_residual_scale_in_call(const py::module_& m, const pipeline::EngineChoice& choice, Args args) {
    py::object function = m.attr("_resolve_residual_scale");
    // A replacement gets the six arguments only; the module's own function
    // runs here with the call's choice, which no argument can carry.
    if (function.ptr() != own_function) {
        return function(args.at(0), args.at(1), args.at(2), args.at(3), args.at(4), args.at(5));
    }
    return resolve_residual_scale(args, choice);
}

}  // namespace moravex::multi_step

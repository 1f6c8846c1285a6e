// Moravexahead: forecasts after the end of a series with a trained network
// and its forecaster's record, recursively as the multi-step test forecast
// runs, with split-conformal intervals calibrated on the record's held-out
// test part. Nothing is trained and nothing is printed.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "binding/host_values.hpp"
#include "call/call_lock.hpp"
#include "docs.hpp"
#include "inference/recursive_forecast.hpp"
#include "inference/to_series_units.hpp"
#include "module_contents.hpp"
#include "network/engine_choice.hpp"

namespace moravex::future {

namespace {

using binding::truth;

// The network in evaluation mode while it lives; every submodule gets its
// own mode back afterwards, so a caller's mixed modes survive the call.
class EvaluationMode {
public:
    explicit EvaluationMode(const py::object& model) : modules_(model.attr("modules")()) {
        for (py::handle module : modules_) flags_.push_back(truth(module.attr("training")));
        model.attr("eval")();
    }
    ~EvaluationMode() {
        try {
            std::size_t i = 0;
            for (py::handle module : modules_) module.attr("training") = py::bool_(flags_[i++]);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("restoring the network's mode");
        }
    }
    EvaluationMode(const EvaluationMode&) = delete;
    EvaluationMode& operator=(const EvaluationMode&) = delete;

private:
    py::list modules_;
    std::vector<bool> flags_;
};

// The device of the network's weights; the CPU for a network without any.
py::object device_of(const py::object& model) {
    py::iterator parameters = py::iter(model.attr("parameters")());
    if (parameters != py::iterator::sentinel()) return (*parameters).attr("device");
    return binding::torch().attr("device")("cpu");
}

// The series on the network's scale: the scaler's transform when the record
// normalised, the values themselves otherwise.
std::vector<double> normalised(const py::object& norm_info, const py::object& x) {
    py::object scaler = norm_info.attr("scaler");
    if (!truth(norm_info.attr("enabled")) || scaler.is_none()) return pipeline::as_doubles(x);
    return pipeline::as_doubles(scaler.attr("transform")(x.attr("reshape")(-1, 1)));
}


// Values back in the series' units with the record's scaler, float64,
// floored at 0 where the forecaster floors.
py::object to_series_units(const py::module_& m, const std::vector<double>& values, const py::object& norm_info,
                           bool floor) {
    py::module_ np = binding::numpy();
    py::object units = m.attr("_inverse_norm")(pipeline::to_array(values), norm_info);
    units = np.attr("asarray")(units, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    return floor ? np.attr("maximum")(units, 0.0) : units;
}

// The calibration origins: every position t of the held-out test part, the
// forecast from t made from x[:t] alone; step k of origin t has an error when
// t + k - 1 < n.
struct Calibration {
    long long first_origin;
    long long points;  // n
    std::size_t origins() const { return static_cast<std::size_t>(points - first_origin); }
    std::size_t errors_of_step(std::size_t step) const {  // 1-based step
        const long long count = points - first_origin - static_cast<long long>(step) + 1;
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
};

std::string step_list(const std::vector<std::size_t>& steps) {
    const bool contiguous = steps.back() - steps.front() + 1 == steps.size();
    if (steps.size() > 1 && contiguous) return std::to_string(steps.front()) + "-" + std::to_string(steps.back());
    std::string text;
    for (std::size_t step : steps) text += (text.empty() ? "" : "、") + std::to_string(step);
    return text;
}

void warn_borrowed(const Level& level, const LevelQuantiles& quantiles) {
    if (quantiles.borrowing_steps.empty()) return;
    const std::string message = "level=" + level.label + "：第 " + step_list(quantiles.borrowing_steps) +
                                " 步在测试段上的误差不足以校准，沿用第 " + std::to_string(quantiles.source_step) +
                                " 步的区间半宽";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// The absolute errors of each step over all calibration origins, in the
// series' units, of forecasts made as the future is.
std::vector<std::vector<double>> calibration_errors(const py::module_& m, pipeline::RecursiveForecaster& forecaster,
                                                    const ForecastRecord& record, const Calibration& calibration,
                                                    std::size_t steps) {
    const std::size_t look_back = static_cast<std::size_t>(record.look_back);
    const std::vector<double> x_norm = normalised(record.norm_info, record.data_raw);
    const std::size_t origins = calibration.origins();
    std::vector<double> windows(origins * look_back);
    for (std::size_t o = 0; o < origins; ++o) {
        const std::size_t t = static_cast<std::size_t>(calibration.first_origin) + o;
        std::copy_n(x_norm.begin() + static_cast<std::ptrdiff_t>(t - look_back), look_back,
                    windows.begin() + static_cast<std::ptrdiff_t>(o * look_back));
    }
    const std::vector<double> forecasts_norm = forecaster.run_origins(
        windows, origins, record.baseline_pos, record.residual_scale, steps, record.step_forecast);
    const std::vector<double> forecasts = pipeline::as_doubles(to_series_units(
        m, forecasts_norm, record.norm_info, record.floors_at_zero && pipeline::never_negative(record.data_raw)));
    const std::vector<double> truth_values = pipeline::as_doubles(record.data_raw);

    std::vector<std::vector<double>> errors(steps);
    for (std::size_t k = 0; k < steps; ++k) errors[k].reserve(calibration.errors_of_step(k + 1));
    for (std::size_t o = 0; o < origins; ++o) {
        const std::size_t t = static_cast<std::size_t>(calibration.first_origin) + o;
        for (std::size_t k = 0; k < steps && t + k < truth_values.size(); ++k) {
            errors[k].push_back(std::fabs(truth_values[t + k] - forecasts[o * steps + k]));
        }
    }
    return errors;
}

py::object moravexahead(Args& args) {
    pipeline::ForecastCallLock one_call_at_a_time;
    py::module_ m = self_module();
    py::module_ np = binding::numpy();
    const py::object& model = args[0];
    const py::dict info = py::reinterpret_borrow<py::dict>(args[1]);

    // Every argument checked before any work.
    const std::size_t steps = checked_horizon(args[2]);
    const std::vector<Level> levels = checked_levels(args[3]);
    const ForecastRecord record = read_record(info);
    py::object x = args[4].is_none() ? record.data_raw : checked_series(args[4], record.look_back, "data");
    const Calibration calibration{record.test_start, static_cast<long long>(py::len(record.data_raw))};
    // Step 1 has the most errors: a level it cannot back no step can.
    for (const Level& level : levels) require_calibrated(calibration.errors_of_step(1), level);

    // The record's developers' switches ("_torchLoop", "_kernelSet") choose the path as in its call.
    const pipeline::EngineChoice choice = pipeline::engine_choice(record.options.cast<py::dict>());
    EvaluationMode evaluation(model);
    pipeline::RecursiveForecaster forecaster(model, device_of(model), choice);

    // The future: from the last look_back real values of the series.
    const std::vector<double> x_norm = normalised(record.norm_info, x);
    const std::vector<double> window(x_norm.end() - record.look_back, x_norm.end());
    const std::vector<double> future =
        forecaster.run(window, record.baseline_pos, record.residual_scale, steps, record.step_forecast);
    const bool floor = record.floors_at_zero && pipeline::never_negative(x);
    py::object yhat = to_series_units(m, future, record.norm_info, floor);

    const long long n = static_cast<long long>(py::len(x));
    py::object int64 = np.attr("int64");
    py::dict result;
    result["step"] = np.attr("arange")(1, steps + 1, py::arg("dtype") = int64);
    result["position"] = np.attr("arange")(n + 1, n + static_cast<long long>(steps) + 1, py::arg("dtype") = int64);
    result["yhat"] = yhat;

    if (!levels.empty()) {
        const std::vector<std::vector<double>> errors = calibration_errors(m, forecaster, record, calibration, steps);
        py::object maximum = np.attr("maximum");
        std::vector<LevelQuantiles> quantiles;
        for (const Level& level : levels) {
            std::vector<std::vector<double>> level_errors = errors;
            quantiles.push_back(conformal_half_widths(level_errors, level));
            warn_borrowed(level, quantiles.back());
        }
        nest_levels(quantiles, levels);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const Level& level = levels[i];
            py::object half_width = pipeline::to_array(quantiles[i].half_width);
            py::object lo = yhat - half_width;
            py::object hi = yhat + half_width;
            if (floor) {
                lo = maximum(lo, 0.0);
                hi = maximum(hi, 0.0);
            }
            result[py::str("lo-" + level.label)] = lo;
            result[py::str("hi-" + level.label)] = hi;
        }
    }

    PyObject* figflag = PyDict_GetItemString(record.options.ptr(), "figflag");
    if (figflag != nullptr && truth(figflag)) {
        py::module_::import("os").attr("makedirs")("figure", py::arg("exist_ok") = true);
        m.attr("_save_future_figure")(x, result, "figure/图6-未来预测.png");
    }
    return result;
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravexahead", docs::kMoravexahead,
           {{"model", "nn.Module"},
            {"info", "Dict"},
            {"horizon", "SupportsIndex"},
            {"level", "Optional[List[float]]", py::none()},
            {"data", "Optional[Iterable]", py::none()}},
           "Dict[str, np.ndarray]", moravexahead);
}

}  // namespace moravex::future

/*
 * Rolls a one-step network forward over many steps, feeding each forecast back as the newest
 * input. run() checks the baseline index, attaches the engine on its first call, then hands the
 * work to run_engine or run_torch. Both apply the same arithmetic: run_engine walks along one
 * growing series without the GIL, while run_torch shifts a window and calls the module at each
 * step. recursive_forecast wraps a single run, and as_doubles turns array-likes into the vectors
 * used here.
 */
#include "recursive.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

#include "engine/window_predictor.hpp"
#include "engine_bridge.hpp"
#include "host.hpp"
#include "inference.hpp"
#include "signal_poll.hpp"

namespace cnnrnn::pipeline {

namespace {

// window[baseline_pos] with the host's negative indexing and IndexError.
std::size_t baseline_index(long long baseline_pos, std::size_t length) {
    // With 96 values, -1 becomes 95 and -96 becomes 0, while -97 becomes -1 and 96 stays 96, so
    // those two raise.
    const long long size = static_cast<long long>(length);
    const long long index = baseline_pos < 0 ? baseline_pos + size : baseline_pos;
    if (index < 0 || index >= size) {
        throw py::index_error("index " + std::to_string(baseline_pos) + " is out of bounds for axis 0 with size " +
                              std::to_string(size));
    }
    return static_cast<std::size_t>(index);
}

}  // namespace

RecursiveForecaster::RecursiveForecaster(const py::object& model, const py::object& device,
                                         const EngineChoice& choice)
    : model_(model), device_(device), choice_(choice) {}

// Defined here because unique_ptr needs the complete WindowPredictor to delete it. Members are
// destroyed in reverse order, so predictor_ goes before the engine whose network it was built on.
RecursiveForecaster::~RecursiveForecaster() = default;

std::vector<double> RecursiveForecaster::run(const std::vector<double>& start_window, long long baseline_pos,
                                             double scale, std::size_t steps) {
    if (steps == 0) return {};
    const std::size_t base = baseline_index(baseline_pos, start_window.size());
    if (!attached_) {
        // At the first run, after the arguments are checked, as a loop of
        // module calls would reach the module only then.
        attached_ = true;
        const bool on_cpu = device_.attr("type").cast<std::string>() == "cpu";
        if (on_cpu && !truth(model_.attr("training"))) {
            // If the attachment is refused, engine_ stays null and attached_ stays true, so later
            // runs go straight to torch without another attempt.
            engine_ = EngineModel::attach(model_, static_cast<long long>(start_window.size()), choice_);
            if (engine_) predictor_ = std::make_unique<engine::WindowPredictor>(engine_->network());
        }
    }
    // The engine was attached for the first run's window length; a later run with a different
    // length takes the torch path.
    if (engine_ && engine_->network().shape().look_back == static_cast<int>(start_window.size())) {
        return run_engine(start_window, base, scale, steps);
    }
    return run_torch(start_window, base, scale, steps);
}

std::vector<double> RecursiveForecaster::run_engine(const std::vector<double>& start_window, std::size_t base,
                                                    double scale, std::size_t steps) {
    // The window of step i is series[i, i + L) of the start window followed
    // by the forecasts, kept in float64 for the arithmetic and in float32 for
    // the network; no copy per step.
    const std::size_t look_back = start_window.size();
    // Full size from the start: with 3 start values and 2 steps there are 5 slots, step 0 reads
    // slots 0 to 2 and fills slot 3, and step 1 reads slots 1 to 3 and fills slot 4.
    std::vector<double> series(look_back + steps);
    std::vector<float> series_f(look_back + steps);
    std::copy(start_window.begin(), start_window.end(), series.begin());
    std::transform(start_window.begin(), start_window.end(), series_f.begin(),
                   [](double v) { return static_cast<float>(v); });
    {
        py::gil_scoped_release release;
        SignalPoll poll;
        for (std::size_t i = 0; i < steps; ++i) {
            const float residual = predictor_->predict_one(series_f.data() + i);
            // The baseline moves with the window: for base = look_back - 1 it is the newest start
            // value at step 0 and the previous forecast after that.
            const double forecast = series[i + base] + scale * static_cast<double>(residual);
            series[i + look_back] = forecast;
            series_f[i + look_back] = static_cast<float>(forecast);
            // True at i = 15, 31, 47 and so on, which is once in 16 steps.
            if ((i & 15) == 15) poll();
        }
    }
    // Runs with the GIL held again, and also covers runs too short to reach a poll in the loop.
    check_signals();
    return std::vector<double>(series.begin() + static_cast<std::ptrdiff_t>(look_back), series.end());
}

std::vector<double> RecursiveForecaster::run_torch(const std::vector<double>& start_window, std::size_t base,
                                                   double scale, std::size_t steps) {
    NoGrad no_grad;
    py::module_ torch = pipeline::torch();
    py::object tensor = torch.attr("tensor");
    py::object float32 = torch.attr("float32");
    std::vector<double> window = start_window;
    std::vector<double> forecasts(steps, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
        py::array_t<double> row({py::ssize_t{1}, static_cast<py::ssize_t>(window.size())});
        std::copy(window.begin(), window.end(), row.mutable_data());
        py::object inp = tensor(row, py::arg("dtype") = float32, py::arg("device") = device_);
        const float residual =
            model_(inp).attr("cpu")().attr("numpy")().attr("reshape")(-1)[py::int_(0)].cast<float>();
        const double forecast = window[base] + scale * static_cast<double>(residual);
        forecasts[i] = forecast;
        // Drops the oldest value: [1, 2, 3] rotates to [2, 3, 1], and the forecast 4 then
        // overwrites the last slot to give [2, 3, 4].
        std::rotate(window.begin(), window.begin() + 1, window.end());
        window.back() = forecast;
        check_signals();
    }
    return forecasts;
}

std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device, const EngineChoice& choice) {
    // Returns before the forecaster is built, so neither the model nor the baseline index is
    // looked at.
    if (steps == 0) return {};
    RecursiveForecaster forecaster(model, device, choice);
    return forecaster.run(start_window, baseline_pos, scale, steps);
}

std::vector<double> as_doubles(const py::handle& values) {
    py::module_ np = numpy();
    py::object flat = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(flat);
    if (!array) throw py::error_already_set();
    return std::vector<double>(array.data(), array.data() + array.size());
}

}  // namespace cnnrnn::pipeline

/*
 * Extends one window, or a batch of them, by repeated one-step forecasts, each of which joins the
 * window that the next step reads. A run first resolves its arguments into a Rule, then asks
 * engine_fits which path to take; the engine and torch loops apply the same Rule, so the choice
 * changes only who evaluates the network. History and forecasts stay in float64, and only the copy
 * handed to the network is rounded to float32. The engine is attached at most once per forecaster
 * and shared by later runs, so its state outlives a single call.
 */
#include "inference/recursive_forecast.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

#include "binding/host_values.hpp"
#include "binding/signal_poll.hpp"
#include "engine/prepared_forward.hpp"
#include "inference/inference.hpp"
#include "network/attached_engine.hpp"

namespace moravex::pipeline {

namespace {

// window[baseline_pos] with the host's negative indexing and IndexError.
std::size_t baseline_index(long long baseline_pos, std::size_t length) {
    // The arithmetic is signed so that a position still negative after the shift can be told
    // apart. For 24 values, -1 becomes 23, while -25 becomes -1 and is refused.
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

// Defined here, where PreparedForward is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
RecursiveForecaster::~RecursiveForecaster() = default;

RecursiveForecaster::Rule RecursiveForecaster::rule_for(long long baseline_pos, double scale, StepForecast forecast,
                                                        std::size_t look_back) const {
    // Returns before baseline_index, so a position outside the window raises nothing in this mode.
    // The loops still read the value at base 0, but apply ignores it.
    if (forecast == StepForecast::Output) return Rule{0, 1.0, forecast};
    return Rule{baseline_index(baseline_pos, look_back), scale, forecast};
}

bool RecursiveForecaster::engine_fits(std::size_t look_back) {
    if (!attached_) {
        // At the first run, after the arguments are checked, as a loop of
        // module calls would reach the module only then.
        attached_ = true;
        // The flag is already set, so when no engine results from this block, later runs go
        // straight to torch without another try. The training flag is looked up only for a CPU
        // device.
        const bool on_cpu = device_.attr("type").cast<std::string>() == "cpu";
        if (on_cpu && !binding::truth(model_.attr("training"))) {
            engine_ = AttachedEngine::attach(model_, static_cast<long long>(look_back), choice_);
            if (engine_) prepared_ = std::make_unique<engine::PreparedForward>(engine_->network());
        }
    }
    // The engine serves the window length of its network only. A run with another length goes
    // through torch, and the engine stays in place for later runs that match.
    return engine_ && engine_->network().shape().look_back == static_cast<int>(look_back);
}

std::vector<double> RecursiveForecaster::run(const std::vector<double>& start_window, long long baseline_pos,
                                             double scale, std::size_t steps, StepForecast forecast) {
    // With no steps the baseline position is not checked and the model is not touched.
    if (steps == 0) return {};
    const Rule rule = rule_for(baseline_pos, scale, forecast, start_window.size());
    if (engine_fits(start_window.size())) return run_engine(start_window, rule, steps);
    return run_torch(start_window, rule, steps);
}

std::vector<double> RecursiveForecaster::run_origins(const std::vector<double>& start_windows, std::size_t origins,
                                                     long long baseline_pos, double scale, std::size_t steps,
                                                     StepForecast forecast) {
    // The test for zero origins also guards the division below.
    if (steps == 0 || origins == 0) return {};
    const std::size_t look_back = start_windows.size() / origins;
    const Rule rule = rule_for(baseline_pos, scale, forecast, look_back);
    if (engine_fits(look_back)) return run_origins_engine(start_windows, origins, rule, steps);
    return run_origins_torch(start_windows, origins, rule, steps);
}

std::vector<double> RecursiveForecaster::run_engine(const std::vector<double>& start_window, const Rule& rule,
                                                    std::size_t steps) {
    // The window of step i is series[i, i + L) of the start window followed
    // by the forecasts, kept in float64 for the arithmetic and in float32 for
    // the network; no copy per step.
    const std::size_t look_back = start_window.size();
    // Sized for the whole run up front. With L = 3 and 2 steps there are 5 slots: step 0 reads
    // slots 0 to 2 and writes 3, step 1 reads 1 to 3 and writes 4.
    std::vector<double> series(look_back + steps);
    std::vector<float> series_f(look_back + steps);
    std::copy(start_window.begin(), start_window.end(), series.begin());
    std::transform(start_window.begin(), start_window.end(), series_f.begin(),
                   [](double v) { return static_cast<float>(v); });
    {
        // The loop works on C++ buffers, so other Python threads may run meanwhile. The enclosing
        // block ends before the closing check, which therefore runs with the GIL held again.
        py::gil_scoped_release release;
        binding::SignalPoll poll(choice_.recursion_check());
        for (std::size_t i = 0; i < steps; ++i) {
            // The baseline moves with the window: for L = 3 and base 2, step 1 takes slot 3, which
            // is the forecast of step 0.
            const double forecast = rule.apply(series[i + rule.base], prepared_->predict(series_f.data() + i));
            series[i + look_back] = forecast;
            series_f[i + look_back] = static_cast<float>(forecast);
            // Polls after steps 16, 32 and so on, to keep the cost per step low.
            if ((i & 15) == 15) poll();
        }
    }
    // Covers the steps since the last poll, and is the only check for a run shorter than 16 steps.
    choice_.recursion_check()();
    return std::vector<double>(series.begin() + static_cast<std::ptrdiff_t>(look_back), series.end());
}

std::vector<double> RecursiveForecaster::run_torch(const std::vector<double>& start_window, const Rule& rule,
                                                   std::size_t steps) {
    NoGrad no_grad;
    py::module_ torch = binding::torch();
    py::object tensor = torch.attr("tensor");
    py::object float32 = torch.attr("float32");
    std::vector<double> window = start_window;
    std::vector<double> forecasts(steps, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
        // The module expects a batch axis, so the single window becomes one row of shape (1, L).
        py::array_t<double> row({py::ssize_t{1}, static_cast<py::ssize_t>(window.size())});
        std::copy(window.begin(), window.end(), row.mutable_data());
        py::object inp = tensor(row, py::arg("dtype") = float32, py::arg("device") = device_);
        const float output =
            model_(inp).attr("cpu")().attr("numpy")().attr("reshape")(-1)[py::int_(0)].cast<float>();
        // The baseline has to be read before the rotation below, which shifts each value one place
        // towards the front.
        const double forecast = rule.apply(window[rule.base], output);
        forecasts[i] = forecast;
        // Drops the oldest value: (1, 2, 3) rotates to (2, 3, 1), and a forecast of 4 then
        // overwrites the last place, giving (2, 3, 4).
        std::rotate(window.begin(), window.begin() + 1, window.end());
        window.back() = forecast;
        choice_.recursion_check()();
    }
    return forecasts;
}

std::vector<double> RecursiveForecaster::run_origins_engine(const std::vector<double>& start_windows,
                                                            std::size_t origins, const Rule& rule,
                                                            std::size_t steps) {
    // Origin o's series: its start window followed by its forecasts, float64
    // for the arithmetic; each step gathers the float32 windows of all
    // origins into one batch.
    const std::size_t look_back = start_windows.size() / origins;
    // Each origin owns one row of this width. With L = 3 and 2 steps, origin 1 occupies slots 5 to
    // 9 and its forecasts land in 8 and 9.
    const std::size_t width = look_back + steps;
    std::vector<double> series(origins * width);
    for (std::size_t o = 0; o < origins; ++o) {
        std::copy_n(start_windows.begin() + static_cast<std::ptrdiff_t>(o * look_back), look_back,
                    series.begin() + static_cast<std::ptrdiff_t>(o * width));
    }
    std::vector<float> batch(origins * look_back);
    std::vector<float> outputs(origins);
    {
        py::gil_scoped_release release;
        binding::SignalPoll poll(choice_.recursion_check());
        for (std::size_t i = 0; i < steps; ++i) {
            for (std::size_t o = 0; o < origins; ++o) {
                // The window slides along the row by one slot per step, so only the float32 batch
                // is refilled and the float64 history is never moved.
                const double* window = series.data() + o * width + i;
                std::transform(window, window + look_back, batch.data() + o * look_back,
                               [](double v) { return static_cast<float>(v); });
            }
            predict_in_chunks(engine_->network(), batch.data(), static_cast<long long>(origins), outputs.data());
            for (std::size_t o = 0; o < origins; ++o) {
                double* row = series.data() + o * width;
                // Written after the whole batch is predicted; the next step's gathering picks this
                // value up as the newest of its window.
                row[i + look_back] = rule.apply(row[i + rule.base], outputs[o]);
            }
            // Polled at each step, unlike the single-window loop, since a step here is a forward
            // over all origins.
            poll();
        }
    }
    choice_.recursion_check()();
    // Keeps the forecasts only, closing the gaps that the start windows leave between the rows.
    std::vector<double> forecasts(origins * steps);
    for (std::size_t o = 0; o < origins; ++o) {
        std::copy_n(series.begin() + static_cast<std::ptrdiff_t>(o * width + look_back), steps,
                    forecasts.begin() + static_cast<std::ptrdiff_t>(o * steps));
    }
    return forecasts;
}

std::vector<double> RecursiveForecaster::run_origins_torch(const std::vector<double>& start_windows,
                                                           std::size_t origins, const Rule& rule,
                                                           std::size_t steps) {
    NoGrad no_grad;
    py::module_ torch = binding::torch();
    py::object tensor = torch.attr("tensor");
    py::object float32 = torch.attr("float32");
    const std::size_t look_back = start_windows.size() / origins;
    std::vector<double> windows = start_windows;
    std::vector<double> forecasts(origins * steps);
    for (std::size_t i = 0; i < steps; ++i) {
        py::array_t<double> rows({static_cast<py::ssize_t>(origins), static_cast<py::ssize_t>(look_back)});
        std::copy(windows.begin(), windows.end(), rows.mutable_data());
        py::object inp = tensor(rows, py::arg("dtype") = float32, py::arg("device") = device_);
        py::object out = model_(inp).attr("cpu")().attr("numpy")().attr("reshape")(-1);
        // Gives contiguous float32 values whatever type the module returned, so that they can be
        // indexed by origin below.
        auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(out);
        if (!values) throw py::error_already_set();
        // The outputs are matched to origins by position. Too few would make the loop read past
        // the end, and two per window would pair values with the wrong origins.
        if (static_cast<std::size_t>(values.size()) != origins)
            throw py::value_error("the network gave " + std::to_string(values.size()) + " outputs for " +
                                  std::to_string(origins) + " windows");
        for (std::size_t o = 0; o < origins; ++o) {
            double* window = windows.data() + o * look_back;
            const double forecast = rule.apply(window[rule.base], values.data()[o]);
            // Steps are the outer loop but the result is grouped by origin: with 3 steps, origin 1
            // at step 2 goes to slot 5.
            forecasts[o * steps + i] = forecast;
            // Rotates within this origin's row only; the neighbouring windows in the shared vector
            // are left alone.
            std::rotate(window, window + 1, window + look_back);
            window[look_back - 1] = forecast;
        }
        choice_.recursion_check()();
    }
    return forecasts;
}

std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device, const EngineChoice& choice) {
    if (steps == 0) return {};
    // The forecaster lives for this one call, so the engine is attached anew each time and sees
    // the module's current weights. Callers with several runs on one network save that work by
    // keeping a RecursiveForecaster.
    RecursiveForecaster forecaster(model, device, choice);
    return forecaster.run(start_window, baseline_pos, scale, steps);
}

std::vector<double> as_doubles(const py::handle& values) {
    py::module_ np = binding::numpy();
    py::object flat = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(flat);
    if (!array) throw py::error_already_set();
    // The values are copied out, so the result does not depend on the lifetime of the Python
    // array.
    return std::vector<double>(array.data(), array.data() + array.size());
}

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace moravex::pipeline

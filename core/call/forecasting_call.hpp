// The one call sequence of both forecasters: options, checks, seeding, the
// forecaster's split, normalisation and windows, training, forecasts back in
// the series' units, report, figures and record. What differs between the
// forecasters is a field of their plan (forecaster_plan.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "binding/console.hpp"
#include "binding/host_values.hpp"
#include "call/call_lock.hpp"
#include "call/forecaster_plan.hpp"
#include "network/engine_choice.hpp"
#include "report/result_figures.hpp"

namespace moravex::pipeline {

// Steps 1 to 4: the options merged with the defaults, the series as float64,
// the module's check of both (by name) and the finite check of the series.
CallValues open_call(const py::module_& m, const py::dict& defaults, const char* validation, py::handle data,
                     py::handle caller_options);

// m._set_seed(seed), the options every split reads, m._resolve_device.
void seed_and_read_options(CallValues& call);

// m._fit_norm over call.norm_points, then m._build_windows of the normalised series.
void normalise_and_window(CallValues& call);

// The training and validation windows and their targets.
void select_parts(CallValues& call);

struct TrainingInputs {
    TrainingSetup setup;
    std::vector<py::object> prediction_parts;  // on the device: training, validation[, test] windows
};

// Tensors, data loader and network with its optimisation, from the options.
TrainingInputs set_up_training(const CallValues& call, LoaderShuffling loader, TrainingData training_data,
                               TestForecast test_forecast);

// Header lines 1 to 4 or 5; settings_line prints the forecaster's own one.
void print_call_header(const CallValues& call, const char* title, const std::function<void()>& settings_line);

// numpy.maximum(part, 0) for each part when the series has no negative value.
void floor_at_zero_if_nonnegative(const CallValues& call, PartValues& forecast);

// x at each part's target positions.
PartValues real_values(const CallValues& call);

template <typename Own>
py::object run_forecasting_call(const ForecasterPlan<Own>& plan, const py::module_& m, py::handle data,
                                py::handle caller_options) {
    ForecastCallLock one_call_at_a_time;
    CallValues call = open_call(m, plan.defaults(), plan.validation, data, caller_options);
    seed_and_read_options(call);

    Own own;
    plan.split(call, own);
    normalise_and_window(call);
    call.targets = plan.targets(call, own);
    select_parts(call);

    std::function<void()> settings_line;
    if (plan.settings_line) settings_line = [&] { plan.settings_line(own); };
    if (plan.header == HeaderTiming::before_training_setup) print_call_header(call, plan.title, settings_line);
    TrainingInputs inputs = set_up_training(call, plan.loader, plan.training_data, plan.test_forecast);
    if (plan.header == HeaderTiming::after_training_setup) print_call_header(call, plan.title, settings_line);
    binding::print_line("\n开始训练模型...");
    const TrainedNetwork trained = train_and_predict(inputs.setup, inputs.prediction_parts);

    PartValues forecast = to_series_units(m, call.options, call.norm_info, plan.forecasts(call, own, trained));
    if (plan.floor_at_zero_for_nonnegative_series) floor_at_zero_if_nonnegative(call, forecast);
    const ScoredParts scored = score_and_report(m, real_values(call), forecast);

    if (binding::truth(call.options["figflag"])) {
        save_result_figures(m, trained.history, scored, call.time_axes[0], call.time_axes[1],
                            [&] { plan.test_figure(call, own, scored); });
    }
    py::dict info = plan.record(call, own, trained, scored);
    return py::make_tuple(forecast[2], forecast[0], forecast[1], trained.model, info);
}

}  // namespace moravex::pipeline

// Moravexroll: the public multi-step forecasting function, the shared call
// sequence run with the multi-step plan. The history before the cut-off
// trains the network on residuals over a baseline value of each window; the
// test part is forecast recursively from the last history window. Internal
// names are looked up in the module at call time.
#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "binding/console.hpp"
#include "call/forecasting_call.hpp"
#include "docs.hpp"
#include "inference/recursive_forecast.hpp"
#include "module_contents.hpp"
#include "options/defaults.hpp"
#include "own_steps.hpp"

namespace moravex::multi_step {

namespace {

using binding::float_spec;
using binding::print_pieces;
using pipeline::CallValues;
using pipeline::PartValues;

// The baseline settings, then the series cut once at the cut-off; the
// normalisation is fitted on the whole history, never on a test point.
void split_at_cutoff_step(CallValues& call, MultiStepValues& own) {
    own.baseline = resolve_baseline(call.options, call.window_length);
    own.split = split_at_cutoff(static_cast<long long>(py::len(call.x)), call.window_length, call.r_train,
                                call.validation_ratio);
    const CutoffSplit& split = own.split;
    call.train_idx = split.train_idx;
    call.val_idx = split.val_idx;
    call.norm_points = py::int_(split.cutoff_raw);
    call.part_sizes = {py::int_(split.n_train), py::int_(split.n_val), py::int_(split.n_test)};
    call.target_positions = {split.train_target_idx, split.val_target_idx, split.test_target_idx};
    py::int_ one(1);
    call.time_axes = {split.train_target_idx + one, split.val_target_idx + one, split.test_target_idx + one};
}

// Each window's next value over its baseline.
py::object residuals(const CallValues& call, const MultiStepValues& own) {
    return residual_targets(call.all_x, call.all_y, own.baseline);
}

void baseline_line(const MultiStepValues& own) {
    print_pieces("baselineMode = ", own.baseline.mode, " | seasonPeriod = ", own.baseline.season_period);
}

// The residual strength chosen on the validation part; baseline plus the
// scaled residual for the training and validation targets; the test part
// recursively from the last history window, no real test value entering
// the network.
PartValues recursive_forecasts(const CallValues& call, MultiStepValues& own, const pipeline::TrainedNetwork& trained) {
    const py::object& model = trained.model;
    const Baseline& baseline = own.baseline;
    const CutoffSplit& split = own.split;
    py::object chosen = resolve_residual_scale_in_call(
        call.module, trained.engine,
        {call.options["residualScale"], model, call.x_val[py::int_(0)], py::int_(baseline.position),
         call.all_y[split.val_idx], call.device});
    own.residual_scale = binding::to_float(chosen);
    print_pieces("residualScale = ", float_spec(own.residual_scale, ".2f"));

    py::float_ scale(own.residual_scale);
    py::object pred_train_s = py::object(call.x_train[baseline.column]) + scale * trained.outputs[0];
    py::object pred_val_s = py::object(call.x_val[baseline.column]) + scale * trained.outputs[1];
    const long long cutoff = split.cutoff_raw;
    const std::vector<double> history_window =
        pipeline::as_doubles(call.x_norm[py::slice(cutoff - call.window_length, cutoff, 1)]);
    py::object future_norm = pipeline::to_array(pipeline::recursive_forecast(model, history_window, baseline.position,
                                                                  own.residual_scale,
                                                                  static_cast<std::size_t>(split.n_test), call.device,
                                                                  trained.engine));
    return {pred_train_s, pred_val_s, future_norm};
}

void recursive_test_figure(const CallValues& call, const MultiStepValues& own, const pipeline::ScoredParts& scored) {
    call.module.attr("_save_recursive_test_figure")(call.x, py::int_(own.split.cutoff_raw), call.time_axes[2],
                                                    scored.real[2], scored.forecast[2], scored.metrics[2],
                                                    "figure/图4-测试集递归预测.png");
}

const pipeline::ForecasterPlan<MultiStepValues>& multi_step_plan() {
    static const pipeline::ForecasterPlan<MultiStepValues> plan = [] {
        pipeline::ForecasterPlan<MultiStepValues> p{};
        p.title = "=== CNN-RNN 混合时间序列多步递归预测 ===";
        p.defaults = pipeline::multi_step_defaults;
        p.validation = "_validate_inputs_multistep";
        p.split = split_at_cutoff_step;
        p.targets = residuals;
        p.header = pipeline::HeaderTiming::after_training_setup;
        p.settings_line = baseline_line;
        p.loader = pipeline::LoaderShuffling::global_generator_reseeded;
        p.training_data = pipeline::TrainingData::host_batches_to_device;
        p.test_forecast = pipeline::TestForecast::recursive_from_history;
        p.forecasts = recursive_forecasts;
        p.floor_at_zero_for_nonnegative_series = true;
        p.test_figure = recursive_test_figure;
        p.record = build_record;
        return p;
    }();
    return plan;
}

py::object moravexroll(Args& args) {
    return pipeline::run_forecasting_call(multi_step_plan(), self_module(), args[0], args[1]);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravexroll", docs::kMoravexroll, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravexroll);
}

}  // namespace moravex::multi_step

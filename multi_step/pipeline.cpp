// Moravexroll: the public multi-step forecasting function. The history before
// the cut-off trains the network on residuals over a baseline value of each
// window; the test part is forecast recursively from the last history window.
// Internal names are looked up in the module at call time.
#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "binding/console.hpp"
#include "docs.hpp"
#include "definitions.hpp"
#include "steps.hpp"
#include "pipeline/call_lock.hpp"
#include "pipeline/forecast_steps.hpp"
#include "pipeline/header_lines.hpp"
#include "pipeline/host.hpp"
#include "pipeline/options.hpp"
#include "pipeline/recursive.hpp"
#include "pipeline/result_figures.hpp"
#include "pipeline/series_units.hpp"
#include "pipeline/training_setup.hpp"
#include "pipeline/validation.hpp"

namespace cnnrnn::multi_step {

namespace {

using binding::float_spec;
using binding::print_line;
using binding::print_pieces;
using pipeline::to_float;
using pipeline::to_int_object;
using pipeline::truth;

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object moravexroll(Args& args) {
    pipeline::ForecastCallLock one_call_at_a_time;
    py::module_ m = self_module();
    py::module_ np = pipeline::numpy();
    py::module_ torch = pipeline::torch();

    py::dict options = pipeline::merge_options(args[1], pipeline::multi_step_defaults());
    py::object x = np.attr("asarray")(args[0], py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    m.attr("_validate_inputs_multistep")(x, options);
    pipeline::require_finite(x);

    py::object seed = to_int_object(options["seed"]);
    m.attr("_set_seed")(seed);
    const long long look_back = pipeline::to_int(options["lookBack"]);
    const double r_train = to_float(options["rTrain"]);
    const double validation_ratio = to_float(options["validationRatio"]);
    const bool shuffle = truth(options["shuffle"]);
    py::object device = m.attr("_resolve_device")(options["deviceSel"]);

    const Baseline baseline = resolve_baseline(options, look_back);
    const CutoffSplit split = split_at_cutoff(static_cast<long long>(py::len(x)), look_back, r_train, validation_ratio);

    // Normalisation fitted on the whole history, never on a test point.
    py::tuple normalised = m.attr("_fit_norm")(x, py::int_(split.cutoff_raw), py::bool_(truth(options["mapflag"])));
    py::object x_norm = normalised[0], norm_info = normalised[1];
    py::tuple windows = m.attr("_build_windows")(x_norm, py::int_(look_back));
    py::object all_x = windows[0], all_y = windows[1];
    py::object all_y_delta = residual_targets(all_x, all_y, baseline);
    py::object x_train = all_x[split.train_idx], y_train = all_y_delta[split.train_idx];
    py::object x_val = all_x[split.val_idx], y_val = all_y_delta[split.val_idx];

    // Training set-up: the training windows stay in host memory.
    py::object x_train_host = pipeline::float32_tensor(x_train);
    py::object y_train_host = pipeline::float32_tensor(y_train).attr("view")(-1, 1);
    py::object train_loader =
        m.attr("DataLoader")(m.attr("TensorDataset")(x_train_host, y_train_host),
                             py::arg("batch_size") = to_int_object(options["batchSize"]), py::arg("shuffle") = shuffle);
    if (!seed.equal(py::int_(0))) {
        // Seeded again right before the network is built: the initial
        // weights, the dropout masks and the shuffling follow from the seed.
        py::module_::import("random").attr("seed")(seed);
        np.attr("random").attr("seed")(seed);
        torch.attr("manual_seed")(seed);
    }
    pipeline::TrainingSetup setup = pipeline::prepare_training(m, options, device);
    py::object x_train_t = pipeline::float32_tensor(x_train, device);
    py::object x_val_t = pipeline::float32_tensor(x_val, device);
    py::object y_val_t = pipeline::float32_tensor(y_val, device).attr("view")(-1, 1);

    pipeline::print_header(
        options,
        {"=== CNN-RNN 混合时间序列多步递归预测 ===", py::int_(look_back),
         {py::int_(split.n_train), py::int_(split.n_val), py::int_(split.n_test)}, device,
         options["mapflag"], shuffle},
        [&] { print_pieces("baselineMode = ", baseline.mode, " | seasonPeriod = ", baseline.season_period); });
    print_line("\n开始训练模型...");

    setup.train_loader = train_loader;
    setup.x_val = x_val_t;
    setup.y_val = y_val_t;
    setup.batches_to_device = true;
    const pipeline::TrainedNetwork trained = pipeline::train_and_predict(setup, {x_train_t, x_val_t});
    const py::object& model = trained.model;
    const py::object& pred_train_delta = trained.outputs[0];
    const py::object& pred_val_delta = trained.outputs[1];

    py::object chosen = resolve_residual_scale_in_call(
        m, trained.engine,
        {options["residualScale"], model, x_val[py::int_(0)], py::int_(baseline.position), all_y[split.val_idx], device});
    const double residual_scale = to_float(chosen);
    print_pieces("residualScale = ", float_spec(residual_scale, ".2f"));

    py::float_ scale(residual_scale);
    py::object pred_train_s = py::object(x_train[baseline.column]) + scale * pred_train_delta;
    py::object pred_val_s = py::object(x_val[baseline.column]) + scale * pred_val_delta;

    // The test part, recursively from the last history window; no real test
    // value enters the network.
    const std::vector<double> history_window =
        pipeline::as_doubles(x_norm[py::slice(split.cutoff_raw - look_back, split.cutoff_raw, 1)]);
    py::object future_norm = to_array(pipeline::recursive_forecast(
        model, history_window, baseline.position, residual_scale, static_cast<std::size_t>(split.n_test), device,
        trained.engine));

    pipeline::PartValues forecast = pipeline::to_series_units(m, options, norm_info, {pred_train_s, pred_val_s, future_norm});
    if (truth(np.attr("all")(x.attr("__ge__")(0)))) {
        // A series that never goes below zero gets no negative forecast.
        py::object maximum = np.attr("maximum");
        for (py::object& part : forecast) part = maximum(part, 0.0);
    }

    const pipeline::ScoredParts scored = pipeline::score_and_report(
        m, {x[split.train_target_idx], x[split.val_target_idx], x[split.test_target_idx]}, forecast);

    if (truth(options["figflag"])) {
        py::int_ one(1);
        pipeline::save_result_figures(
            m, trained.history, scored, split.train_target_idx + one, split.val_target_idx + one, [&] {
                m.attr("_save_recursive_test_figure")(x, py::int_(split.cutoff_raw), split.test_target_idx + one,
                                                      scored.real[2], scored.forecast[2], scored.metrics[2],
                                                      "figure/图4-测试集递归预测.png");
            });
    }

    py::dict info = build_record({options, look_back, baseline, residual_scale, model, norm_info, x, x_norm, split,
                                  scored, trained.history});
    return py::make_tuple(forecast[2], forecast[0], forecast[1], model, info);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravexroll", docs::kMoravexroll, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravexroll);
}

}  // namespace cnnrnn::multi_step

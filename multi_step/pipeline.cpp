// Moravexroll: the public multi-step forecasting function. The history before
// the cut-off trains the network on residuals over a baseline value of each
// window; the test part is forecast recursively from the last history window.
// Internal names are looked up in the module at call time.
#include <pybind11/numpy.h>

#include <cmath>

#include "binding/console.hpp"
#include "docs.hpp"
#include "definitions.hpp"
#include "pipeline/engine_bridge.hpp"
#include "pipeline/forecast_steps.hpp"
#include "pipeline/host.hpp"
#include "pipeline/inference.hpp"
#include "pipeline/options.hpp"
#include "pipeline/recursive.hpp"
#include "pipeline/training_loop.hpp"
#include "pipeline/validation.hpp"

namespace cnnrnn::multi_step {

namespace {

using binding::float_spec;
using binding::print_line;
using binding::print_pieces;
using binding::Spec;
using pipeline::to_float;
using pipeline::to_int_object;
using pipeline::truth;

constexpr const char* kInputNote =
    "测试段采用递归滚动季节基线/残差预测：默认基线为上一周期同位置；residualScale 控制 CNN-RNN "
    "残差修正强度，默认 0 最稳。";
py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object moravexroll(Args& args) {
    py::module_ m = self_module();
    py::module_ np = pipeline::numpy();
    py::module_ torch = pipeline::torch();

    py::dict options = pipeline::merge_options(args[1], pipeline::multi_step_defaults());
    py::object x = np.attr("asarray")(args[0], py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    m.attr("_validate_inputs_multistep")(x, options);
    pipeline::require_finite(x);
    pipeline::ForcedTorchPath forced(pipeline::torch_path_forced(options));

    py::object seed = to_int_object(options["seed"]);
    m.attr("_set_seed")(seed);
    const long long look_back = pipeline::to_int(options["lookBack"]);
    const double r_train = to_float(options["rTrain"]);
    const double validation_ratio = to_float(options["validationRatio"]);
    const bool shuffle = truth(options["shuffle"]);
    py::object device = m.attr("_resolve_device")(options["deviceSel"]);

    // Baseline settings; a None season becomes the window length in the
    // merged options, so the record shows the season actually used.
    if (options["seasonPeriod"].is_none()) options["seasonPeriod"] = look_back;
    const long long season_period = pipeline::to_int(options["seasonPeriod"]);
    const py::str baseline_mode = pipeline::lower_text(options["baselineMode"]);
    if (season_period < 1 || season_period > look_back) throw py::value_error("seasonPeriod 必须位于 [1, lookBack] 内");
    const bool seasonal = pipeline::equals(baseline_mode, "seasonal");
    if (!seasonal && !pipeline::equals(baseline_mode, "last"))
        throw py::value_error("baselineMode 仅支持 'last' 或 'seasonal'");
    const long long baseline_pos = seasonal ? look_back - season_period : -1;

    // The split at the cut-off: the history trains and validates, the rest is tested.
    const long long n_points = static_cast<long long>(py::len(x));
    const long long cutoff_raw = pipeline::floor_to_int(static_cast<double>(n_points) * r_train);
    if (cutoff_raw <= look_back + 5 || cutoff_raw >= n_points - 5)
        throw py::value_error("rTrain 切分后训练段或测试段过短");
    const long long train_window_total = cutoff_raw - look_back;
    const long long n_val = std::max(1LL, pipeline::floor_to_int(static_cast<double>(train_window_total) * validation_ratio));
    const long long n_train = train_window_total - n_val;
    const long long n_test = n_points - cutoff_raw;
    py::object arange = np.attr("arange");
    py::object train_idx = arange(0, n_train);
    py::object val_idx = arange(n_train, train_window_total);
    py::object train_target_idx = arange(look_back, look_back + n_train);
    py::object val_target_idx = arange(look_back + n_train, cutoff_raw);
    py::object test_target_idx = arange(cutoff_raw, n_points);

    py::tuple normalised = m.attr("_fit_norm")(x, py::int_(cutoff_raw), py::bool_(truth(options["mapflag"])));
    py::object x_norm = normalised[0], norm_info = normalised[1];
    py::tuple windows = m.attr("_build_windows")(x_norm, py::int_(look_back));
    py::object all_x = windows[0], all_y = windows[1];
    py::object everything = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object baseline_column = py::make_tuple(everything, baseline_pos);
    py::object all_y_delta = all_y - all_x[baseline_column];
    py::object x_train = all_x[train_idx], y_train = all_y_delta[train_idx];
    py::object x_val = all_x[val_idx], y_val = all_y_delta[val_idx];

    // Training set-up: the training windows stay in host memory.
    py::object float32 = torch.attr("float32");
    py::object train_loader = m.attr("DataLoader")(
        m.attr("TensorDataset")(torch.attr("tensor")(x_train, py::arg("dtype") = float32),
                                torch.attr("tensor")(y_train, py::arg("dtype") = float32).attr("view")(-1, 1)),
        py::arg("batch_size") = to_int_object(options["batchSize"]), py::arg("shuffle") = shuffle);
    if (!seed.equal(py::int_(0))) {
        // Seeded again right before the network is built: the initial
        // weights, the dropout masks and the shuffling follow from the seed.
        py::module_::import("random").attr("seed")(seed);
        np.attr("random").attr("seed")(seed);
        torch.attr("manual_seed")(seed);
    }
    pipeline::TrainingSetup setup;
    setup.options = options;
    setup.model = pipeline::build_network(m, options, device);
    pipeline::add_optimisation(setup);
    auto tensor = [&](const py::object& values) {
        return torch.attr("tensor")(values, py::arg("dtype") = float32, py::arg("device") = device);
    };
    py::object x_train_t = tensor(x_train);
    py::object x_val_t = tensor(x_val);
    py::object y_val_t = tensor(y_val).attr("view")(-1, 1);

    print_line("=== CNN-RNN 混合时间序列多步递归预测 ===");
    print_pieces("lookBack = ", look_back, " | networkType = ", options["networkType"]);
    print_pieces("train/val/test = ", n_train, "/", n_val, "/", n_test, " | device = ", device);
    print_pieces("baselineMode = ", baseline_mode, " | seasonPeriod = ", season_period);
    print_pieces("归一化 = ", py::bool_(truth(options["mapflag"])), " | 训练窗口是否打乱 = ", py::bool_(shuffle));
    print_line("\n开始训练模型...");

    setup.train_loader = train_loader;
    setup.x_val = x_val_t;
    setup.y_val = y_val_t;
    setup.device = device;
    setup.batches_to_device = true;
    pipeline::TrainingHistory history = pipeline::train_network(setup);
    py::object model = setup.model;

    const std::vector<py::object> predictions = pipeline::predict_parts(model, {x_train_t, x_val_t}, options);
    py::object pred_train_delta = predictions[0], pred_val_delta = predictions[1];
    py::object chosen = m.attr("_resolve_residual_scale")(options["residualScale"], model, x_val[py::int_(0)],
                                                         py::int_(baseline_pos), all_y[val_idx], device);
    const double residual_scale = to_float(chosen);
    print_pieces("residualScale = ", float_spec(residual_scale, ".2f"));

    py::float_ scale(residual_scale);
    py::object pred_train_s = py::object(x_train[baseline_column]) + scale * pred_train_delta;
    py::object pred_val_s = py::object(x_val[baseline_column]) + scale * pred_val_delta;

    // The test part, recursively from the last history window; no real test
    // value enters the network.
    const std::vector<double> history_window =
        pipeline::as_doubles(x_norm[py::slice(cutoff_raw - look_back, cutoff_raw, 1)]);
    py::object future_norm = to_array(pipeline::recursive_forecast(model, history_window, baseline_pos, residual_scale,
                                                                   static_cast<std::size_t>(n_test), device));

    py::object fore_data_train = pred_train_s, fore_data_val = pred_val_s, fore_data = future_norm;
    if (truth(options["mapflag"])) {
        py::object inverse = m.attr("_inverse_norm");
        fore_data_train = inverse(pred_train_s, norm_info);
        fore_data_val = inverse(pred_val_s, norm_info);
        fore_data = inverse(future_norm, norm_info);
    }
    if (truth(np.attr("all")(x.attr("__ge__")(0)))) {
        // A series that never goes below zero gets no negative forecast.
        py::object maximum = np.attr("maximum");
        fore_data_train = maximum(fore_data_train, 0.0);
        fore_data_val = maximum(fore_data_val, 0.0);
        fore_data = maximum(fore_data, 0.0);
    }

    const py::object real[3] = {x[train_target_idx], x[val_target_idx], x[test_target_idx]};
    const py::object forecast[3] = {fore_data_train, fore_data_val, fore_data};
    const pipeline::ScoredParts scored = pipeline::score_and_report(m, real, forecast);
    const py::object &y_train_real = scored.real[0], &y_val_real = scored.real[1], &y_test_real = scored.real[2];
    const py::object &ind_train = scored.metrics[0], &ind_val = scored.metrics[1], &ind_test = scored.metrics[2];

    py::int_ one(1);
    if (truth(options["figflag"])) {
        py::module_::import("os").attr("makedirs")("figure", py::arg("exist_ok") = true);
        m.attr("_save_loss_figure")(pipeline::loss_figure_info(history), "figure/图1-收敛过程.png");
        py::object forecast_figure = m.attr("_save_forecast_figure");
        forecast_figure(train_target_idx + one, y_train_real, fore_data_train, ind_train, "训练集",
                        "figure/图2-训练集预测.png");
        forecast_figure(val_target_idx + one, y_val_real, fore_data_val, ind_val, "验证集", "figure/图3-验证集预测.png");
        m.attr("_save_recursive_test_figure")(x, py::int_(cutoff_raw), test_target_idx + one, y_test_real, fore_data,
                                              ind_test, "figure/图4-测试集递归预测.png");
        m.attr("_save_metrics_figure")(ind_train, ind_val, ind_test, "figure/图5-指标对比.png");
        print_line(pipeline::kFigureLine);
        py::module_::import("matplotlib.pyplot").attr("show")();
    }

    py::dict info;
    info["options"] = options;
    info["lookBack"] = look_back;
    info["baselineMode"] = baseline_mode;
    info["seasonPeriod"] = season_period;
    info["baselinePos"] = baseline_pos;
    info["residualScale"] = residual_scale;
    info["model"] = model;
    info["normInfo"] = norm_info;
    info["dataRaw"] = x;
    info["dataNorm"] = x_norm;
    info["cutoffRaw"] = cutoff_raw;
    info["trainTargetIdx"] = train_target_idx + one;
    info["valTargetIdx"] = val_target_idx + one;
    info["testTargetIdx"] = test_target_idx + one;
    pipeline::record_scores(info, scored, history);
    info["testMode"] = "recursive-residual";
    info["inputNote"] = kInputNote;
    return py::make_tuple(fore_data, fore_data_train, fore_data_val, model, info);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravexroll", docs::kMoravexroll, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravexroll);
}

}  // namespace cnnrnn::multi_step

// Moravex: the public one-step forecasting function. Every internal name is
// looked up in the module at call time, so a patched function is the one
// that runs.
#include <pybind11/numpy.h>

#include "binding/console.hpp"
#include "docs.hpp"
#include "definitions.hpp"
#include "pipeline/forecast_steps.hpp"
#include "pipeline/host.hpp"
#include "pipeline/inference.hpp"
#include "pipeline/options.hpp"
#include "pipeline/training_loop.hpp"
#include "pipeline/validation.hpp"

namespace cnnrnn::single_step {

namespace {

using binding::print_line;
using binding::print_pieces;
using binding::Spec;
using pipeline::to_float;
using pipeline::to_int_object;
using pipeline::truth;

constexpr const char* kInputNote = "输入必须是有序时间序列；普通无序表格特征不能直接替代。";
py::object length_of(const py::handle& value) { return py::int_(py::len(value)); }

py::object moravex(Args& args) {
    py::module_ m = self_module();
    py::module_ np = pipeline::numpy();
    py::module_ torch = pipeline::torch();

    py::dict options = pipeline::merge_options(args[1], pipeline::single_step_defaults());
    py::object x = np.attr("asarray")(args[0], py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    m.attr("_validate_inputs")(x, options);
    pipeline::require_finite(x);

    py::object seed = to_int_object(options["seed"]);
    m.attr("_set_seed")(seed);
    py::object look_back = to_int_object(options["lookBack"]);
    py::float_ r_train(to_float(options["rTrain"]));
    py::float_ validation_ratio(to_float(options["validationRatio"]));
    const bool shuffle = truth(options["shuffle"]);
    py::object device = m.attr("_resolve_device")(options["deviceSel"]);

    py::tuple raw_windows = m.attr("_build_windows")(x, look_back);
    py::object n_all = length_of(raw_windows[1]);
    py::tuple parts = m.attr("_split_indices")(n_all, r_train, validation_ratio);
    py::object train_idx = parts[0], val_idx = parts[1], test_idx = parts[2];
    py::object train_end_for_norm = look_back + length_of(train_idx);
    const bool mapflag = truth(options["mapflag"]);
    py::tuple normalised = m.attr("_fit_norm")(x, train_end_for_norm, py::bool_(mapflag));
    py::object x_norm = normalised[0], norm_info = normalised[1];
    py::tuple windows = m.attr("_build_windows")(x_norm, look_back);
    py::object all_x = windows[0], all_y = windows[1];
    py::object x_train = all_x[train_idx], y_train = all_y[train_idx];
    py::object x_val = all_x[val_idx], y_val = all_y[val_idx];
    py::object x_test = all_x[test_idx];
    py::object time_index_all = np.attr("arange")(look_back + py::int_(1), length_of(x) + py::int_(1));
    py::object time_index_train = time_index_all[train_idx];
    py::object time_index_val = time_index_all[val_idx];
    py::object time_index_test = time_index_all[test_idx];

    print_line("=== CNN-RNN 混合时间序列预测 ===");
    print_pieces("lookBack = ", look_back, " | networkType = ", options["networkType"]);
    print_pieces("train/val/test = ", length_of(train_idx), "/", length_of(val_idx), "/", length_of(test_idx), " | device = ", device);
    print_pieces("归一化 = ", py::bool_(mapflag), " | 训练窗口是否打乱 = ", py::bool_(shuffle));

    // Training set-up: every tensor on the device once.
    py::object float32 = torch.attr("float32");
    auto tensor = [&](const py::object& values) {
        return torch.attr("tensor")(values, py::arg("dtype") = float32, py::arg("device") = device);
    };
    py::object x_train_t = tensor(x_train);
    py::object y_train_t = tensor(y_train).attr("view")(-1, 1);
    py::object x_val_t = tensor(x_val);
    py::object y_val_t = tensor(y_val).attr("view")(-1, 1);
    py::object x_test_t = tensor(x_test);
    py::object train_ds = m.attr("TensorDataset")(x_train_t, y_train_t);
    py::object generator = torch.attr("Generator")();
    if (!seed.equal(py::int_(0))) generator.attr("manual_seed")(seed);
    py::object train_loader =
        m.attr("DataLoader")(train_ds, py::arg("batch_size") = to_int_object(options["batchSize"]),
                             py::arg("shuffle") = shuffle, py::arg("generator") = shuffle ? generator : py::none());
    pipeline::TrainingSetup setup;
    setup.options = options;
    setup.model = pipeline::build_network(m, options, device);
    pipeline::add_optimisation(setup);
    print_line("\n开始训练模型...");

    setup.train_loader = train_loader;
    setup.x_val = x_val_t;
    setup.y_val = y_val_t;
    setup.device = device;
    pipeline::TrainingHistory history = pipeline::train_network(setup);
    py::object model = setup.model;

    // Prediction of the three parts, back to the series' units, metrics.
    const std::vector<py::object> predictions = pipeline::predict_parts(model, {x_train_t, x_val_t, x_test_t}, options);
    py::object pred_train_s = predictions[0], pred_val_s = predictions[1], pred_test_s = predictions[2];
    py::object fore_data_train = pred_train_s, fore_data_val = pred_val_s, fore_data = pred_test_s;
    if (truth(options["mapflag"])) {
        py::object inverse = m.attr("_inverse_norm");
        fore_data_train = inverse(pred_train_s, norm_info);
        fore_data_val = inverse(pred_val_s, norm_info);
        fore_data = inverse(pred_test_s, norm_info);
    }
    py::int_ one(1);
    const py::object real[3] = {x[time_index_train - one], x[time_index_val - one], x[time_index_test - one]};
    const py::object forecast[3] = {fore_data_train, fore_data_val, fore_data};
    const pipeline::ScoredParts scored = pipeline::score_and_report(m, real, forecast);
    const py::object &y_train_real = scored.real[0], &y_val_real = scored.real[1], &y_test_real = scored.real[2];
    const py::object &ind_train = scored.metrics[0], &ind_val = scored.metrics[1], &ind_test = scored.metrics[2];

    if (truth(options["figflag"])) {
        py::module_::import("os").attr("makedirs")("figure", py::arg("exist_ok") = true);
        m.attr("_save_loss_figure")(pipeline::loss_figure_info(history), "figure/图1-收敛过程.png");
        py::object forecast_figure = m.attr("_save_forecast_figure");
        forecast_figure(time_index_train, y_train_real, fore_data_train, ind_train, "训练集", "figure/图2-训练集预测.png");
        forecast_figure(time_index_val, y_val_real, fore_data_val, ind_val, "验证集", "figure/图3-验证集预测.png");
        forecast_figure(time_index_test, y_test_real, fore_data, ind_test, "测试集", "figure/图4-测试集预测.png");
        m.attr("_save_metrics_figure")(ind_train, ind_val, ind_test, "figure/图5-指标对比.png");
        print_line(pipeline::kFigureLine);
        py::module_::import("matplotlib.pyplot").attr("show")();
    }

    py::dict info;
    info["options"] = options;
    info["lookBack"] = look_back;
    info["model"] = model;
    info["normInfo"] = norm_info;
    info["dataRaw"] = x;
    info["dataNorm"] = x_norm;
    info["trainIdx"] = train_idx;
    info["valIdx"] = val_idx;
    info["testIdx"] = test_idx;
    info["timeIndexAll"] = time_index_all;
    info["timeIndexTrain"] = time_index_train;
    info["timeIndexVal"] = time_index_val;
    info["timeIndexTest"] = time_index_test;
    pipeline::record_scores(info, scored, history);
    info["inputNote"] = kInputNote;
    return py::make_tuple(fore_data, fore_data_train, fore_data_val, model, info);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravex", docs::kMoravex, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravex);
}

}  // namespace cnnrnn::single_step

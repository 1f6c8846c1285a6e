// Moravex: the public one-step forecasting function. Every internal name is
// looked up in the module at call time, so a patched function is the one
// that runs.
#include <pybind11/numpy.h>

#include "binding/console.hpp"
#include "docs.hpp"
#include "definitions.hpp"
#include "pipeline/call_lock.hpp"
#include "pipeline/forecast_steps.hpp"
#include "pipeline/header_lines.hpp"
#include "pipeline/host.hpp"
#include "pipeline/options.hpp"
#include "pipeline/result_figures.hpp"
#include "pipeline/series_units.hpp"
#include "pipeline/training_setup.hpp"
#include "pipeline/validation.hpp"

namespace cnnrnn::single_step {

namespace {

using binding::print_line;
using pipeline::to_float;
using pipeline::to_int_object;
using pipeline::truth;

constexpr const char* kInputNote = "输入必须是有序时间序列；普通无序表格特征不能直接替代。";
py::object length_of(const py::handle& value) { return py::int_(py::len(value)); }

py::object moravex(Args& args) {
    pipeline::ForecastCallLock one_call_at_a_time;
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

    pipeline::print_header(options, {"=== CNN-RNN 混合时间序列预测 ===", look_back,
                                     {length_of(train_idx), length_of(val_idx), length_of(test_idx)}, device,
                                     py::bool_(mapflag), shuffle});

    // Training set-up: every tensor on the device once.
    py::object x_train_t = pipeline::float32_tensor(x_train, device);
    py::object y_train_t = pipeline::float32_tensor(y_train, device).attr("view")(-1, 1);
    py::object x_val_t = pipeline::float32_tensor(x_val, device);
    py::object y_val_t = pipeline::float32_tensor(y_val, device).attr("view")(-1, 1);
    py::object x_test_t = pipeline::float32_tensor(x_test, device);
    py::object train_ds = m.attr("TensorDataset")(x_train_t, y_train_t);
    py::object generator = torch.attr("Generator")();
    if (!seed.equal(py::int_(0))) generator.attr("manual_seed")(seed);
    py::object train_loader =
        m.attr("DataLoader")(train_ds, py::arg("batch_size") = to_int_object(options["batchSize"]),
                             py::arg("shuffle") = shuffle, py::arg("generator") = shuffle ? generator : py::none());
    pipeline::TrainingSetup setup = pipeline::prepare_training(m, options, device);
    print_line("\n开始训练模型...");
    setup.train_loader = train_loader;
    setup.x_val = x_val_t;
    setup.y_val = y_val_t;
    const pipeline::TrainedNetwork trained = pipeline::train_and_predict(setup, {x_train_t, x_val_t, x_test_t});
    const py::object& model = trained.model;
    const pipeline::TrainingHistory& history = trained.history;

    // The three parts back in the series' units, scored against the real values.
    const pipeline::PartValues forecast =
        pipeline::to_series_units(m, options, norm_info, {trained.outputs[0], trained.outputs[1], trained.outputs[2]});
    py::int_ one(1);
    const pipeline::ScoredParts scored = pipeline::score_and_report(
        m, {x[time_index_train - one], x[time_index_val - one], x[time_index_test - one]}, forecast);

    if (truth(options["figflag"])) {
        pipeline::save_result_figures(m, history, scored, time_index_train, time_index_val, [&] {
            m.attr("_save_forecast_figure")(time_index_test, scored.real[2], scored.forecast[2], scored.metrics[2],
                                            "测试集", "figure/图4-测试集预测.png");
        });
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
    return py::make_tuple(forecast[2], forecast[0], forecast[1], model, info);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravex", docs::kMoravex, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravex);
}

}  // namespace cnnrnn::single_step

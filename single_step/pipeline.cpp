// Moravex: the public one-step forecasting function, the shared call sequence
// run with the one-step plan. Every internal name is looked up in the module
// at call time, so a patched function is the one that runs.
#include "call/forecasting_call.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "options/defaults.hpp"

namespace moravex::single_step {

namespace {

using pipeline::CallValues;
using pipeline::PartValues;

constexpr const char* kInputNote = "输入必须是有序时间序列；普通无序表格特征不能直接替代。";
py::object length_of(const py::handle& value) { return py::int_(py::len(value)); }

// What only the one-step call keeps: the time axis of all windows.
struct OneStepValues {
    py::object time_index_all;  // 1-based series position of each window's target
};

// Windows of the raw series split in time order; the normalisation is fitted
// on the points the training windows touch, inputs and targets.
void split_windows(CallValues& call, OneStepValues& own) {
    const py::module_& m = call.module;
    py::tuple raw_windows = m.attr("_build_windows")(call.x, call.look_back);
    py::object n_all = length_of(raw_windows[1]);
    py::tuple parts = m.attr("_split_indices")(n_all, py::float_(call.r_train), py::float_(call.validation_ratio));
    call.train_idx = parts[0];
    call.val_idx = parts[1];
    call.test_idx = parts[2];
    call.norm_points = call.look_back + length_of(call.train_idx);
    call.part_sizes = {length_of(call.train_idx), length_of(call.val_idx), length_of(call.test_idx)};

    py::int_ one(1);
    own.time_index_all = binding::numpy().attr("arange")(call.look_back + one, length_of(call.x) + one);
    call.time_axes = {own.time_index_all[call.train_idx], own.time_index_all[call.val_idx],
                      own.time_index_all[call.test_idx]};
    for (std::size_t i = 0; i < 3; ++i) call.target_positions[i] = call.time_axes[i] - one;
}

// Each window's next value.
py::object next_values(const CallValues& call, const OneStepValues&) { return call.all_y; }

// The network's outputs over the three parts' windows are the forecasts.
PartValues network_outputs(const CallValues&, OneStepValues&, const pipeline::TrainedNetwork& trained) {
    return {trained.outputs[0], trained.outputs[1], trained.outputs[2]};
}

void test_forecast_figure(const CallValues& call, const OneStepValues&, const pipeline::ScoredParts& scored) {
    call.module.attr("_save_forecast_figure")(call.time_axes[2], scored.real[2], scored.forecast[2],
                                              scored.metrics[2], "测试集", "figure/图4-测试集预测.png");
}

py::dict one_step_record(const CallValues& call, const OneStepValues& own, const pipeline::TrainedNetwork& trained,
                         const pipeline::ScoredParts& scored) {
    py::dict info;
    info["options"] = call.options;
    info["lookBack"] = call.look_back;
    info["model"] = trained.model;
    info["normInfo"] = call.norm_info;
    info["dataRaw"] = call.x;
    info["dataNorm"] = call.x_norm;
    info["trainIdx"] = call.train_idx;
    info["valIdx"] = call.val_idx;
    info["testIdx"] = call.test_idx;
    info["timeIndexAll"] = own.time_index_all;
    info["timeIndexTrain"] = call.time_axes[0];
    info["timeIndexVal"] = call.time_axes[1];
    info["timeIndexTest"] = call.time_axes[2];
    pipeline::record_scores(info, scored, trained.history);
    info["inputNote"] = kInputNote;
    return info;
}

const pipeline::ForecasterPlan<OneStepValues>& one_step_plan() {
    static const pipeline::ForecasterPlan<OneStepValues> plan = [] {
        pipeline::ForecasterPlan<OneStepValues> p{};
        p.title = "=== CNN-RNN 混合时间序列预测 ===";
        p.defaults = pipeline::single_step_defaults;
        p.validation = "_validate_inputs";
        p.split = split_windows;
        p.targets = next_values;
        p.header = pipeline::HeaderTiming::before_training_setup;
        p.settings_line = nullptr;
        p.loader = pipeline::LoaderShuffling::own_generator;
        p.training_data = pipeline::TrainingData::on_device;
        p.test_forecast = pipeline::TestForecast::test_windows;
        p.forecasts = network_outputs;
        p.floor_at_zero_for_nonnegative_series = false;
        p.test_figure = test_forecast_figure;
        p.record = one_step_record;
        return p;
    }();
    return plan;
}

py::object moravex(Args& args) {
    return pipeline::run_forecasting_call(one_step_plan(), self_module(), args[0], args[1]);
}

}  // namespace

void define_public_function(py::module_& m) {
    define(m, "Moravex", docs::kMoravex, {{"data", "Iterable"}, {"options", "Optional[Dict]", py::none()}},
           "Tuple[np.ndarray, np.ndarray, np.ndarray, nn.Module, Dict]", moravex);
}

}  // namespace moravex::single_step

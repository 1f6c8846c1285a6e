/*
 * Hands the loss history and the scored parts to the module's Python figure functions, then opens
 * the windows. In the arrays of ScoredParts, index 0 is training, 1 validation and 2 test. The
 * directory has to exist before the first save, and show() comes last because it can block.
 */
#include "report/result_figures.hpp"

#include "binding/console.hpp"

namespace moravex::pipeline {

py::dict loss_figure_info(const TrainingHistory& history) {
    py::dict train_info;
    train_info["iters"] = history.iters;
    train_info["train_loss"] = history.train_losses;
    train_info["val_iters"] = history.val_iters;
    train_info["val_loss"] = history.val_losses;
    return train_info;
}

void save_result_figures(const py::module_& m, const TrainingHistory& history, const ScoredParts& scored,
                         const py::object& time_train, const py::object& time_val,
                         const std::function<void()>& save_test_figure) {
    // exist_ok lets a second run reuse the directory instead of raising. The path is relative to
    // the process's working directory.
    py::module_::import("os").attr("makedirs")("figure", py::arg("exist_ok") = true);
    m.attr("_save_loss_figure")(loss_figure_info(history), "figure/图1-收敛过程.png");
    py::object forecast_figure = m.attr("_save_forecast_figure");
    forecast_figure(time_train, scored.real[0], scored.forecast[0], scored.metrics[0], "训练集",
                    "figure/图2-训练集预测.png");
    forecast_figure(time_val, scored.real[1], scored.forecast[1], scored.metrics[1], "验证集",
                    "figure/图3-验证集预测.png");
    save_test_figure();
    m.attr("_save_metrics_figure")(scored.metrics[0], scored.metrics[1], scored.metrics[2], "figure/图5-指标对比.png");
    binding::print_line(kFigureLine);
    py::module_::import("matplotlib.pyplot").attr("show")();
}

}  // namespace moravex::pipeline

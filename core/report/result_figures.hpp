// The figure block of both forecasters: five figures saved under figure/,
// the closing line, then pyplot's show(), which waits until the user has
// closed every figure window when the backend is interactive.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "report/scores.hpp"
#include "training/training_loop.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

inline constexpr const char* kFigureLine = "图像已弹出，并保存到 figure/ 目录。关闭全部图像窗口后，程序将继续结束。";

// The loss history as the loss figure takes it.
py::dict loss_figure_info(const TrainingHistory& history);

// os.makedirs("figure", exist_ok=True); the loss figure; the forecast
// figures of the training and validation parts over their time axes (1-based
// series positions); the test part's figure, which each forecaster draws
// its own way; the metrics figure; the closing line; plt.show().
void save_result_figures(const py::module_& m, const TrainingHistory& history, const ScoredParts& scored,
                         const py::object& time_train, const py::object& time_val,
                         const std::function<void()>& save_test_figure);

}  // namespace moravex::pipeline

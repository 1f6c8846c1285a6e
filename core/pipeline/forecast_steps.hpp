// Steps that both forecasting pipelines take alike.
#pragma once

#include <pybind11/pybind11.h>

#include "training_loop.hpp"

namespace cnnrnn::pipeline {

namespace py = pybind11;

inline constexpr const char* kFigureLine = "图像已弹出，并保存到 figure/ 目录。关闭全部图像窗口后，程序将继续结束。";

// m._CNNRNNForecast(conv_channels=..., ...) from the options, moved to the device.
py::object build_network(const py::module_& m, const py::dict& options, const py::object& device);

// nn.MSELoss, optim.Adam over setup.model's parameters and, for the
// "piecewise" schedule, StepLR, from setup.options.
void add_optimisation(TrainingSetup& setup);

// The real values, forecasts and metrics of the training, validation and
// test parts, in this order.
struct ScoredParts {
    py::object real[3];
    py::object forecast[3];
    py::list names;  // the six metric names in table order
    py::object metrics[3];
};

// m.Tallimet(real, forecast, names) for each part, then the report lines.
ScoredParts score_and_report(const py::module_& m, const py::object (&real)[3], const py::object (&forecast)[3]);

// The record entries YTrain, YVal, YTest, foreDataTrain, foreDataVal,
// foreData, indNames, indTrain, indVal, indTest, train_losses, val_losses and
// epochsRun, in this order.
void record_scores(py::dict& info, const ScoredParts& parts, const TrainingHistory& history);

// The loss history as the loss figure takes it.
py::dict loss_figure_info(const TrainingHistory& history);

// int(numpy.floor(value)), with int()'s errors for an infinity or a NaN.
long long floor_to_int(double value);

}  // namespace cnnrnn::pipeline

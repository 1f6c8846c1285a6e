// Scoring steps that both forecasting pipelines take alike.
#pragma once

#include <pybind11/pybind11.h>

#include "inference/to_series_units.hpp"
#include "training/training_loop.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// The real values, forecasts and metrics of the training, validation and
// test parts, in this order.
struct ScoredParts {
    PartValues real;
    PartValues forecast;
    py::list names;  // the six metric names in table order
    PartValues metrics;
};

// m.Tallimet(real, forecast, names) for each part, then the report lines.
ScoredParts score_and_report(const py::module_& m, const PartValues& real, const PartValues& forecast);

// The record entries YTrain, YVal, YTest, foreDataTrain, foreDataVal,
// foreData, indNames, indTrain, indVal, indTest, train_losses, val_losses and
// epochsRun, in this order.
void record_scores(py::dict& info, const ScoredParts& parts, const TrainingHistory& history);

// int(numpy.floor(value)), with int()'s errors for an infinity or a NaN.
long long floor_to_int(double value);

}  // namespace moravex::pipeline

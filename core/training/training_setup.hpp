// The training sequence both forecasters share: the network of the options
// with its loss, optimiser and schedule; then the epoch loop and the trained
// network's outputs for each part.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "training/training_loop.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// torch.tensor(values, dtype=torch.float32[, device=device]); without a
// device the tensor stays in host memory.
py::object float32_tensor(const py::object& values, const py::object& device = py::none());

// m._CNNRNNForecast(conv_channels=..., ...) from the options, moved to the device.
py::object build_network(const py::module_& m, const py::dict& options, const py::object& device);

// nn.MSELoss, optim.Adam over setup.model's parameters and, for the
// "piecewise" schedule, StepLR, from setup.options.
void add_optimisation(TrainingSetup& setup);

// The network on the device with its optimisation, from the options; the
// caller adds the data (loader, validation tensors) before training.
TrainingSetup prepare_training(const py::module_& m, const py::dict& options, const py::object& device);

struct TrainedNetwork {
    py::object model;                 // best weights, evaluation mode
    TrainingHistory history;
    std::vector<py::object> outputs;  // one float32 array per part, in the network's units
    EngineChoice engine;              // the call's choice, for the forecasts made after training
};

// The epoch loop, then the forecasts of each tensor of `parts`, in order (one engine attach for all).
TrainedNetwork train_and_predict(const TrainingSetup& setup, const std::vector<py::object>& parts);

}  // namespace moravex::pipeline

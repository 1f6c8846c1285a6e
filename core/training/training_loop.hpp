// The epoch loop of both forecasters: mini-batch Adam on the mean squared
// error with gradient-norm clipping, an optional step schedule, one
// validation pass per epoch, early stopping and the best state restored at
// the end. On the CPU it runs in the fused engine on the module's own
// weights; elsewhere (or when forced) through torch itself.
#pragma once

#include <pybind11/pybind11.h>

#include "network/engine_choice.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

struct TrainingSetup {
    py::dict options;          // merged options of the call
    EngineChoice engine;       // the engine's kernel set, or torch for everything
    py::object model;          // the network, on `device`
    py::object train_loader;   // DataLoader over a TensorDataset (windows, targets)
    py::object x_val;          // validation windows on `device`, (windows, L)
    py::object y_val;          // validation targets on `device`, (windows, 1)
    py::object device;
    py::object criterion;      // nn.MSELoss()
    py::object optimizer;      // optim.Adam over model.parameters()
    py::object scheduler;      // StepLR or None
    bool batches_to_device = false;  // move each drawn batch to the device
};

struct TrainingHistory {
    py::list train_losses;
    py::list val_losses;
    py::list iters;
    py::list val_iters;
};

// Runs the loop, printing the epoch lines and the early-stop line; the
// model ends with the best weights, in evaluation mode.
TrainingHistory train_network(const TrainingSetup& setup);

}  // namespace moravex::pipeline

// The names both forecaster modules import at the top of their body.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

// copy, os, random, [dataclass,] the typing names, plt, np, torch, nn, optim,
// MinMaxScaler, DataLoader, TensorDataset and Tallimet, in this order.
void import_forecaster_names(py::module_& m, bool with_dataclass);

// Matplotlib's defaults for the Chinese labels: the sans-serif list led by
// SimHei and Microsoft YaHei, and the ASCII hyphen as the minus sign.
void set_plot_defaults(const py::module_& m);

}  // namespace moravex::pipeline

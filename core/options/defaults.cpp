/*
 * Builds the option tables from a shared head and tail and completes a caller's dict from them.
 * Python dicts keep insertion order, so the order of the assignments here is the order in which
 * missing keys are appended.
 */
#include "options/defaults.hpp"

namespace moravex::pipeline {

namespace {

void add_common_head(py::dict& d) {
    d["lookBack"] = 12;
    d["rTrain"] = 0.8;
    d["validationRatio"] = 0.15;
    d["shuffle"] = true;
    d["seed"] = 42;
}

void add_common_tail(py::dict& d) {
    d["networkType"] = "LSTM";
    d["convChannels"] = 16;
    d["kernelSize"] = 3;
    d["poolSize"] = 2;
    d["rnnHidden"] = 32;
    d["dropoutProb"] = 0.1;
    d["epochs"] = 200;
    d["batchSize"] = 32;
    d["lr"] = 0.005;
    d["weightDecay"] = 0.0001;
    d["gradClip"] = 1.0;
    d["patience"] = 30;
    d["learnRateSchedule"] = "piecewise";
    d["learnRateDropPeriod"] = 50;
    d["learnRateDropFactor"] = 0.5;
    d["mapflag"] = true;
    d["figflag"] = true;
    d["deviceSel"] = "auto";
}

}  // namespace

py::dict single_step_defaults() {
    py::dict d;
    add_common_head(d);
    add_common_tail(d);
    return d;
}

py::dict multi_step_defaults() {
    py::dict d;
    add_common_head(d);
    d["baselineMode"] = "seasonal";
    d["seasonPeriod"] = py::none();
    d["residualScale"] = 1;
    add_common_tail(d);
    return d;
}

py::dict merge_options(py::handle caller_options, const py::dict& defaults) {
    // dict(options): a shallow copy (pybind11's dict(dict) would alias it).
    py::dict merged = caller_options.is_none() ? py::dict()
                                               : py::reinterpret_steal<py::dict>(PyDict_Copy(caller_options.ptr()));
    // PyDict_Copy gives null with an exception set when the argument is not a dict.
    if (!merged) throw py::error_already_set();
    // A key the caller already has keeps its value and place, even when the value is None:
    // {"epochs": 50} stays first with 50, and lookBack follows.
    for (auto item : defaults) {
        if (PyDict_SetDefault(merged.ptr(), item.first.ptr(), item.second.ptr()) == nullptr)
            throw py::error_already_set();
    }
    return merged;
}

}  // namespace moravex::pipeline

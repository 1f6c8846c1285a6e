// The learning rate of torch's StepLR, epoch after epoch, for the engine.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

class StepSchedule {
public:
    // `scheduler` is the StepLR of the call or None (a constant rate).
    StepSchedule(const py::object& scheduler, double lr);

    double lr() const { return lr_; }

    // lr * gamma at every multiple of step_size (the host's modulo, so a bad
    // step size raises as it would there).
    void step();

private:
    bool active_ = false;
    double lr_;
    py::object step_size_;
    double gamma_ = 1.0;
    long long last_epoch_ = 0;
};

}  // namespace moravex::pipeline

/*
 * Tracks the learning rate by counting epochs itself, with no call back into the scheduler after
 * construction.
 */
#include "training/step_schedule.hpp"

#include "binding/host_values.hpp"

namespace moravex::pipeline {

StepSchedule::StepSchedule(const py::object& scheduler, double lr) : lr_(lr) {
    if (scheduler.is_none()) return;
    active_ = true;
    step_size_ = scheduler.attr("step_size");
    gamma_ = scheduler.attr("gamma").cast<double>();
}

void StepSchedule::step() {
    if (!active_) return;
    // Counts before testing, so with a step size of 3 the third call is the first to multiply the
    // rate.
    ++last_epoch_;
    PyObject* remainder = PyNumber_Remainder(py::int_(last_epoch_).ptr(), step_size_.ptr());
    if (remainder == nullptr) throw py::error_already_set();
    const bool drop = !binding::truth(remainder);
    Py_DECREF(remainder);
    if (drop) lr_ *= gamma_;
}

}  // namespace moravex::pipeline

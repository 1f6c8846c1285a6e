// The steps of the multi-step pipeline that are its own: the baseline
// settings and residual targets, the split at the cut-off, and the result
// record. Each lives in a file of its own; pipeline.cpp names them in its plan.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/system_function.hpp"
#include "call/forecaster_plan.hpp"
#include "network/engine_choice.hpp"

namespace moravex::multi_step {

namespace py = pybind11;

// baseline.cpp -------------------------------------------------------------

struct Baseline {
    long long season_period;
    py::str mode;            // "seasonal" or "last"
    long long position;      // index of the baseline value in a window; -1 is the newest
    py::object column;       // the index (:, position) of the baseline column of the windows
};

// The baseline settings from the options. A None season becomes the window
// length in the merged options, so the record shows the season actually used.
Baseline resolve_baseline(py::dict& options, long long look_back);

// all_y - all_x[:, position]: each window's next value over its baseline.
py::object residual_targets(const py::object& all_x, const py::object& all_y, const Baseline& baseline);

// cutoff_split.cpp ---------------------------------------------------------

// The series cut once: the history before cutoff_raw trains and validates
// (windows whose target lies there), the rest is the test part.
struct CutoffSplit {
    long long cutoff_raw;          // 0-based position of the first test point
    long long n_train, n_val, n_test;
    long long train_window_total;  // windows whose target lies in the history
    py::object train_idx, val_idx;                                  // window positions
    py::object train_target_idx, val_target_idx, test_target_idx;  // 0-based series positions
};

CutoffSplit split_at_cutoff(long long n_points, long long look_back, double r_train, double validation_ratio);

// What only the multi-step call keeps.
struct MultiStepValues {
    Baseline baseline;
    CutoffSplit split;
    double residual_scale = 0;  // the strength chosen after training
};

// residual_scale.cpp -------------------------------------------------------

// m._resolve_residual_scale(*args), the six arguments in order; the module's
// own function (not a replacement) runs with the call's engine choice.
py::object resolve_residual_scale_in_call(const py::module_& m, const pipeline::EngineChoice& choice,
                                          binding::Args args);

// record.cpp ---------------------------------------------------------------

// The result record, its 29 keys in their order.
py::dict build_record(const pipeline::CallValues& call, const MultiStepValues& own,
                      const pipeline::TrainedNetwork& trained, const pipeline::ScoredParts& scored);

}  // namespace moravex::multi_step

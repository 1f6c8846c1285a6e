// What sets one forecaster's call apart from the other's: a plan of named
// fields that the one call sequence (forecasting_call.hpp) follows. Each
// forecaster's folder fills in its plan; everything not named here is the
// same for both.
#pragma once

#include <pybind11/pybind11.h>

#include "inference/to_series_units.hpp"
#include "report/scores.hpp"
#include "training/training_setup.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

// The working values of one call that both forecasters have, in the order
// the call fills them in.
struct CallValues {
    py::module_ module;  // the forecaster's module as found at call time: patched names are the ones called
    py::dict options;    // the caller's options completed with the defaults; a copy
    py::object x;        // the series, float64, flattened
    py::object seed;     // int(options["seed"])
    py::object look_back;  // int(options["lookBack"])
    long long window_length = 0;  // look_back as a C++ integer
    double r_train = 0, validation_ratio = 0;
    bool shuffle = false;
    py::object device;

    // From the forecaster's split.
    py::object train_idx, val_idx;  // window positions of the training and validation parts
    PartValues part_sizes;          // the header's three counts
    PartValues target_positions;    // 0-based series positions of each part's targets: the real values
    PartValues time_axes;           // 1-based positions, the time axes of the figures
    py::object norm_points;         // the leading points the normalisation is fitted on

    bool mapflag = false;
    py::object x_norm, norm_info;
    py::object all_x, all_y;  // windows of x_norm and their next values
    py::object targets;       // what the network learns, one per window
    py::object x_train, y_train, x_val, y_val;
    py::object test_idx;      // window positions of the test part, for a test forecast on windows
};

// When the header prints: a failing training set-up (an option that only the
// schedule reads, say) then leaves the header printed or not.
enum class HeaderTiming { before_training_setup, after_training_setup };

// Where the shuffling order of the training batches comes from.
enum class LoaderShuffling {
    own_generator,             // a generator of the loader's own, seeded with the seed (not 0)
    global_generator_reseeded  // torch's global one; the host, NumPy and torch generators seeded again
                               // (seed not 0) right before the network is built
};

// Where the training windows live while the loader draws them.
enum class TrainingData {
    on_device,              // moved to the device once
    host_batches_to_device  // in host memory, each batch moved when drawn
};

// How the test part is forecast.
enum class TestForecast {
    test_windows,           // the network over the test part's windows, with the other parts
    recursive_from_history  // by the plan's forecasts step, each forecast fed back as the newest input
};

template <typename Own>
struct ForecasterPlan {
    const char* title;             // the header's first line
    py::dict (*defaults)();        // the option table, built anew at each call
    const char* validation;        // the module's check of the series and the options, by name

    // The parts: fills train_idx, val_idx, part_sizes, target_positions,
    // time_axes, norm_points (and test_idx for test windows).
    void (*split)(CallValues&, Own&);
    // What the network learns for each window of all_x.
    py::object (*targets)(const CallValues&, const Own&);

    HeaderTiming header;
    void (*settings_line)(const Own&);  // the forecaster's own header line, between device and flags; or nullptr

    LoaderShuffling loader;
    TrainingData training_data;
    TestForecast test_forecast;

    // The trained network's outputs (training, validation[, test windows]) to
    // normalised forecasts of the three parts.
    PartValues (*forecasts)(const CallValues&, Own&, const TrainedNetwork&);
    // A series that never goes below zero gets no negative forecast.
    bool floor_at_zero_for_nonnegative_series;

    // The fourth figure, of the test part.
    void (*test_figure)(const CallValues&, const Own&, const ScoredParts&);
    // The result record, its keys in their order.
    py::dict (*record)(const CallValues&, const Own&, const TrainedNetwork&, const ScoredParts&);
};

}  // namespace moravex::pipeline

/*
 * Cuts a series once by position into a history, whose later windows validate, and a test tail,
 * returning the sizes and index arrays of each part.
 */
#include "own_steps.hpp"

#include <algorithm>

#include "binding/host_values.hpp"

namespace moravex::multi_step {

CutoffSplit split_at_cutoff(long long n_points, long long look_back, double r_train, double validation_ratio) {
    CutoffSplit split;
    split.cutoff_raw = pipeline::floor_to_int(static_cast<double>(n_points) * r_train);
    // At least 6 windows with their target in the history, at least 6 test points.
    if (split.cutoff_raw <= look_back + 5 || split.cutoff_raw >= n_points - 5)
        throw py::value_error("rTrain 切分后训练段或测试段过短");
    split.train_window_total = split.cutoff_raw - look_back;
    // At least one window validates, however small the ratio. With 100 points, look_back 10,
    // r_train 0.75 and ratio 0.25: cut-off 75, 65 windows, 16 validating, 49 training.
    split.n_val = std::max(1LL, pipeline::floor_to_int(static_cast<double>(split.train_window_total) * validation_ratio));
    split.n_train = split.train_window_total - split.n_val;
    split.n_test = n_points - split.cutoff_raw;
    py::object arange = binding::numpy().attr("arange");
    split.train_idx = arange(0, split.n_train);
    split.val_idx = arange(split.n_train, split.train_window_total);
    // Window i has its target at look_back + i, hence the shift from window to series positions.
    split.train_target_idx = arange(look_back, look_back + split.n_train);
    split.val_target_idx = arange(look_back + split.n_train, split.cutoff_raw);
    split.test_target_idx = arange(split.cutoff_raw, n_points);
    return split;
}

}  // namespace moravex::multi_step

/*
 * Carries one forecasting call from raw arguments to training inputs, each step reading and
 * filling a shared CallValues. The order is fixed by what each step reads: the options come first,
 * the plan's split supplies norm_points before normalisation, and the plan's targets must be in
 * place before the parts are selected. Module functions such as _fit_norm are looked up by name
 * when called, so a patched one takes effect. After training, the last helpers work on the
 * untouched series in its own units.
 */
#include "call/forecasting_call.hpp"

#include "options/defaults.hpp"
#include "options/validation.hpp"
#include "report/header.hpp"
#include "rng/host_generators.hpp"

namespace moravex::pipeline {

CallValues open_call(const py::module_& m, const py::dict& defaults, const char* validation, py::handle data,
                     py::handle caller_options) {
    CallValues call;
    call.module = m;
    call.options = merge_options(caller_options, defaults);
    py::module_ np = binding::numpy();
    // asarray and reshape copy only when they must, so call.x may share the caller's memory and
    // must not be written into. A 3 x 1 column becomes three values.
    call.x = np.attr("asarray")(data, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    // Runs before the finite check, so the module's check can still meet NaN or infinity in the
    // series.
    m.attr(validation)(call.x, call.options);
    require_finite(call.x);
    return call;
}

void seed_and_read_options(CallValues& call) {
    const py::module_& m = call.module;
    call.seed = binding::to_int_object(call.options["seed"]);
    m.attr("_set_seed")(call.seed);
    call.look_back = binding::to_int_object(call.options["lookBack"]);
    call.window_length = binding::saturated(call.look_back);
    call.r_train = binding::to_float(call.options["rTrain"]);
    call.validation_ratio = binding::to_float(call.options["validationRatio"]);
    call.shuffle = binding::truth(call.options["shuffle"]);
    call.device = m.attr("_resolve_device")(call.options["deviceSel"]);
}

void normalise_and_window(CallValues& call) {
    const py::module_& m = call.module;
    call.mapflag = binding::truth(call.options["mapflag"]);
    // The whole series is normalised, but norm_points limits what the fit is based on. norm_info
    // is kept because to_series_units needs it to bring the forecasts back.
    py::tuple normalised = m.attr("_fit_norm")(call.x, call.norm_points, py::bool_(call.mapflag));
    call.x_norm = normalised[0];
    call.norm_info = normalised[1];
    py::tuple windows = m.attr("_build_windows")(call.x_norm, call.look_back);
    call.all_x = windows[0];
    call.all_y = windows[1];
}

void select_parts(CallValues& call) {
    // Windows and targets are taken with the same index, which keeps each window paired with its
    // own target.
    call.x_train = call.all_x[call.train_idx];
    call.y_train = call.targets[call.train_idx];
    call.x_val = call.all_x[call.val_idx];
    call.y_val = call.targets[call.val_idx];
}

namespace {

// The loader over (windows, targets), shuffled as the plan says.
py::object training_loader(const CallValues& call, LoaderShuffling loader, const py::object& windows,
                           const py::object& targets) {
    const py::module_& m = call.module;
    py::object dataset = m.attr("TensorDataset")(windows, targets);
    py::object batch_size = binding::to_int_object(call.options["batchSize"]);
    // Seed 0 means unseeded: neither branch below then seeds a generator.
    const bool seeded = !call.seed.equal(py::int_(0));
    if (loader == LoaderShuffling::own_generator) {
        py::object generator = binding::torch().attr("Generator")();
        if (seeded) generator.attr("manual_seed")(call.seed);
        return m.attr("DataLoader")(dataset, py::arg("batch_size") = batch_size, py::arg("shuffle") = call.shuffle,
                                    py::arg("generator") = call.shuffle ? generator : py::none());
    }
    py::object train_loader =
        m.attr("DataLoader")(dataset, py::arg("batch_size") = batch_size, py::arg("shuffle") = call.shuffle);
    // Seeded again right before the network is built: the initial weights,
    // the dropout masks and the shuffling follow from the seed alone.
    if (seeded) seed_host_generators(call.seed);
    return train_loader;
}

}  // namespace

TrainingInputs set_up_training(const CallValues& call, LoaderShuffling loader, TrainingData training_data,
                               TestForecast test_forecast) {
    const py::object& device = call.device;
    const bool on_device = training_data == TrainingData::on_device;
    // The training windows go to the device in both modes, because the trained network also
    // predicts over them. With host batches the loader gets separate host tensors, and y_train_t
    // stays a null object that must not be used.
    py::object x_train_t = float32_tensor(call.x_train, device);
    py::object y_train_t = on_device ? float32_tensor(call.y_train, device).attr("view")(-1, 1) : py::object();
    py::object x_val_t = float32_tensor(call.x_val, device);
    py::object y_val_t = float32_tensor(call.y_val, device).attr("view")(-1, 1);
    TrainingInputs inputs;
    inputs.prediction_parts = {x_train_t, x_val_t};
    // The test windows come third, after training and validation; the plan's forecasts step relies
    // on that order. test_idx is only filled for plans that forecast on windows.
    if (test_forecast == TestForecast::test_windows)
        inputs.prediction_parts.push_back(float32_tensor(call.all_x[call.test_idx], device));

    py::object train_loader = on_device ? training_loader(call, loader, x_train_t, y_train_t)
                                        : training_loader(call, loader, float32_tensor(call.x_train),
                                                          float32_tensor(call.y_train).attr("view")(-1, 1));
    // Must follow training_loader, which may seed the global generators again: the initial weights
    // are drawn from that fresh state, and a draw in between would change them.
    inputs.setup = prepare_training(call.module, call.options, device);
    inputs.setup.train_loader = train_loader;
    inputs.setup.x_val = x_val_t;
    inputs.setup.y_val = y_val_t;
    inputs.setup.batches_to_device = !on_device;
    return inputs;
}

void print_call_header(const CallValues& call, const char* title, const std::function<void()>& settings_line) {
    print_header(call.options,
                 {title, call.look_back, {call.part_sizes[0], call.part_sizes[1], call.part_sizes[2]}, call.device,
                  py::bool_(call.mapflag), call.shuffle},
                 settings_line);
}

void floor_at_zero_if_nonnegative(const CallValues& call, PartValues& forecast) {
    // Judged on the original series, not on x_norm, whose sign says nothing about the series. A
    // forecast of -0.3 becomes 0.0, while NaN stays NaN; maximum builds new arrays, so the parts
    // are replaced.
    if (!never_negative(call.x)) return;
    py::object maximum = binding::numpy().attr("maximum");
    for (py::object& part : forecast) part = maximum(part, 0.0);
}

PartValues real_values(const CallValues& call) {
    // Training, validation, test: the order the forecasts have too, so the two can be scored index
    // by index.
    return {call.x[call.target_positions[0]], call.x[call.target_positions[1]], call.x[call.target_positions[2]]};
}

}  // namespace moravex::pipeline

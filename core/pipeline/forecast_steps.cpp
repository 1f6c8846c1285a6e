/*
 * Holds the steps of a forecasting call around the training itself: building the network, giving
 * it a loss, optimizer and scheduler, then scoring and recording the results. build_network has to
 * come before add_optimisation, which hands the model's parameters to the optimizer. Scoring fills
 * a ScoredParts whose arrays are indexed 0 for training, 1 for validation and 2 for test, and
 * record_scores relies on that order.
 */
#include "forecast_steps.hpp"

#include <cmath>

#include "binding/console.hpp"
#include "host.hpp"

namespace cnnrnn::pipeline {

py::object build_network(const py::module_& m, const py::dict& options, const py::object& device) {
    // Each option read in argument order: C++ leaves the order of a call's
    // argument expressions open, and the first bad value must be the one raised.
    py::object conv_channels = to_int_object(options["convChannels"]);
    py::object kernel_size = to_int_object(options["kernelSize"]);
    py::object pool_size = to_int_object(options["poolSize"]);
    py::object rnn_hidden = to_int_object(options["rnnHidden"]);
    py::str network_type(options["networkType"]);
    py::float_ dropout_prob(to_float(options["dropoutProb"]));
    py::object model = m.attr("_CNNRNNForecast")(
        py::arg("conv_channels") = conv_channels, py::arg("kernel_size") = kernel_size,
        py::arg("pool_size") = pool_size, py::arg("rnn_hidden") = rnn_hidden, py::arg("network_type") = network_type,
        py::arg("dropout_prob") = dropout_prob);
    // For a module, torch's to() moves the parameters in place and returns the same module.
    return model.attr("to")(device);
}

// setup.model must already be set and on its device, since Adam keeps references to the parameters
// it is given here.
void add_optimisation(TrainingSetup& setup) {
    const py::dict& options = setup.options;
    py::module_ optim = py::module_::import("torch.optim");
    setup.criterion = py::module_::import("torch.nn").attr("MSELoss")();
    py::object parameters = setup.model.attr("parameters")();
    py::float_ lr(to_float(options["lr"]));
    py::float_ weight_decay(to_float(options["weightDecay"]));
    setup.optimizer = optim.attr("Adam")(parameters, py::arg("lr") = lr, py::arg("weight_decay") = weight_decay);
    // None stays in place for any schedule other than "piecewise", so code that steps the
    // scheduler has to test for it.
    setup.scheduler = py::none();
    if (equals(lower_text(options["learnRateSchedule"]), "piecewise")) {
        // The period before the factor, as the arguments stand.
        py::object step_size = to_int_object(options["learnRateDropPeriod"]);
        py::float_ gamma(to_float(options["learnRateDropFactor"]));
        // StepLR multiplies the rate by gamma after every step_size scheduler steps: 0.005 with
        // period 50 and factor 0.5 becomes 0.0025 after 50 steps and 0.00125 after 100.
        setup.scheduler = optim.attr("lr_scheduler")
                              .attr("StepLR")(setup.optimizer, py::arg("step_size") = step_size, py::arg("gamma") = gamma);
    }
}

namespace {

void print_report(const char* label, const py::object& ind) {
    using binding::Spec;
    binding::print_pieces("=== ", label, "结果 ===");
    // Metrics are picked by position, so the labels below are right only while they follow the
    // order of the names list in score_and_report.
    auto v = [&](int i) { return Spec{ind[py::int_(i)], ".4f"}; };
    binding::print_pieces("MAE: ", v(0), "  MSE: ", v(1), "  RMSE: ", v(2), "  MAPE: ", v(3), "%  R2: ", v(4),
                          "  R: ", v(5));
}

}  // namespace

// All three parts are scored before anything is printed, so an exception in the scoring leaves no
// partial report.
ScoredParts score_and_report(const py::module_& m, const py::object (&real)[3], const py::object (&forecast)[3]) {
    ScoredParts parts;
    for (const char* name : {"MAE", "MSE", "RMSE", "MAPE", "R2", "R"}) parts.names.append(name);
    py::object tallimet = m.attr("Tallimet");
    for (int i = 0; i < 3; ++i) {
        parts.real[i] = real[i];
        parts.forecast[i] = forecast[i];
        parts.metrics[i] = tallimet(real[i], forecast[i], parts.names);
    }
    const char* labels[] = {"训练集", "验证集", "测试集"};
    for (int i = 0; i < 3; ++i) print_report(labels[i], parts.metrics[i]);
    return parts;
}

// The dict receives references, not copies: the arrays and loss lists are the same objects that
// parts and history hold.
void record_scores(py::dict& info, const ScoredParts& parts, const TrainingHistory& history) {
    info["YTrain"] = parts.real[0];
    info["YVal"] = parts.real[1];
    info["YTest"] = parts.real[2];
    info["foreDataTrain"] = parts.forecast[0];
    info["foreDataVal"] = parts.forecast[1];
    info["foreData"] = parts.forecast[2];
    info["indNames"] = parts.names;
    info["indTrain"] = parts.metrics[0];
    info["indVal"] = parts.metrics[1];
    info["indTest"] = parts.metrics[2];
    info["train_losses"] = history.train_losses;
    info["val_losses"] = history.val_losses;
    // The count comes from the recorded losses, not from the epochs option.
    info["epochsRun"] = py::int_(py::len(history.train_losses));
}

// Validation losses carry their own iteration list, so the two curves need not have the same
// number of points.
py::dict loss_figure_info(const TrainingHistory& history) {
    py::dict train_info;
    train_info["iters"] = history.iters;
    train_info["train_loss"] = history.train_losses;
    train_info["val_iters"] = history.val_iters;
    train_info["val_loss"] = history.val_losses;
    return train_info;
}

// Going through a Python int makes bad input raise: PyLong_FromDouble refuses NaN and the
// infinities, and the cast refuses values beyond long long, where a plain C++ conversion would be
// undefined. Rounding is downwards, so 7.9 gives 7 and -1.5 gives -2.
long long floor_to_int(double value) {
    PyObject* result = PyLong_FromDouble(std::floor(value));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result).cast<long long>();
}

}  // namespace cnnrnn::pipeline

/*
 * Builds the objects a training run needs from the options, then runs it. prepare_training chooses
 * the engine, creates the network on its device and attaches loss, optimiser and schedule;
 * train_and_predict takes the completed setup, trains the model in place and forecasts each part
 * with the resulting weights. The setup carries the shared model and engine choice from one step
 * to the next.
 */
#include "training/training_setup.hpp"

#include "binding/host_values.hpp"
#include "inference/inference.hpp"

namespace moravex::pipeline {

py::object float32_tensor(const py::object& values, const py::object& device) {
    py::module_ torch = binding::torch();
    if (device.is_none()) return torch.attr("tensor")(values, py::arg("dtype") = torch.attr("float32"));
    return torch.attr("tensor")(values, py::arg("dtype") = torch.attr("float32"), py::arg("device") = device);
}

py::object build_network(const py::module_& m, const py::dict& options, const py::object& device) {
    // Each option read in argument order: C++ leaves the order of a call's
    // argument expressions open, and the first bad value must be the one raised.
    py::object conv_channels = binding::to_int_object(options["convChannels"]);
    py::object kernel_size = binding::to_int_object(options["kernelSize"]);
    py::object pool_size = binding::to_int_object(options["poolSize"]);
    py::object rnn_hidden = binding::to_int_object(options["rnnHidden"]);
    py::str network_type(options["networkType"]);
    py::float_ dropout_prob(binding::to_float(options["dropoutProb"]));
    py::object model = m.attr("_CNNRNNForecast")(
        py::arg("conv_channels") = conv_channels, py::arg("kernel_size") = kernel_size,
        py::arg("pool_size") = pool_size, py::arg("rnn_hidden") = rnn_hidden, py::arg("network_type") = network_type,
        py::arg("dropout_prob") = dropout_prob);
    return model.attr("to")(device);
}

void add_optimisation(TrainingSetup& setup) {
    const py::dict& options = setup.options;
    py::module_ optim = py::module_::import("torch.optim");
    setup.criterion = py::module_::import("torch.nn").attr("MSELoss")();
    // Adam keeps references to these parameters, so the model must already be on its device and
    // must not be replaced afterwards.
    py::object parameters = setup.model.attr("parameters")();
    py::float_ lr(binding::to_float(options["lr"]));
    py::float_ weight_decay(binding::to_float(options["weightDecay"]));
    setup.optimizer = optim.attr("Adam")(parameters, py::arg("lr") = lr, py::arg("weight_decay") = weight_decay);
    // None stands for a constant rate; only the text "piecewise", compared in lower case, replaces
    // it.
    setup.scheduler = py::none();
    if (binding::equals(binding::lower_text(options["learnRateSchedule"]), "piecewise")) {
        // The period before the factor, as the arguments stand.
        py::object step_size = binding::to_int_object(options["learnRateDropPeriod"]);
        // With lr 0.01, a period of 50 and a factor of 0.1, epochs 1 to 50 train at 0.01 and 51 to
        // 100 at 0.001.
        py::float_ gamma(binding::to_float(options["learnRateDropFactor"]));
        setup.scheduler = optim.attr("lr_scheduler")
                              .attr("StepLR")(setup.optimizer, py::arg("step_size") = step_size, py::arg("gamma") = gamma);
    }
}

TrainingSetup prepare_training(const py::module_& m, const py::dict& options, const py::object& device) {
    TrainingSetup setup;
    setup.options = options;
    setup.engine = engine_choice(options);
    setup.device = device;
    setup.model = build_network(m, options, device);
    // Needs setup.options and setup.model filled in, since it reads the rates from one and the
    // parameters from the other.
    add_optimisation(setup);
    return setup;
}

TrainedNetwork train_and_predict(const TrainingSetup& setup, const std::vector<py::object>& parts) {
    TrainedNetwork trained;
    // Training comes first because it leaves the best weights in setup.model; trained.model is
    // then another reference to that same module, not a copy.
    trained.history = train_network(setup);
    trained.model = setup.model;
    trained.engine = setup.engine;
    trained.outputs = predict_parts(trained.model, parts, setup.engine);
    return trained;
}

}  // namespace moravex::pipeline

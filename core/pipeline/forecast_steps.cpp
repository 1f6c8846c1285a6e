#include "forecast_steps.hpp"

#include <cmath>

#include "binding/console.hpp"
#include "host.hpp"

namespace cnnrnn::pipeline {

py::object build_network(const py::module_& m, const py::dict& options, const py::object& device) {
    py::object model = m.attr("_CNNRNNForecast")(
        py::arg("conv_channels") = to_int_object(options["convChannels"]),
        py::arg("kernel_size") = to_int_object(options["kernelSize"]),
        py::arg("pool_size") = to_int_object(options["poolSize"]),
        py::arg("rnn_hidden") = to_int_object(options["rnnHidden"]),
        py::arg("network_type") = py::str(options["networkType"]),
        py::arg("dropout_prob") = to_float(options["dropoutProb"]));
    return model.attr("to")(device);
}

void add_optimisation(TrainingSetup& setup) {
    const py::dict& options = setup.options;
    py::module_ optim = py::module_::import("torch.optim");
    setup.criterion = py::module_::import("torch.nn").attr("MSELoss")();
    setup.optimizer = optim.attr("Adam")(setup.model.attr("parameters")(), py::arg("lr") = to_float(options["lr"]),
                                         py::arg("weight_decay") = to_float(options["weightDecay"]));
    setup.scheduler = py::none();
    if (equals(lower_text(options["learnRateSchedule"]), "piecewise")) {
        setup.scheduler = optim.attr("lr_scheduler")
                              .attr("StepLR")(setup.optimizer,
                                              py::arg("step_size") = to_int_object(options["learnRateDropPeriod"]),
                                              py::arg("gamma") = to_float(options["learnRateDropFactor"]));
    }
}

py::list metric_names() {
    py::list names;
    for (const char* name : {"MAE", "MSE", "RMSE", "MAPE", "R2", "R"}) names.append(name);
    return names;
}

void print_report(const char* label, const py::object& ind) {
    using binding::Spec;
    binding::print_pieces("=== ", label, "结果 ===");
    auto v = [&](int i) { return Spec{ind[py::int_(i)], ".4f"}; };
    binding::print_pieces("MAE: ", v(0), "  MSE: ", v(1), "  RMSE: ", v(2), "  MAPE: ", v(3), "%  R2: ", v(4),
                          "  R: ", v(5));
}

py::dict loss_figure_info(const TrainingHistory& history) {
    py::dict train_info;
    train_info["iters"] = history.iters;
    train_info["train_loss"] = history.train_losses;
    train_info["val_iters"] = history.val_iters;
    train_info["val_loss"] = history.val_losses;
    return train_info;
}

long long floor_to_int(double value) {
    PyObject* result = PyLong_FromDouble(std::floor(value));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result).cast<long long>();
}

}  // namespace cnnrnn::pipeline

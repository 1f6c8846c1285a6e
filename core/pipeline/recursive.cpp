#include "recursive.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

#include "engine_bridge.hpp"
#include "host.hpp"
#include "inference.hpp"

namespace cnnrnn::pipeline {

namespace {

// window[baseline_pos] with the host's negative indexing and IndexError.
std::size_t baseline_index(long long baseline_pos, std::size_t length) {
    const long long size = static_cast<long long>(length);
    const long long index = baseline_pos < 0 ? baseline_pos + size : baseline_pos;
    if (index < 0 || index >= size) {
        throw py::index_error("index " + std::to_string(baseline_pos) + " is out of bounds for axis 0 with size " +
                              std::to_string(size));
    }
    return static_cast<std::size_t>(index);
}

// One network call on the window through torch, as a batch of one.
class TorchStep {
public:
    TorchStep(const py::object& model, const py::object& device)
        : model_(model), device_(device), torch_(pipeline::torch()), np_(pipeline::numpy()) {}

    float operator()(const std::vector<double>& window) {
        py::array_t<double> row({py::ssize_t{1}, static_cast<py::ssize_t>(window.size())});
        std::copy(window.begin(), window.end(), row.mutable_data());
        py::object inp = torch_.attr("tensor")(row, py::arg("dtype") = torch_.attr("float32"), py::arg("device") = device_);
        py::object out = model_(inp).attr("cpu")().attr("numpy")().attr("reshape")(-1)[py::int_(0)];
        return out.cast<float>();
    }

private:
    py::object model_;
    py::object device_;
    py::module_ torch_;
    py::module_ np_;
};

template <typename Step>
std::vector<double> run(Step& step, std::vector<double> window, std::size_t base, double scale, std::size_t steps) {
    std::vector<double> forecasts(steps, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
        const float residual = step(window);
        const double forecast = window[base] + scale * static_cast<double>(residual);
        forecasts[i] = forecast;
        std::rotate(window.begin(), window.begin() + 1, window.end());
        window.back() = forecast;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return forecasts;
}

}  // namespace

std::vector<double> as_doubles(const py::handle& values) {
    py::module_ np = numpy();
    py::object flat = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(flat);
    if (!array) throw py::error_already_set();
    return std::vector<double>(array.data(), array.data() + array.size());
}

std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device) {
    if (steps == 0) return {};
    const std::size_t base = baseline_index(baseline_pos, start_window.size());
    NoGrad no_grad;
    const bool on_cpu = device.attr("type").cast<std::string>() == "cpu";
    if (!torch_path_forced() && on_cpu && !truth(model.attr("training"))) {
        auto engine = EngineModel::attach(model, static_cast<long long>(start_window.size()));
        if (engine) {
            std::vector<float> input(start_window.size());
            auto step = [&](const std::vector<double>& window) {
                std::transform(window.begin(), window.end(), input.begin(),
                               [](double v) { return static_cast<float>(v); });
                return engine->network().predict_one(input.data());
            };
            return run(step, start_window, base, scale, steps);
        }
    }
    TorchStep step(model, device);
    return run(step, start_window, base, scale, steps);
}

}  // namespace cnnrnn::pipeline

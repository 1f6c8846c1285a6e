/*
 * Forecasts a batch of windows through the fused engine when the options, the module's mode and
 * the tensor's layout permit it and the attachment succeeds, else by calling the module inside a
 * NoGrad scope. Either way the caller gets a flat NumPy array.
 */
#include "inference.hpp"

#include <pybind11/numpy.h>

#include "engine_bridge.hpp"
#include "host.hpp"

namespace cnnrnn::pipeline {

NoGrad::NoGrad() : context_(torch().attr("no_grad")()) { context_.attr("__enter__")(); }

NoGrad::~NoGrad() {
    // Leaving the context must not throw while an exception unwinds.
    try {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("leaving torch.no_grad");
    }
}

py::object predict_windows(const py::object& model, const py::object& x, const py::dict& options) {
    const bool engine_fits = !torch_path_forced(options) && !truth(model.attr("training")) &&
                             is_plain_cpu_float(x) && x.attr("dim")().cast<int>() == 2;
    if (engine_fits) {
        const long long windows = x.attr("size")(0).cast<long long>();
        auto engine = EngineModel::attach(model, x.attr("size")(1).cast<long long>());
        if (engine) {
            // An empty batch skips the network and returns this array with length 0.
            py::array_t<float> out(static_cast<py::ssize_t>(windows));
            const float* input = tensor_data<float>(x);
            float* output = out.mutable_data();
            if (windows > 0) {
                // Both data pointers are fetched before the release, since reaching into Python
                // objects needs the GIL.
                py::gil_scoped_release release;
                engine->network().predict(input, static_cast<int>(windows), output);
            }
            return std::move(out);
        }
    }
    NoGrad no_grad;
    return model(x).attr("cpu")().attr("numpy")().attr("reshape")(-1);
}

}  // namespace cnnrnn::pipeline

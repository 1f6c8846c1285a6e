/*
 * Runs a model over whole parts of windows, choosing for each part between the attached engine and
 * a call of the torch module. Both paths append one flat array per part, so the results keep the
 * order of the parts.
 */
#include "inference/inference.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>

#include "binding/host_values.hpp"
#include "network/attached_engine.hpp"

namespace moravex::pipeline {

// If __enter__ throws, the object was never constructed and the destructor does not call __exit__.
NoGrad::NoGrad() : context_(binding::torch().attr("no_grad")()) { context_.attr("__enter__")(); }

NoGrad::~NoGrad() {
    // Leaving the context must not throw while an exception unwinds.
    try {
        context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("leaving torch.no_grad");
    }
}

// The last chunk takes what is left: 150 windows run as 64, 64 and 22. Zero windows never reach
// the network.
void predict_in_chunks(engine::Network& net, const float* x, long long windows, float* out) {
    constexpr long long kChunk = 64;
    const long long look_back = net.shape().look_back;
    for (long long first = 0; first < windows; first += kChunk) {
        const long long count = std::min(kChunk, windows - first);
        net.predict(x + first * look_back, static_cast<int>(count), out + first);
    }
}

std::vector<py::object> predict_parts(const py::object& model, const std::vector<py::object>& parts,
                                      const EngineChoice& choice) {
    std::vector<py::object> forecasts;
    std::unique_ptr<AttachedEngine> engine;  // one for all parts: one read of the weights, one workspace
    for (const py::object& x : parts) {
        // The order matters: dim() is asked only of an x that passed the tensor check.
        const bool engine_fits = !choice.torch_only && !binding::truth(model.attr("training")) &&
                                 is_plain_cpu_float(x) && x.attr("dim")().cast<int>() == 2;
        if (engine_fits) {
            const long long look_back = x.attr("size")(1).cast<long long>();
            // A part with another window length replaces the engine. After an attach that gave
            // none, the next fitting part tries again.
            if (!engine || engine->network().shape().look_back != look_back) engine = AttachedEngine::attach(model, look_back, choice);
        }
        if (engine_fits && engine) {
            const long long windows = x.attr("size")(0).cast<long long>();
            py::array_t<float> out(static_cast<py::ssize_t>(windows));
            // Both pointers are taken while the GIL is held, since the released block must not
            // touch Python objects.
            const float* input = tensor_data<float>(x);
            float* output = out.mutable_data();
            if (windows > 0) {
                py::gil_scoped_release release;
                predict_in_chunks(engine->network(), input, windows, output);
            }
            forecasts.push_back(std::move(out));
            continue;
        }
        NoGrad no_grad;
        forecasts.push_back(model(x).attr("cpu")().attr("numpy")().attr("reshape")(-1));
    }
    return forecasts;
}

}  // namespace moravex::pipeline

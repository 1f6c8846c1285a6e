/*
 * Links a torch module's tensors to the fused engine. The attach step inspects the module and
 * gives up with nullptr at the first property the engine does not compute; otherwise it builds an
 * engine that keeps references to the module's tensors and loads it once. From then on the weights
 * exist twice, and load_from_module and store_to_module copy them across by the slots' offsets.
 * Neither side sees the other's changes until one of these runs. Both call Python methods, so the
 * GIL must be held.
 */
#include "network/attached_engine.hpp"

#include <cstring>
#include <string>

#include "binding/host_values.hpp"
#include "network/engine_network_class.hpp"

namespace moravex::pipeline {

namespace {

// A negative result means the comparison itself raised; the pending Python exception is passed on
// instead of being read as true.
bool equals(const py::handle& value, const py::object& expected) {
    const int result = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// torch keeps a layer's size as a one-element tuple or as a plain int, depending on the layer and
// how it was built; (3,) and 3 both give 3.
long long first_int(const py::handle& value) {
    if (py::isinstance<py::tuple>(value)) return value.cast<py::tuple>()[0].cast<long long>();
    return value.cast<long long>();
}

}  // namespace

// These are the conditions for a raw memcpy through data_ptr: float elements in host memory, one
// after another, with no sparse indexing.
bool is_plain_cpu_float(const py::handle& tensor) {
    py::module_ torch = binding::torch();
    return equals(tensor.attr("dtype"), torch.attr("float32")) &&
           tensor.attr("device").attr("type").cast<std::string>() == "cpu" && binding::truth(tensor.attr("is_contiguous")()) &&
           !binding::truth(tensor.attr("is_sparse"));
}

// slots_ comes from the same shape as network_, so its offsets fit the network's flat parameter
// array. The weights are not loaded here; attach does that afterwards.
AttachedEngine::AttachedEngine(engine::NetworkShape shape, const engine::kernels::KernelSet& kernels, py::list parameters,
                         py::object running_mean, py::object running_var, py::object batches_tracked)
    : network_(shape, kernels),
      slots_(engine::parameter_layout(shape)),
      parameters_(std::move(parameters)),
      running_mean_(std::move(running_mean)),
      running_var_(std::move(running_var)),
      batches_tracked_(std::move(batches_tracked)) {}

std::unique_ptr<AttachedEngine> AttachedEngine::attach(const py::object& model, long long look_back,
                                                 const EngineChoice& choice) {
    // The class test comes before the attribute reads below, which rely on that class's layers
    // being present.
    if (choice.torch_only || !is_engine_network(model) || look_back < 1) return nullptr;

    // The structure the engine computes; anything a user changed goes to torch.
    py::object conv = model.attr("conv");
    py::object bn = model.attr("bn");
    py::object rnn = model.attr("rnn");
    py::object fc = model.attr("fc");
    engine::NetworkShape shape;
    shape.look_back = static_cast<int>(look_back);
    shape.conv_channels = conv.attr("out_channels").cast<int>();
    shape.kernel_size = static_cast<int>(first_int(conv.attr("kernel_size")));
    // Padding of half an odd kernel keeps the length: kernel 5 pads 2 on each side, so L points
    // give L + 4 - 4 = L. An even kernel 4 would give L + 4 - 3 = L + 1. torch also accepts a text
    // as padding, hence the tuple test before first_int reads it.
    if (conv.attr("in_channels").cast<int>() != 1 || first_int(conv.attr("stride")) != 1 ||
        first_int(conv.attr("dilation")) != 1 || conv.attr("groups").cast<int>() != 1 ||
        conv.attr("bias").is_none() || !py::isinstance<py::tuple>(conv.attr("padding")) ||
        first_int(conv.attr("padding")) != shape.kernel_size / 2 || shape.kernel_size % 2 == 0 ||
        conv.attr("padding_mode").cast<std::string>() != "zeros")
        return nullptr;
    // Momentum may be None in torch, so it is compared as a Python object: None is simply unequal
    // to 0.1, where a cast to double would raise.
    if (!binding::truth(bn.attr("affine")) || !binding::truth(bn.attr("track_running_stats")) ||
        bn.attr("eps").cast<double>() != 1e-5 || !equals(bn.attr("momentum"), py::float_(0.1)))
        return nullptr;
    // Only windows that lie side by side are accepted, with an incomplete last one dropped: 12
    // points with size 5 give 2 outputs and leave out the last 2 points. Size 1 is refused here
    // because a pool_size of 1 stands for no pooling.
    if (binding::truth(model.attr("use_pool"))) {
        py::object pool = model.attr("pool");
        const long long size = first_int(pool.attr("kernel_size"));
        if (first_int(pool.attr("stride")) != size || first_int(pool.attr("padding")) != 0 ||
            first_int(pool.attr("dilation")) != 1 || binding::truth(pool.attr("ceil_mode")) || size < 2 || size > look_back)
            return nullptr;
        shape.pool_size = static_cast<int>(size);
    } else {
        shape.pool_size = 1;
    }
    // An RNN with the ReLU nonlinearity reports another mode and falls through to nullptr.
    const std::string mode = rnn.attr("mode").cast<std::string>();
    if (mode == "LSTM") {
        shape.cell = engine::CellType::LSTM;
    } else if (mode == "GRU") {
        shape.cell = engine::CellType::GRU;
    } else if (mode == "RNN_TANH") {
        shape.cell = engine::CellType::RNN;
    } else {
        return nullptr;
    }
    if (rnn.attr("num_layers").cast<int>() != 1 || !binding::truth(rnn.attr("batch_first")) || !binding::truth(rnn.attr("bias")) ||
        rnn.attr("proj_size").cast<int>() != 0 || rnn.attr("input_size").cast<int>() != shape.conv_channels)
        return nullptr;
    shape.rnn_hidden = rnn.attr("hidden_size").cast<int>();
    shape.bidirectional = binding::truth(rnn.attr("bidirectional"));
    if (fc.attr("in_features").cast<int>() != shape.rnn_hidden * shape.directions() ||
        fc.attr("out_features").cast<int>() != 1 || fc.attr("bias").is_none())
        return nullptr;

    // The parameters, in the engine's layout, as contiguous float32 CPU tensors.
    const std::vector<engine::TensorSlot> slots = engine::parameter_layout(shape);
    // The walk pairs the module's parameters with the slots by position, and both name and element
    // count must agree. The bound on index is tested first, so an extra parameter is refused
    // before slots is read past its end; a missing one shows up as index falling short after the
    // loop.
    py::list parameters;
    std::size_t index = 0;
    for (py::handle item : model.attr("named_parameters")()) {
        py::tuple named = item.cast<py::tuple>();
        if (index >= slots.size() || named[0].cast<std::string>() != slots[index].name) return nullptr;
        py::object tensor = named[1];
        if (!is_plain_cpu_float(tensor) || tensor.attr("numel")().cast<std::size_t>() != slots[index].count)
            return nullptr;
        parameters.append(tensor);
        ++index;
    }
    if (index != slots.size()) return nullptr;
    // The batch counter is copied through item() and fill_, not memcpy, so its device is tested
    // but not its dtype.
    py::object running_mean = bn.attr("running_mean");
    py::object running_var = bn.attr("running_var");
    py::object batches_tracked = bn.attr("num_batches_tracked");
    if (!is_plain_cpu_float(running_mean) || !is_plain_cpu_float(running_var) ||
        batches_tracked.attr("device").attr("type").cast<std::string>() != "cpu")
        return nullptr;

    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<AttachedEngine> attached(
        new AttachedEngine(shape, *choice.kernels, parameters, running_mean, running_var, batches_tracked));
    attached->load_from_module();
    return attached;
}

// Offsets and counts are in floats, hence the sizeof. Each tensor's address is asked for anew at
// every call, but the tensor objects are those found by attach: a parameter object later replaced
// in the module is not followed.
void AttachedEngine::load_from_module() {
    float* flat = network_.parameters();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::memcpy(flat + slots_[i].offset, tensor_data<float>(parameters_[i]), slots_[i].count * sizeof(float));
    }
    // Batch norm keeps one running mean and one running variance per convolution channel.
    const std::size_t channels = static_cast<std::size_t>(network_.shape().conv_channels);
    std::memcpy(network_.running_mean(), tensor_data<float>(running_mean_), channels * sizeof(float));
    std::memcpy(network_.running_var(), tensor_data<float>(running_var_), channels * sizeof(float));
    network_.batches_tracked() = batches_tracked_.attr("item")().cast<int64_t>();
}

// The mirror of load_from_module, with the same slots and the same held tensors. An optimizer
// holding these parameters sees the new values, but autograd is not told of writes to raw memory.
void AttachedEngine::store_to_module() {
    // In place, like load_state_dict's copies: the module keeps its tensors.
    const float* flat = network_.parameters();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::memcpy(tensor_data<float>(parameters_[i]), flat + slots_[i].offset, slots_[i].count * sizeof(float));
    }
    const std::size_t channels = static_cast<std::size_t>(network_.shape().conv_channels);
    std::memcpy(tensor_data<float>(running_mean_), network_.running_mean(), channels * sizeof(float));
    std::memcpy(tensor_data<float>(running_var_), network_.running_var(), channels * sizeof(float));
    batches_tracked_.attr("fill_")(network_.batches_tracked());
}

}  // namespace moravex::pipeline

// _CNNRNNForecast: the network, a torch.nn.Module subclass whose forward is
// written with torch operations (so users can call, fine-tune, move and save
// it); the pipeline trains and runs it on the CPU in the fused engine.
#include "binding/host_values.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "network/engine_network_class.hpp"

namespace moravex::single_step {

namespace {

constexpr const char* kClassName = "_CNNRNNForecast";

// Builds the layers from the Python arguments and stores them as attributes, which is how torch
// registers their parameters for training, moving and saving. The attribute names are also those
// forward reads and the keys of a saved state dict.
py::object init(Args& args) {
    py::object self = args[0];
    py::object conv_channels = args[1];
    py::object kernel_size = args[2];
    py::object pool_size = args[3];
    py::object rnn_hidden = args[4];
    py::object network_type = args[5];
    py::object dropout_prob = args[6];
    py::module_ nn = py::module_::import("torch.nn");

    // This must run before a layer is assigned, because torch refuses to register submodules on a
    // module that is not initialised.
    nn.attr("Module").attr("__init__")(self);
    // The division yields a new reference, or null with a Python error set, so it is checked here
    // and its ownership taken over below. Padding by half the kernel keeps the length for odd
    // sizes: 24 points stay 24 with kernel 3, but become 25 with kernel 4.
    PyObject* half = PyNumber_FloorDivide(kernel_size.ptr(), py::int_(2).ptr());
    if (half == nullptr) throw py::error_already_set();
    self.attr("conv") = nn.attr("Conv1d")(py::arg("in_channels") = 1, py::arg("out_channels") = conv_channels,
                                          py::arg("kernel_size") = kernel_size,
                                          py::arg("padding") = py::reinterpret_steal<py::object>(half));
    self.attr("bn") = nn.attr("BatchNorm1d")(conv_channels);
    self.attr("relu") = nn.attr("ReLU")();
    // Below 2 no pool attribute exists, so forward has to test use_pool first. With size 2, a
    // length of 24 shrinks to 12.
    const bool use_pool = pool_size >= py::int_(2);
    self.attr("use_pool") = py::bool_(use_pool);
    if (use_pool) self.attr("pool") = nn.attr("MaxPool1d")(py::arg("kernel_size") = pool_size, py::arg("stride") = pool_size);
    self.attr("drop1") = nn.attr("Dropout")(dropout_prob);

    // The two-way types share the class of their one-way form and differ only in the flag taken
    // from the "BI" prefix: "bilstm" becomes "BILSTM", giving LSTM with bidirectional set.
    py::dict rnn_cls;
    rnn_cls["RNN"] = nn.attr("RNN");
    rnn_cls["LSTM"] = nn.attr("LSTM");
    rnn_cls["GRU"] = nn.attr("GRU");
    rnn_cls["BILSTM"] = nn.attr("LSTM");
    rnn_cls["BIGRU"] = nn.attr("GRU");
    py::object upper = network_type.attr("upper")();
    const bool bidirectional = binding::truth(upper.attr("startswith")("BI"));
    py::object rnn_class = py::reinterpret_borrow<py::object>(rnn_cls)[upper];  // KeyError for an unknown type
    self.attr("rnn") = rnn_class(py::arg("input_size") = conv_channels, py::arg("hidden_size") = rnn_hidden,
                                 py::arg("num_layers") = 1, py::arg("batch_first") = true,
                                 py::arg("bidirectional") = bidirectional);
    self.attr("drop2") = nn.attr("Dropout")(dropout_prob);
    // A bidirectional layer joins the outputs of both directions, so a hidden size of 64 feeds 128
    // values into this layer.
    self.attr("fc") = nn.attr("Linear")(rnn_hidden * py::int_(bidirectional ? 2 : 1), 1);
    return py::none();
}

// Takes a batch of windows shaped (batch, length), adds the single input channel that Conv1d
// expects, and returns (batch, 1).
py::object forward(Args& args) {
    py::object self = args[0];
    py::object x = args[1].attr("unsqueeze")(1);
    x = self.attr("conv")(x);
    x = self.attr("bn")(x);
    x = self.attr("relu")(x);
    if (binding::truth(self.attr("use_pool"))) x = self.attr("pool")(x);
    x = self.attr("drop1")(x);
    // The convolution leaves channels before time, while the recurrent layer, built with
    // batch_first, reads (batch, time, channels).
    x = x.attr("transpose")(1, 2);
    // Item 0 is the output sequence for all these layer types, so the differing state in item 1
    // needs no handling; the last time step is then picked as out[:, -1, :].
    py::object out = self.attr("rnn")(x)[py::int_(0)];
    py::object everything = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    out = self.attr("drop2")(out[py::make_tuple(everything, -1, everything)]);
    return self.attr("fc")(out);
}

binding::FunctionSignature method(const char* name, const char* qualname, std::vector<Param> params,
                             const char* return_annotation, binding::Body body) {
    return FunctionSignature{name, qualname, kModuleName, "", std::move(params), return_annotation, std::move(body)};
}

}  // namespace

void define_network_class(py::module_& m) {
    py::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__qualname__"] = kClassName;
    namespace_["__doc__"] = docs::kNetwork;
    namespace_["__init__"] = binding::make_function(method(
        "__init__", "_CNNRNNForecast.__init__",
        {{"self", ""}, {"conv_channels", "int"}, {"kernel_size", "int"}, {"pool_size", "int"}, {"rnn_hidden", "int"},
         {"network_type", "str"}, {"dropout_prob", "float"}},
        "None", init));
    namespace_["forward"] = binding::make_function(
        method("forward", "_CNNRNNForecast.forward", {{"self", ""}, {"x", "torch.Tensor"}}, "torch.Tensor", forward));
    py::object module_base = py::module_::import("torch.nn").attr("Module");
    // Calling type with a name, bases and a namespace does what a Python class statement does.
    // Pickling a whole model finds the class by __module__ and __qualname__, so it must be bound
    // in the module under that same name.
    py::object cls = py::module_::import("builtins").attr("type")(kClassName, py::make_tuple(module_base), namespace_);
    m.add_object(kClassName, cls);
    pipeline::register_network_class(cls);
}

}  // namespace moravex::single_step

// _moravex_engine: thin numpy wrappers of the fused engine, and the binding
// pieces that only a test can drive into their failure paths.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding_checks.hpp"
#include "engine/kernels/gemm_pack.hpp"
#include "engine/adam.hpp"
#include "engine/clip_grad_norm.hpp"
#include "engine/network.hpp"
#include "engine/parameter_layout.hpp"
#include "engine/prepared_forward.hpp"

namespace py = pybind11;
using namespace moravex::engine;

namespace {

// Inputs are converted to C-contiguous float32; in-place arrays must already be.
using Input = py::array_t<float, py::array::c_style | py::array::forcecast>;
using InPlace = py::array_t<float, py::array::c_style>;

// Turns the Python-side cell name into the enum for the NetworkShape constructor and gate_seconds.
// The match is exact, so "lstm" is refused like an unknown name. pybind11 turns
// std::invalid_argument into a Python ValueError, which is how the shape checks below report their
// errors too.
CellType cell_from(const std::string& name) {
    if (name == "RNN") return CellType::RNN;
    if (name == "LSTM") return CellType::LSTM;
    if (name == "GRU") return CellType::GRU;
    throw std::invalid_argument("cell must be RNN, LSTM or GRU, not " + name);
}

// Inverse of cell_from, used by NetworkShape's cell property, so a shape built with "GRU" reads
// back as "GRU". A new enumerator needs a line both here and in cell_from.
const char* cell_name(CellType c) {
    switch (c) {
        case CellType::RNN: return "RNN";
        case CellType::LSTM: return "LSTM";
        case CellType::GRU: return "GRU";
    }
    // Reached only when the value is none of the three enumerators. The switch has no default,
    // which lets a compiler warn when an enumerator is added but not handled.
    return "?";
}

// Compares the rank first and then each dimension. The kernels receive bare pointers and sizes, so
// this check is what stops a mis-sized array from being read or written past its end. The
// parameter named by what is the name that appears in the error text.
void expect_shape(const py::array& a, std::initializer_list<py::ssize_t> dims, const char* what) {
    bool ok = a.ndim() == static_cast<py::ssize_t>(dims.size());
    int i = 0;
    // Once ok is false the short circuit keeps a.shape from being called, so a wrong rank never
    // leads to an index out of range. For a 1-d array of 3 checked against {3, 4}, ok starts false
    // and no dimension is read at all.
    for (py::ssize_t d : dims) ok = ok && a.shape(i++) == d;
    if (!ok) throw std::invalid_argument(std::string(what) + " has the wrong shape");
}

// A writeable numpy view of engine memory that keeps `owner` alive.
py::array_t<float> view(float* data, std::size_t count, py::handle owner) {
    // Passing owner as the base object makes NumPy wrap the memory in place and hold a reference
    // to owner. Without a base, pybind11 would copy the data, and writes from Python would no
    // longer reach the engine.
    return py::array_t<float>({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(float))}, data,
                              owner);
}

// Gives the kernel a raw pointer to a dropout mask, or null when Python passed None. The pointer
// is borrowed from keep_alive, so that array has to outlive every use of the pointer.
const float* optional_mask(const py::object& mask, std::initializer_list<py::ssize_t> dims, const char* what,
                           Input& keep_alive) {
    if (mask.is_none()) return nullptr;
    // The conversion may create a new float32 array, for instance from a float64 or boolean mask.
    // Storing it in the caller's variable keeps that temporary from being freed when this function
    // returns.
    keep_alive = Input::ensure(mask);
    // A failed ensure yields an empty handle and clears NumPy's own error, so the failure is
    // raised here with the mask's name.
    if (!keep_alive) throw std::invalid_argument(std::string(what) + " is not a float array");
    expect_shape(keep_alive, dims, what);
    return keep_alive.data();
}

// One training batch's arguments checked against the network's shape; the
// masks' arrays stay alive as long as the batch does.
struct TrainingBatch {
    int size = 0;
    // These hold the references behind drop1 and drop2. Copying or moving the struct passes on the
    // same NumPy arrays, so the pointers below stay valid in the copy.
    Input drop1_keep, drop2_keep;
    // Null when no mask was given. Otherwise it points into drop1_keep, as drop2 does into
    // drop2_keep.
    const float* drop1 = nullptr;
    const float* drop2 = nullptr;
};

// Shared gate of train_batch and time_train_step: after it returns, x, y and both masks agree on
// one batch size and on the network's dimensions. The batch size comes from x, and the other
// arrays must follow it.
TrainingBatch checked_batch(const Network& n, const Input& x, const Input& y, const py::object& drop1_mask,
                            const py::object& drop2_mask) {
    const NetworkShape& s = n.shape();
    if (x.ndim() != 2) throw std::invalid_argument("x must be (B, L)");
    const py::ssize_t B = x.shape(0);
    // B was read from x itself, so what this really tests is the window length against look_back.
    expect_shape(x, {B, s.look_back}, "x");
    // Targets must be flat: for a batch of 8, shape (8,) passes and (8, 1) is refused.
    expect_shape(y, {B}, "y");
    TrainingBatch batch;
    batch.size = static_cast<int>(B);
    // The first mask has one value per sample, channel and step.
    batch.drop1 = optional_mask(drop1_mask, {B, s.conv_channels, s.steps()}, "drop1_mask", batch.drop1_keep);
    // The second mask has one value per sample and recurrent output. Two directions of 32 hidden
    // units, for example, need shape (B, 64).
    batch.drop2 = optional_mask(drop2_mask, {B, s.directions() * s.rnn_hidden}, "drop2_mask", batch.drop2_keep);
    return batch;
}

// The named kernel set (ValueError for one this CPU lacks), or the CPU's
// best for an empty name, whatever a forecasting call in this process chose.
const kernels::KernelSet& kernels_or_best(const std::string& name) {
    // Network, the clipping functions and adam_step default to an empty name and come through
    // here. The kernel functions and their timers call kernels_named directly and take the set's
    // name as a required argument, so a test states which set it measures.
    return name.empty() ? kernels::best_kernels() : kernels::kernels_named(name);
}

}  // namespace

// Runs once, when Python first imports the module. NetworkShape, Network and AdamState are each
// registered before the bindings that take them, so that pybind11 can print their Python names in
// the generated signatures.
PYBIND11_MODULE(_moravex_engine, m) {
    m.doc() = "Check module of the fused CNN-RNN engine (tests only).";
    moravex::checks::add_binding_checks(m);

    // Python sees the fields read-only, so a shape cannot change after a Network or a parameter
    // layout has been made from it. To vary one value, build a new shape.
    py::class_<NetworkShape>(m, "NetworkShape")
        .def(py::init([](int look_back, int conv_channels, int kernel_size, int pool_size, int rnn_hidden,
                         const std::string& cell, bool bidirectional) {
                 // Of these values only the cell name is checked here; the integers are stored as
                 // given.
                 NetworkShape s;
                 s.look_back = look_back;
                 s.conv_channels = conv_channels;
                 s.kernel_size = kernel_size;
                 s.pool_size = pool_size;
                 s.rnn_hidden = rnn_hidden;
                 s.cell = cell_from(cell);
                 s.bidirectional = bidirectional;
                 return s;
             }),
             py::arg("look_back") = 12, py::arg("conv_channels") = 16, py::arg("kernel_size") = 3,
             py::arg("pool_size") = 2, py::arg("rnn_hidden") = 32, py::arg("cell") = "LSTM",
             py::arg("bidirectional") = false)
        .def_readonly("look_back", &NetworkShape::look_back)
        .def_readonly("conv_channels", &NetworkShape::conv_channels)
        .def_readonly("kernel_size", &NetworkShape::kernel_size)
        .def_readonly("pool_size", &NetworkShape::pool_size)
        .def_readonly("rnn_hidden", &NetworkShape::rnn_hidden)
        .def_property_readonly("cell", [](const NetworkShape& s) { return cell_name(s.cell); })
        .def_readonly("bidirectional", &NetworkShape::bidirectional)
        .def_property_readonly("steps", &NetworkShape::steps)
        .def_property_readonly("gates", &NetworkShape::gates)
        .def_property_readonly("directions", &NetworkShape::directions);

    m.def(
        "parameter_layout",
        [](const NetworkShape& shape) {
            py::list out;
            for (const TensorSlot& s : parameter_layout(shape)) {
                // Offset and count are in floats, not bytes: they index the flat array that
                // Network.parameters exposes. The shape goes through pybind11's STL conversion to
                // a list first and becomes a tuple after that.
                out.append(py::make_tuple(s.name, py::tuple(py::cast(s.shape)), s.offset, s.count));
            }
            return out;
        },
        "[(name, shape, offset, count)] of parameters() in order.");

    m.def("supported_kernel_sets", &kernels::supported_kernel_sets,
          "Names of the kernel sets this CPU runs, the widest first.");
    m.def("best_kernel_set", [] { return std::string(kernels::best_kernels().name); },
          "The set the engine picks on this CPU.");
    m.def("vector_width", [](const std::string& kernel_set) { return kernels::kernels_named(kernel_set).vector_width; },
          "Float lanes of the set's vectors.");
    // For each chain count, the burst length is grown until one burst is long enough to time, and
    // the fastest such burst is kept. The time budget applies per chain count, so a set offering
    // ten counts takes about ten times seconds.
    m.def(
        "fma_rates",
        [](const std::string& kernel_set, double seconds) {
            // {chains: GFLOP/s} for every chain count the set offers, each
            // the best of bursts of about a millisecond over `seconds`.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            // A plain C++ vector collects the results because the loop runs without the GIL, where
            // no Python object may be created. The dict is filled after the inner block has taken
            // the GIL back.
            std::vector<std::pair<int, double>> rates;
            {
                py::gil_scoped_release unlocked;
                for (int chains = 1; chains <= 32; ++chains) {
                    // A one-round burst serves as a probe: a result of 0.0 marks a chain count the
                    // set does not offer, which is then left out of the dict.
                    if (k.fma_burst(1, chains) == 0.0) continue;
                    // Starts again at 4096 rounds for each chain count, since the time per round
                    // can differ between counts.
                    long rounds = 1 << 12;
                    double best = 0.0, spent = 0.0;
                    // Bursts that are too short also use up the budget, which guarantees the loop
                    // ends. With a very small budget no burst may reach a millisecond, and the
                    // rate reported is then 0.0.
                    while (spent < seconds) {
                        const auto start = std::chrono::steady_clock::now();
                        const double flops = k.fma_burst(rounds, chains);
                        const double took =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                        spent += took;
                        // Below a millisecond the clock's own cost and resolution weigh too much,
                        // so the burst is doubled and not scored. Bursts of 0.3 and 0.6 ms are
                        // dropped this way, and the next one, at about 1.2 ms, is the first to
                        // count.
                        if (took < 1e-3) {
                            rounds *= 2;
                            continue;
                        }
                        // Operations per second scaled to billions: 4e7 operations in 2 ms give 20
                        // GFLOP/s. The maximum is kept because interruptions can only slow a burst
                        // down.
                        best = std::max(best, flops / took * 1e-9);
                    }
                    rates.emplace_back(chains, best);
                }
            }
            py::dict out;
            for (const auto& [chains, rate] : rates) out[py::int_(chains)] = rate;
            return out;
        },
        py::arg("kernel_set"), py::arg("seconds") = 0.05,
        "Measured FMA throughput of one core with that set's vectors, GFLOP/s, per count of independent chains.");

    // Times the activation kernels alone, without the matrix products that come before them in a
    // real step. Each round gives a mean over calls and the smallest mean is returned; with rounds
    // at 0 the starting value 1e300 comes back.
    m.def(
        "gate_seconds",
        [](const std::string& kernel_set, const std::string& cell, int batch, int hidden, int calls, int rounds) {
            // Best seconds of one time step's forward gate math (the
            // activations) of a (batch, hidden) block, on L1-resident buffers.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            const CellType type = cell_from(cell);
            // The cast comes before the product, so batch * hidden is computed in size_t and
            // cannot overflow int.
            const std::size_t state = static_cast<std::size_t>(batch) * hidden;
            // Number of (batch, hidden) blocks in the gates buffer: four for LSTM, three for GRU
            // and one for the plain RNN.
            const int G = type == CellType::LSTM ? 4 : type == CellType::GRU ? 3 : 1;
            std::vector<float> gates(G * state), h(state), c(state, 0.5f), c_tanh(state), prev(state, 0.25f);
            std::vector<float> fresh(gates.size());
            // Spreads the inputs evenly from -2.4 (i % 97 == 0) to 96 * 0.05 - 2.4 = 2.4, so the
            // activations are timed on both signs and on small as well as larger values.
            for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<float>(i % 97) * 0.05f - 2.4f;
            // Taken after the buffers are filled; nothing below touches a Python object.
            py::gil_scoped_release unlocked;
            double best = 1e300;
            for (int r = 0; r < rounds; ++r) {
                double took = 0.0;
                for (int i = 0; i < calls; ++i) {
                    // The kernels write their activations over the gates, so without this copy the
                    // second call would work on the outputs of the first.
                    std::copy(fresh.begin(), fresh.end(), gates.begin());  // pre-activations again, outside the clock
                    const auto start = std::chrono::steady_clock::now();
                    switch (type) {
                        case CellType::LSTM:
                            k.lstm_forward(h.data(), c.data(), c_tanh.data(), gates.data(), prev.data(), batch, hidden);
                            break;
                        case CellType::GRU:
                            k.gru_forward(h.data(), gates.data(), prev.data(), prev.data(), batch, hidden);
                            break;
                        case CellType::RNN:
                            k.rnn_forward(gates.data(), batch, hidden);
                            break;
                    }
                    // The clock is read around each single call in order to leave the copy out.
                    // The cost of reading it is therefore part of the figure, which matters most
                    // for very small blocks.
                    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                }
                best = std::min(best, took / calls);
            }
            return best;
        },
        py::arg("kernel_set"), py::arg("cell"), py::arg("batch"), py::arg("hidden"), py::arg("calls") = 400,
        py::arg("rounds") = 9,
        "Best seconds of one step's forward gate activations of a (batch, hidden) block with that set.");

    // Drives the packed product over the combinations of transposed operands. The sizes come from
    // the arrays: M and N from c, and K from whichever dimension of a is the inner one.
    m.def(
        "gemm",
        [](const std::string& kernel_set, Input a, Input b, InPlace c, bool a_transposed, bool b_transposed,
           bool accumulate, py::object add_row) {
            // c (M, N) [+]= op(a) op(b), through pack_b (b transposed: pack_transposed,
            // as the weights are packed) and the set's gemm;
            // given add_row (N), c = add_row + op(a) op(b) by gemm_add_row.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (a.ndim() != 2 || b.ndim() != 2 || c.ndim() != 2) throw std::invalid_argument("2-d arrays only");
            const int M = static_cast<int>(c.shape(0)), N = static_cast<int>(c.shape(1));
            const int K = static_cast<int>(a_transposed ? a.shape(0) : a.shape(1));
            // K was taken from a, so this line really tests M; the next one ties b to both K and
            // N.
            expect_shape(a, {a_transposed ? K : M, a_transposed ? M : K}, "a");
            expect_shape(b, {b_transposed ? N : K, b_transposed ? K : N}, "b");
            // Must stay alive, together with b, until the product is done, because packed may
            // refer to either of them rather than own its data.
            std::vector<float> buffer(kernels::packed_size(K, N));
            // A transposed b is stored as (N, K) and goes through the routine made for that
            // layout. Otherwise b is described by its steps: N floats to the next row and 1 to the
            // next column.
            const kernels::PackedB packed = b_transposed ? kernels::pack_transposed(buffer.data(), b.data(), N, K, k)
                                               : kernels::pack_b(buffer.data(), b.data(), N, 1, K, N, k);
            // This branch overwrites c and ignores accumulate, since the row takes the place of
            // the old contents as the starting value.
            if (!add_row.is_none()) {
                const Input row = add_row.cast<Input>();
                expect_shape(row, {N}, "add_row");
                k.gemm_add_row(c.mutable_data(), N, a.data(), a_transposed ? 1 : K, a_transposed ? M : 1, packed, M,
                               N, K, row.data());
                return;
            }
            // The two numbers after a's data are its row and column steps. For M = 2 and K = 3, a
            // plain a of shape (2, 3) has steps 3 and 1. A transposed one, stored as (3, 2), has
            // steps 1 and 2, so it is read as its transpose without being copied.
            k.gemm(c.mutable_data(), N, a.data(), a_transposed ? 1 : K, a_transposed ? M : 1, packed, M, N, K,
                   accumulate);
        },
        py::arg("kernel_set"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("a_transposed") = false,
        py::arg("b_transposed") = false, py::arg("accumulate") = false, py::arg("add_row") = py::none(),
        "c = [c +] op(a) op(b) (or add_row + op(a) op(b)) with the named kernel set, in place.");
    // The matrix has shape (N, K), one row per output. With accumulate the product is added to
    // what y holds, otherwise y is overwritten.
    m.def(
        "gemv",
        [](const std::string& kernel_set, Input w, Input x, InPlace y, bool accumulate) {
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (w.ndim() != 2) throw std::invalid_argument("w must be 2-d");
            const int N = static_cast<int>(w.shape(0)), K = static_cast<int>(w.shape(1));
            expect_shape(x, {K}, "x");
            expect_shape(y, {N}, "y");
            k.gemv(y.mutable_data(), w.data(), x.data(), N, K, accumulate);
        },
        py::arg("kernel_set"), py::arg("w"), py::arg("x"), py::arg("y"), py::arg("accumulate") = false,
        "y = [y +] w x with the named kernel set, in place.");

    m.def(
        "gemm_column_sums",
        [](const std::string& kernel_set, Input a, Input b, InPlace c, InPlace sums) {
            // c (M, N) = a b and sums (N) = b's column sums in one pass, b
            // row-major in place as the set takes it; false where it does not
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (a.ndim() != 2 || b.ndim() != 2 || c.ndim() != 2) throw std::invalid_argument("2-d arrays only");
            const int M = static_cast<int>(a.shape(0)), K = static_cast<int>(a.shape(1));
            const int N = static_cast<int>(b.shape(1));
            expect_shape(b, {K, N}, "b");
            expect_shape(c, {M, N}, "c");
            expect_shape(sums, {N}, "sums");
            // Sized for a full packed copy of b whether or not the set ends up needing one.
            std::vector<float> buffer(kernels::packed_size(K, N));
            const kernels::PackedB packed = kernels::pack_b(buffer.data(), b.data(), N, 1, K, N, k);
            // The boolean goes back to Python unchanged, so a test can tell a set without this
            // pass from one whose results should be compared.
            return k.gemm_column_sums(c.mutable_data(), N, a.data(), K, 1, packed, M, N, K, sums.mutable_data());
        },
        py::arg("kernel_set"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("sums"),
        "c = a b and sums = the column sums of b with the named kernel set in one pass; False where it has none.");
    m.def(
        "gemm_pair",
        [](const std::string& kernel_set, Input a, Input b0, Input b1, InPlace c0, InPlace c1, bool accumulate1) {
            // c0 = a b0 and c1 = [c1 +] a b1 in one pass over a, b0 and b1
            // row-major in place; false, nothing written, where the set has no such pass
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            // The ranks of c0 and c1 are not tested here because expect_shape covers them below.
            // These three must be 2-d before shape(1) can be read.
            if (a.ndim() != 2 || b0.ndim() != 2 || b1.ndim() != 2) throw std::invalid_argument("2-d arrays only");
            const int M = static_cast<int>(a.shape(0)), K = static_cast<int>(a.shape(1));
            const int N0 = static_cast<int>(b0.shape(1)), N1 = static_cast<int>(b1.shape(1));
            expect_shape(b0, {K, N0}, "b0");
            expect_shape(b1, {K, N1}, "b1");
            expect_shape(c0, {M, N0}, "c0");
            expect_shape(c1, {M, N1}, "c1");
            // The arrays are dense, so the step between rows equals the width, which is why N0 and
            // N1 each appear twice for b. Nothing is packed here, and accumulate1 concerns c1
            // alone.
            return k.gemm_pair(c0.mutable_data(), N0, c1.mutable_data(), N1, a.data(), K, 1, b0.data(), N0, N0,
                               b1.data(), N1, N1, M, K, accumulate1);
        },
        py::arg("kernel_set"), py::arg("a"), py::arg("b0"), py::arg("b1"), py::arg("c0"), py::arg("c1"),
        py::arg("accumulate1") = false,
        "c0 = a b0 and c1 = [c1 +] a b1 with the named kernel set in one pass; False where it has none.");
    m.def(
        "conv_forward",
        [](const std::string& kernel_set, Input cols, Input weight, Input bias, InPlace out, bool sums) {
            // out (C, N) = bias + weight (C, K) cols (K, N), the conv's loop over its
            // taps, and with sums the batch norm's sums of out's rows, taken on the way
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (cols.ndim() != 2 || weight.ndim() != 2) throw std::invalid_argument("2-d arrays only");
            const int K = static_cast<int>(cols.shape(0)), N = static_cast<int>(cols.shape(1));
            const int C = static_cast<int>(weight.shape(0));
            expect_shape(weight, {C, K}, "weight");
            expect_shape(bias, {C}, "bias");
            expect_shape(out, {C, N}, "out");
            if (!sums) {
                k.conv_forward(out.mutable_data(), cols.data(), weight.data(), bias.data(), C, N, K, nullptr);
                // Both this return and the array returned below are wrapped in py::object, because
                // a lambda with a deduced return type needs the same type on each path.
                return py::object(py::none());
            }
            // One double per channel, although out itself is float32.
            py::array_t<double> row_sums(C);
            // With a sums pointer the kernel's result matters: false means that row_sums was not
            // filled, so Python gets None instead of an array of undefined values.
            if (!k.conv_forward(out.mutable_data(), cols.data(), weight.data(), bias.data(), C, N, K,
                                row_sums.mutable_data()))
                return py::object(py::none());
            return py::object(row_sums);
        },
        py::arg("kernel_set"), py::arg("cols"), py::arg("weight"), py::arg("bias"), py::arg("out"),
        py::arg("sums") = false,
        "out = bias + weight cols with the named kernel set, in place; with sums, also the sums (C, float64) of "
        "out's rows in the batch norm's lane order (None where the set leaves them to the batch norm).");
    m.def(
        "conv_weight_gradient",
        [](const std::string& kernel_set, Input d_out, Input cols, InPlace d_weight) {
            // d_weight (C, K) += d_out (C, N) cols (K, N)^T on the set's vectors
            // of channels; false, nothing written, where they do not cover the shape
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (d_out.ndim() != 2 || cols.ndim() != 2) throw std::invalid_argument("2-d arrays only");
            const int C = static_cast<int>(d_out.shape(0)), N = static_cast<int>(d_out.shape(1));
            const int K = static_cast<int>(cols.shape(0));
            expect_shape(cols, {K, N}, "cols");
            expect_shape(d_weight, {C, K}, "d_weight");
            // The gradient is added to d_weight, so a test that wants the plain product has to
            // pass zeros.
            return k.conv_weight_gradient(d_weight.mutable_data(), d_out.data(), cols.data(), C, N, K);
        },
        py::arg("kernel_set"), py::arg("d_out"), py::arg("cols"), py::arg("d_weight"),
        "d_weight += d_out cols^T with the named kernel set's vectors, in place; False where they do not apply.");
    m.def(
        "row_lane_sums",
        [](const std::string& kernel_set, Input x, InPlace out) {
            // out[r] += the lane sum of row r of x, as the conv's bias gradient
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (x.ndim() != 2) throw std::invalid_argument("x must be 2-d");
            const int rows = static_cast<int>(x.shape(0));
            expect_shape(out, {rows}, "out");
            // Adds to out without clearing it first, and needs one output element per row of x.
            k.row_lane_sums(out.mutable_data(), x.data(), static_cast<std::size_t>(x.shape(1)), rows);
        },
        py::arg("kernel_set"), py::arg("x"), py::arg("out"),
        "out[r] += the eight-lane float sum of row r of x with the named kernel set, in place.");

    m.def(
        "gemm_gflops",
        [](const std::string& kernel_set, int M, int N, int K, bool a_transposed, double seconds) {
            // The packed product alone, repeated on L1-resident operands, as the engine runs it.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            std::vector<float> a(static_cast<std::size_t>(M) * K, 0.5f), b(static_cast<std::size_t>(K) * N, 0.25f);
            std::vector<float> c(static_cast<std::size_t>(M) * N), buffer(kernels::packed_size(K, N));
            // Packing happens once, before the clock starts, so the rate covers the multiplication
            // only.
            const kernels::PackedB packed = kernels::pack_b(buffer.data(), b.data(), N, 1, K, N, k);
            py::gil_scoped_release unlocked;
            double best = 0.0, spent = 0.0;
            while (spent < seconds) {
                const int repeats = 200;
                const auto start = std::chrono::steady_clock::now();
                for (int r = 0; r < repeats; ++r) {
                    // Accumulating makes each call depend on the c left by the previous one. With
                    // these constants every element of c grows by 0.125 * K per call.
                    k.gemm(c.data(), N, a.data(), a_transposed ? 1 : K, a_transposed ? M : 1, packed, M, N, K, true);
                }
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                spent += took;
                // Each inner step counts as two operations, a multiplication and an addition. For
                // M = N = K = 32 that is 65,536 per product; 200 products in 0.2 ms give about
                // 65.5 GFLOP/s. Starting with 2.0 keeps the whole product in double, clear of int
                // overflow.
                best = std::max(best, 2.0 * M * N * K * repeats / took * 1e-9);
            }
            return best;
        },
        py::arg("kernel_set"), py::arg("M"), py::arg("N"), py::arg("K"), py::arg("a_transposed") = false,
        py::arg("seconds") = 0.05, "GFLOP/s of the set's gemm on one product shape (best of repeated runs).");

    m.def(
        "gemm_pair_gflops",
        [](const std::string& kernel_set, int M, int N0, int N1, int K, double seconds) {
            // gemm_pair alone (N0 + N1 columns of one A), as gemm_gflops; 0 where the set has no such pass.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            std::vector<float> a(static_cast<std::size_t>(M) * K, 0.5f), b0(static_cast<std::size_t>(K) * N0, 0.25f);
            std::vector<float> b1(static_cast<std::size_t>(K) * N1, 0.25f);
            std::vector<float> c0(static_cast<std::size_t>(M) * N0), c1(static_cast<std::size_t>(M) * N1);
            auto run = [&] {
                return k.gemm_pair(c0.data(), N0, c1.data(), N1, a.data(), K, 1, b0.data(), N0, N0, b1.data(), N1, N1,
                                   M, K, true);
            };
            // This first call, outside the clock, finds out whether the set has the pass at all.
            // The timed loop ignores the result of run and relies on this answer.
            if (!run()) return 0.0;
            py::gil_scoped_release unlocked;
            double best = 0.0, spent = 0.0;
            while (spent < seconds) {
                const int repeats = 200;
                const auto start = std::chrono::steady_clock::now();
                for (int r = 0; r < repeats; ++r) run();
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                spent += took;
                // Both products share a and K, so the operations are those of one product with N0
                // + N1 columns.
                best = std::max(best, 2.0 * M * (N0 + N1) * K * repeats / took * 1e-9);
            }
            return best;
        },
        py::arg("kernel_set"), py::arg("M"), py::arg("N0"), py::arg("N1"), py::arg("K"), py::arg("seconds") = 0.05,
        "GFLOP/s of the set's paired product on one shape (best of repeated runs), 0 where it has none.");

    // Reads the activations out of a real LSTM step with batch 1 and hidden size n, so the test
    // sees the same math the cell uses and not a separate routine.
    m.def(
        "gate_activations",
        [](const std::string& kernel_set, Input x) {
            // sigmoid(x) and tanh(x) as the set's LSTM cell computes its gates.
            const kernels::KernelSet& k = kernels::kernels_named(kernel_set);
            if (x.ndim() != 1) throw std::invalid_argument("x must be 1-d");
            const int n = static_cast<int>(x.shape(0));
            std::vector<float> gates(4 * static_cast<std::size_t>(n)), h(n), c(n), c_tanh(n);
            // Fills all four gate blocks with x, so whichever activation the kernel applies to a
            // block, its input is known.
            for (int q = 0; q < 4; ++q) std::copy(x.data(), x.data() + n, gates.begin() + q * n);
            k.lstm_forward(h.data(), c.data(), c_tanh.data(), gates.data(), nullptr, 1, n);
            py::array_t<float> sigmoid(n), tanh(n);
            std::copy(gates.begin(), gates.begin() + n, sigmoid.mutable_data());
            // The kernel leaves its activations in the gates buffer. Block 0 holds a sigmoid and
            // block 2 the tanh: for n = 5 these are elements 0 to 4 and 10 to 14. A change in the
            // cell's gate order has to be followed here.
            std::copy(gates.begin() + 2 * n, gates.begin() + 3 * n, tanh.mutable_data());
            return py::make_tuple(sigmoid, tanh);
        },
        py::arg("kernel_set"), py::arg("x"), "(sigmoid(x), tanh(x)) of the set's gate math.");

    py::class_<Network>(m, "Network")
        .def(py::init([](const NetworkShape& shape, const std::string& kernel_set) {
                 return Network(shape, kernels_or_best(kernel_set));
             }),
             py::arg("shape"), py::arg("kernel_set") = "")
        .def_property_readonly("kernel_set", [](const Network& n) { return std::string(n.kernel_set().name); })
        .def_property_readonly("parameters",
                               [](py::object self) {
                                   // The property takes the Python object rather than a Network
                                   // reference because the view needs that object as its owner.
                                   // The array is live: it shows later training steps, and writing
                                   // to it changes the network's weights.
                                   auto& n = self.cast<Network&>();
                                   return view(n.parameters(), n.parameter_count(), self);
                               })
        .def_property_readonly("gradients",
                               [](py::object self) {
                                   auto& n = self.cast<Network&>();
                                   // Has the same length and order as parameters, so both can be
                                   // cut with the offsets from parameter_layout.
                                   return view(n.gradients(), n.parameter_count(), self);
                               })
        .def_property_readonly("running_mean",
                               [](py::object self) {
                                   auto& n = self.cast<Network&>();
                                   // One value per convolution channel; running_var below has the
                                   // same length.
                                   return view(n.running_mean(), n.shape().conv_channels, self);
                               })
        .def_property_readonly("running_var",
                               [](py::object self) {
                                   auto& n = self.cast<Network&>();
                                   return view(n.running_var(), n.shape().conv_channels, self);
                               })
        .def_property(
            "batches_tracked", [](Network& n) { return n.batches_tracked(); },
            [](Network& n, int64_t v) { n.batches_tracked() = v; })
        .def(
            "train_batch",
            [](Network& n, Input x, Input y, py::object drop1_mask, py::object drop2_mask, double dropout_p) {
                // The local batch owns any converted masks, so it has to live until train_batch
                // has returned.
                const TrainingBatch batch = checked_batch(n, x, y, drop1_mask, drop2_mask);
                // The gradients are left in the network; applying them is a separate call to
                // adam_step.
                return n.train_batch(x.data(), y.data(), batch.size, batch.drop1, batch.drop2, dropout_p);
            },
            py::arg("x"), py::arg("y"), py::arg("drop1_mask") = py::none(), py::arg("drop2_mask") = py::none(),
            py::arg("dropout_p") = 0.0, "Forward and backward of one batch; returns the loss.")
        .def(
            "time_train_step",
            [](Network& n, Input x, Input y, py::object drop1_mask, py::object drop2_mask, double dropout_p,
               int calls, int rounds) {
                // Best per-step seconds of train_batch, clipping and Adam, timed in C++.
                const TrainingBatch batch = checked_batch(n, x, y, drop1_mask, drop2_mask);
                // Computed once outside the clock, since the layout depends only on the shape.
                const auto slots = parameter_layout(n.shape());
                // Fresh for each call of this function but kept across its rounds, so the step
                // count runs on from one round to the next. The steps are real: after the default
                // 9 rounds of 500 calls the network's parameters have moved 4500 times.
                AdamState state;
                // Declared after batch and therefore destroyed before it, so the GIL is held again
                // when the mask references are dropped. Moving it above batch would release Python
                // objects without the GIL.
                py::gil_scoped_release unlocked;
                double best = 1e300;
                for (int r = 0; r < rounds; ++r) {
                    const auto start = std::chrono::steady_clock::now();
                    for (int i = 0; i < calls; ++i) {
                        n.train_batch(x.data(), y.data(), batch.size, batch.drop1, batch.drop2, dropout_p);
                        // Only the factor is computed here, for a maximum norm of 1.0. It is
                        // handed to adam_step as the gradient scale, which avoids a separate pass
                        // that rewrites the gradients.
                        const ClipFactor clip = clip_factor(n.gradients(), slots, 1.0, n.kernel_set());
                        adam_step(n.parameters(), n.gradients(), n.parameter_count(), state, 1e-3, 0.0, 0.9, 0.999,
                                  1e-8, n.kernel_set(), clip.coefficient);
                    }
                    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    best = std::min(best, took / calls);
                }
                return best;
            },
            py::arg("x"), py::arg("y"), py::arg("drop1_mask"), py::arg("drop2_mask"), py::arg("dropout_p"),
            py::arg("calls") = 500, py::arg("rounds") = 9,
            "Best seconds per training step (train_batch, clip, Adam) over rounds of calls, without the interpreter.")
        .def(
            "predict",
            [](Network& n, Input x) {
                if (x.ndim() != 2) throw std::invalid_argument("x must be (B, L)");
                const py::ssize_t B = x.shape(0);
                expect_shape(x, {B, n.shape().look_back}, "x");
                // One forecast per window, so B windows give a flat array of B values.
                py::array_t<float> out(B);
                n.predict(x.data(), static_cast<int>(B), out.mutable_data());
                return out;
            },
            py::arg("x"))
        .def(
            "time_prepared_forward",
            [](Network& n, Input window, int calls, int rounds) {
                // Best seconds per batch-of-one forward through a
                // PreparedForward built once, as the recursive forecasts run it,
                // timed in C++.
                expect_shape(window, {n.shape().look_back}, "window");
                py::gil_scoped_release unlocked;
                // Built before the clock starts, so its setup cost is not in the reported time.
                PreparedForward prepared(n);
                float sink = 0.0f;
                double best = 1e300;
                for (int r = 0; r < rounds; ++r) {
                    const auto start = std::chrono::steady_clock::now();
                    // The same window is used each time, so the figure is for repeated work on
                    // data already in cache.
                    for (int i = 0; i < calls; ++i) sink += prepared.predict(window.data());
                    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    best = std::min(best, took / calls);
                }
                // the sums decide nothing, but the compiler cannot know
                return sink == 1e30f ? -best : best;
            },
            py::arg("window"), py::arg("calls") = 2000, py::arg("rounds") = 15,
            "Best seconds per prepared batch-of-one forward over rounds of calls, without the interpreter.");

    py::class_<PreparedForward>(m, "PreparedForward")
        .def(py::init<const Network&>(), py::arg("network"))
        .def(
            "predict",
            [](PreparedForward& p, Input window) {
                // Takes a single flat window, unlike Network.predict, which wants (B, look_back)
                // even for one window.
                expect_shape(window, {p.shape().look_back}, "window");
                return p.predict(window.data());
            },
            py::arg("window"));

    m.def(
        "clip_grad_norm",
        [](InPlace gradients, const NetworkShape& shape, double max_norm, const std::string& kernel_set) {
            const auto slots = parameter_layout(shape);
            // The end of the last slot is the length of the whole flat array: a last slot at
            // offset 100 with 33 values requires 133 gradients. This relies on the slots being in
            // ascending order.
            expect_shape(gradients, {static_cast<py::ssize_t>(slots.back().offset + slots.back().count)},
                         "gradients");
            return clip_grad_norm(gradients.mutable_data(), slots, max_norm, kernels_or_best(kernel_set));
        },
        py::arg("gradients"), py::arg("shape"), py::arg("max_norm"), py::arg("kernel_set") = "",
        "Clips the flat gradient array in place; returns the total norm.");

    m.def(
        "clip_factor",
        [](Input gradients, const NetworkShape& shape, double max_norm, const std::string& kernel_set) {
            const auto slots = parameter_layout(shape);
            expect_shape(gradients, {static_cast<py::ssize_t>(slots.back().offset + slots.back().count)},
                         "gradients");
            // Takes the gradients through a const pointer, so a converted copy serves as well as
            // the original. The coefficient is meant for adam_step's grad_scale.
            const ClipFactor f = clip_factor(gradients.data(), slots, max_norm, kernels_or_best(kernel_set));
            return py::make_tuple(f.total_norm, f.coefficient);
        },
        py::arg("gradients"), py::arg("shape"), py::arg("max_norm"), py::arg("kernel_set") = "",
        "The total norm and the clipping coefficient, the gradients untouched.");

    // Holds the running averages and the step count between calls of adam_step, so each parameter
    // array needs a state of its own.
    py::class_<AdamState>(m, "AdamState")
        .def(py::init<>())
        .def_property_readonly("exp_avg",
                               [](py::object self) {
                                   auto& s = self.cast<AdamState&>();
                                   // The length is the vector's size at the moment the property is
                                   // read.
                                   return view(s.exp_avg.data(), s.exp_avg.size(), self);
                               })
        .def_property_readonly("exp_avg_sq",
                               [](py::object self) {
                                   auto& s = self.cast<AdamState&>();
                                   return view(s.exp_avg_sq.data(), s.exp_avg_sq.size(), self);
                               })
        .def_readwrite("step", &AdamState::step);

    m.def(
        "adam_step",
        [](InPlace parameters, Input gradients, AdamState& state, double lr, double weight_decay, double beta1,
           double beta2, double eps, const std::string& kernel_set, float grad_scale) {
            // Needed because shape(0) is used as the parameter count below: an array of shape (2,
            // 5) would pass for 2 parameters instead of 10.
            if (parameters.ndim() != 1) throw std::invalid_argument("parameters must be flat");
            expect_shape(gradients, {parameters.shape(0)}, "gradients");
            adam_step(parameters.mutable_data(), gradients.data(), static_cast<std::size_t>(parameters.shape(0)),
                      state, lr, weight_decay, beta1, beta2, eps, kernels_or_best(kernel_set), grad_scale);
        },
        py::arg("parameters"), py::arg("gradients"), py::arg("state"), py::arg("lr"), py::arg("weight_decay") = 0.0,
        py::arg("beta1") = 0.9, py::arg("beta2") = 0.999, py::arg("eps") = 1e-8, py::arg("kernel_set") = "",
        py::arg("grad_scale") = 1.0f,
        "One Adam step on the flat parameter array, in place.");
}

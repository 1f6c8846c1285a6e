/*
 * Tests the series' shape and size, then the merged options one by one, and throws at the first
 * failure, so the order of the tests decides which message a caller sees. The values stay Python
 * objects throughout and go through compare, which hands on any exception the comparison raises.
 * The converted lookBack is reused as a bound for the series length and for poolSize. The scan for
 * NaN and infinities in the series is a separate call, require_finite.
 */
#include "options/validation.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "binding/host_values.hpp"

namespace moravex::pipeline {

namespace {

// options[key], the host's KeyError when it is missing.
py::object get(const py::dict& options, const char* key) {
    return py::reinterpret_borrow<py::object>(options)[py::str(key)];
}

// This call takes an object as equal to itself by identity, without asking its type, so it cannot
// be used to find a NaN; non_finite uses the full comparison for that.
bool compare(const py::handle& left, const py::object& right, int op) {
    const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// NaN and the infinities, by the host's comparisons of the stored value: a
// NaN is unequal to itself, so every range test lets it through.
bool non_finite(const py::handle& value) {
    // The result is a new reference to whatever the type's own comparison returns;
    // reinterpret_steal below takes it over.
    PyObject* unequal = PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE);
    if (unequal == nullptr) throw py::error_already_set();
    if (binding::truth(py::reinterpret_steal<py::object>(unequal))) return true;
    const double infinity = std::numeric_limits<double>::infinity();
    return compare(value, py::float_(infinity), Py_EQ) || compare(value, py::float_(-infinity), Py_EQ);
}

[[noreturn]] void fail(const std::string& message) { throw py::value_error(message); }

bool equals_any(const py::str& text, std::initializer_list<const char*> choices) {
    for (const char* choice : choices) {
        if (binding::equals(text, choice)) return true;
    }
    return false;
}

}  // namespace

void validate_inputs(py::handle X, const py::dict& options) {
    const py::int_ one(1), zero(0), two(2);
    if (compare(X.attr("ndim"), one, Py_NE)) fail("data 必须是一维时间序列");
    py::object size = X.attr("size");
    // This floor holds whatever lookBack is; the lookBack + 30 test below is the stricter one from
    // lookBack 11 on. With lookBack 12, a series of 41 points passes here and fails there, where
    // 42 are needed.
    if (compare(size, py::int_(40), Py_LT)) fail("时间序列太短，至少需要 40 个点");

    py::object look_back = binding::to_int_object(get(options, "lookBack"));
    if (compare(look_back, two, Py_LT)) fail("lookBack 至少为 2");
    py::object min_size = look_back + py::int_(30);
    if (compare(size, min_size, Py_LT)) fail("时间序列太短，至少需要 lookBack + 30 个点");

    py::object r_train = get(options, "rTrain");
    // Both ends are excluded: 0.5 and 1 are refused, 0.8 passes. The bounds already stop the
    // infinities, so non_finite matters here for NaN.
    if (compare(r_train, py::float_(0.5), Py_LE) || compare(r_train, one, Py_GE) || non_finite(r_train))
        fail("rTrain 必须位于 (0.5, 1) 内");
    py::object validation_ratio = get(options, "validationRatio");
    if (compare(validation_ratio, zero, Py_LE) || compare(validation_ratio, py::float_(0.5), Py_GE) ||
        non_finite(validation_ratio))
        fail("validationRatio 必须位于 (0, 0.5) 内");

    py::object kernel_size = get(options, "kernelSize");
    // Non-finite before the modulo, whose NaN result would pass (and warn for a NumPy value).
    if (compare(kernel_size, one, Py_LT) || non_finite(kernel_size)) fail("kernelSize 必须是正奇数");
    // An odd size leaves 1 and passes, as 3 does; 4 leaves 0 and is refused.
    PyObject* remainder = PyNumber_Remainder(kernel_size.ptr(), two.ptr());
    if (remainder == nullptr) throw py::error_already_set();
    if (compare(py::reinterpret_steal<py::object>(remainder), zero, Py_EQ)) fail("kernelSize 必须是正奇数");

    py::object pool_size = get(options, "poolSize");
    // Both ends are allowed: with lookBack 12, a poolSize of 1 or 12 passes and 13 fails.
    if (compare(pool_size, one, Py_LT) || compare(pool_size, look_back, Py_GT) || non_finite(pool_size))
        fail("poolSize 必须位于 [1, lookBack] 内");

    // Each value must equal its own integer conversion, so 32.5 cannot pass, as no integer equals
    // it. The message starts with the key, and the keys are tested in the order listed.
    for (const char* key : {"convChannels", "rnnHidden", "epochs", "batchSize", "patience"}) {
        py::object value = get(options, key);
        if (compare(binding::to_int_object(value), value, Py_NE) || compare(value, zero, Py_LE))
            fail(std::string(key) + " 必须是正整数");
    }

    // A non-finite rate, decay or clipping bound would train to NaN weights
    // or to the untrained network without an error.
    py::object lr = get(options, "lr");
    if (compare(lr, zero, Py_LE) || non_finite(lr)) fail("lr 必须大于 0");
    // Zero is allowed here, unlike for lr and gradClip, and means no decay.
    py::object weight_decay = get(options, "weightDecay");
    if (compare(weight_decay, zero, Py_LT) || non_finite(weight_decay)) fail("weightDecay 不能小于 0");
    py::object grad_clip = get(options, "gradClip");
    if (compare(grad_clip, zero, Py_LE) || non_finite(grad_clip)) fail("gradClip 必须大于 0");
    py::object dropout = get(options, "dropoutProb");
    if (compare(dropout, zero, Py_LT) || compare(dropout, one, Py_GE) || non_finite(dropout))
        fail("dropoutProb 必须在 [0, 1) 内");

    // The network type is compared as written, while the schedule and device texts below are
    // lower-cased first, so "Auto" is accepted as "auto".
    const py::str network = binding::to_text(get(options, "networkType"));
    if (!equals_any(network, {"RNN", "LSTM", "GRU", "BiLSTM", "BiGRU"}))
        fail("networkType 仅支持 ['BiGRU', 'BiLSTM', 'GRU', 'LSTM', 'RNN']");
    if (!equals_any(binding::lower_text(get(options, "learnRateSchedule")), {"piecewise", "none"}))
        fail("learnRateSchedule 仅支持 'piecewise' 或 'none'");
    if (!equals_any(binding::lower_text(get(options, "deviceSel")), {"auto", "cpu", "gpu"}))
        fail("deviceSel 仅支持 'auto'、'cpu'、'gpu'");
}

// The series is viewed as doubles, through a converted copy if it has another dtype. The scan
// stops at the first bad value, and an empty series passes.
void require_finite(const py::handle& series) {
    auto values = py::array_t<double>::ensure(series);
    if (!values) throw py::error_already_set();
    // The pipeline's series is one-dimensional, possibly strided.
    auto view = values.unchecked<1>();
    bool finite = true;
    for (py::ssize_t i = 0; i < view.shape(0) && finite; ++i) finite = std::isfinite(view(i));
    if (!finite) throw py::value_error("data 不能包含 NaN 或 Inf");
}

}  // namespace moravex::pipeline

// The checks of Moravexauto's arguments, all made before any work, each with
// its own message; an unknown option key is refused rather than ignored, as
// a misspelt one would otherwise change nothing without a word.
#include <cmath>

#include "binding/host_values.hpp"
#include "inference/recursive_forecast.hpp"
#include "module_contents.hpp"

namespace moravex::automatic {

namespace {

// The option table, in the order the record shows it.
py::dict default_options() {
    // Serves both as the list of accepted keys and as the source of every value the caller leaves
    // out. A key added here is accepted and recorded at once, but has no effect until
    // checked_options also reads it.
    py::dict d;
    d["seasonPeriod"] = py::none();
    d["lookBack"] = py::none();
    d["residualStrength"] = py::none();
    d["members"] = 3;
    d["refits"] = 3;
    d["seed"] = 42;
    d["epochs"] = 40;
    d["patience"] = 10;
    d["workers"] = 1;
    d["figflag"] = false;
    return d;
}

// An exact integer (a bool is not one), else ValueError naming the key.
long long integer_option(const py::dict& options, const char* key, long long lowest, long long highest) {
    py::object value = options[key];
    // Only builds the exception; the callers throw it. The message is thus put together only when
    // a value is refused.
    const auto refuse = [&] {
        return py::value_error(std::string("options['") + key + "'] 必须是 [" + std::to_string(lowest) + ", " +
                               std::to_string(highest) + "] 内的整数，得到 " + binding::repr_text(value));
    };
    // Python's bool is a subclass of int, so without the first test True would pass as 1.
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) throw refuse();
    const long long number = binding::saturated(value);
    if (number < lowest || number > highest) throw refuse();
    return number;
}

// None becomes nullopt, which leaves the choice to the method. The cast cannot wrap, since both
// callers set a positive lowest bound.
std::optional<std::size_t> optional_integer(const py::dict& options, const char* key, long long lowest,
                                            long long highest) {
    if (options[key].is_none()) return std::nullopt;
    return static_cast<std::size_t>(integer_option(options, key, lowest, highest));
}

}  // namespace

std::vector<double> checked_data(const py::object& data) {
    py::module_ np = binding::numpy();
    // Flattens input of any shape in row order: a 2 by 3 table becomes six points, and a lone
    // number one point. What NumPy cannot convert to float64 raises here.
    py::object x = np.attr("asarray")(data, py::arg("dtype") = np.attr("float64")).attr("reshape")(-1);
    std::vector<double> values = pipeline::as_doubles(x);
    for (double v : values)
        if (!std::isfinite(v)) throw py::value_error("data 中不能含有 NaN 或 Inf");
    if (values.size() < kFewestPoints)
        throw py::value_error("data 太短：至少需要 " + std::to_string(kFewestPoints) + " 个点，得到 " +
                              std::to_string(values.size()) + " 个");
    return values;
}

// Goes from the dict's type to its keys, then to the values, so an unknown key is reported before
// a bad value.
AutoOptions checked_options(const py::object& options) {
    // The exact check also refuses subclasses of dict, such as OrderedDict.
    if (!options.is_none() && !PyDict_CheckExact(options.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument 'options' has incorrect type (expected dict, got %.200s)",
                     Py_TYPE(options.ptr())->tp_name);
        throw py::error_already_set();
    }
    const py::dict defaults = default_options();
    AutoOptions out;
    out.merged = py::dict();
    if (!options.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(options)) {
            if (!PyUnicode_Check(item.first.ptr()) || !defaults.contains(item.first)) {
                std::string known;
                for (auto key : defaults) known += (known.empty() ? "" : "、") + py::str(key.first).cast<std::string>();
                throw py::value_error("options 中有未知的键 " + binding::repr_text(item.first) + "；可用的键：" + known);
            }
        }
    }
    // Walking the defaults rather than the caller's dict keeps the table's order and leaves that
    // dict unchanged. Given {"seed": 7}, merged holds all ten keys, with only seed differing from
    // its default.
    for (auto item : defaults) {
        // The lookup returns a borrowed reference, or null for an absent key. An explicit None is
        // not null, so it replaces the default: members=None reaches integer_option and is refused
        // there.
        PyObject* given = options.is_none() ? nullptr : PyDict_GetItem(options.ptr(), item.first.ptr());
        out.merged[item.first] = given != nullptr ? py::reinterpret_borrow<py::object>(given) : item.second;
    }
    const py::dict& o = out.merged;
    out.season = optional_integer(o, "seasonPeriod", 1, 100000);
    out.look_back = optional_integer(o, "lookBack", 2, 4096);
    py::object strength = o["residualStrength"];
    if (!strength.is_none()) {
        // Python counts bool as a Real too, hence its separate exclusion. Integers pass, so 0 and
        // 1 are valid strengths.
        const bool number = !PyBool_Check(strength.ptr()) &&
                            py::isinstance(strength, py::module_::import("numbers").attr("Real"));
        const double value = number ? binding::to_float(strength) : 0.0;
        // Stated as a negated range so that NaN, which fails both comparisons, is refused as well.
        if (!number || !(value >= 0.0 && value <= 1.0))
            throw py::value_error("options['residualStrength'] 必须是 None 或 [0, 1] 内的数值，得到 " + binding::repr_text(strength));
        out.strength = value;
    }
    out.members = static_cast<std::size_t>(integer_option(o, "members", 1, 64));
    out.refits = static_cast<std::size_t>(integer_option(o, "refits", 1, 64));
    out.workers = static_cast<std::size_t>(integer_option(o, "workers", 1, 64));
    out.seed = integer_option(o, "seed", 0, (1LL << 62));
    out.epochs = integer_option(o, "epochs", 1, 100000);
    out.patience = integer_option(o, "patience", 1, 100000);
    py::object figflag = o["figflag"];
    // Only Python's own True and False pass; 0, 1 and NumPy's bool are refused.
    if (!PyBool_Check(figflag.ptr()))
        throw py::value_error("options['figflag'] 必须是 True 或 False，得到 " + binding::repr_text(figflag));
    out.figflag = figflag.ptr() == Py_True;
    return out;
}

}  // namespace moravex::automatic

// The baseline of each window: the value one season before the target, or
// the window's newest value; the network learns the residual over it.
#include "own_steps.hpp"

#include "binding/host_values.hpp"

namespace moravex::multi_step {

Baseline resolve_baseline(py::dict& options, long long look_back) {
    if (options["seasonPeriod"].is_none()) options["seasonPeriod"] = look_back;
    Baseline baseline;
    baseline.season_period = binding::to_int(options["seasonPeriod"]);
    baseline.mode = binding::lower_text(options["baselineMode"]);
    if (baseline.season_period < 1 || baseline.season_period > look_back)
        throw py::value_error("seasonPeriod 必须位于 [1, lookBack] 内");
    const bool seasonal = binding::equals(baseline.mode, "seasonal");
    if (!seasonal && !binding::equals(baseline.mode, "last"))
        throw py::value_error("baselineMode 仅支持 'last' 或 'seasonal'");
    baseline.position = seasonal ? look_back - baseline.season_period : -1;
    py::object everything = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    baseline.column = py::make_tuple(everything, baseline.position);
    return baseline;
}

py::object residual_targets(const py::object& all_x, const py::object& all_y, const Baseline& baseline) {
    return all_y - all_x[baseline.column];
}

}  // namespace moravex::multi_step

// Moravexauto: the arguments checked before any work, the method run under
// the family's one-call lock, and its result as the future (the columns of
// Moravexahead) and the record of what was chosen and why.
#include <pybind11/numpy.h>

#include "binding/host_values.hpp"
#include "call/call_lock.hpp"
#include "docs.hpp"
#include "inference/recursive_forecast.hpp"
#include "method.hpp"
#include "module_contents.hpp"

namespace moravex::automatic {

namespace {

// Beyond this the future is no forecast anyone can back; it only costs memory.
constexpr long long kLongestHorizon = 100000;

using pipeline::to_array;

py::list int_list(const std::vector<std::size_t>& values) {
    py::list out;
    for (std::size_t v : values) out.append(v);
    return out;
}

// Expects the flat values origin by origin, each with its steps in order: with 3 origins and 2
// steps, the fourth value lands in row 1, column 1. NumPy raises if the size is not origins times
// steps.
py::object origin_rows(const std::vector<double>& values, std::size_t origins, std::size_t steps) {
    return to_array(values).attr("reshape")(static_cast<py::ssize_t>(origins), static_cast<py::ssize_t>(steps));
}

// Without a default case a compiler can warn when a new Smoother has no text here.
const char* trend_text(Smoother smoother) {
    switch (smoother) {
        case Smoother::theta: return "Theta：平滑水平加一半线性斜率的漂移";
        case Smoother::damped: return "阻尼趋势：水平与逐步衰减的趋势";
        case Smoother::ses: return "无趋势：简单指数平滑的水平";
        case Smoother::holt: return "线性趋势：Holt 的水平与趋势";
        case Smoother::autoregression: return "自回归：水平的 AR 模型（阶数按 AICc）";
        case Smoother::differenced: return "变化的自回归：逐期变化的 AR 模型（含漂移，阶数按 AICc）";
        case Smoother::twice_differenced: return "斜率变化的自回归：二阶差分的 AR 模型（无常数项，阶数按 AICc），从末端斜率延续";
        case Smoother::mean: return "平均：Theta、阻尼趋势与简单指数平滑的平均";
        case Smoother::drift: return "漂移：平滑水平加整段线性斜率的固定漂移";
        case Smoother::growth: return "增长：对数尺度上的平滑水平加固定增长率";
    }
    // Reached only by a value outside the cases above.
    return "";
}

py::list candidate_list(const std::vector<Candidate>& candidates) {
    py::list out;
    for (const Candidate& c : candidates) {
        py::dict d;
        d["statistical"] = smoother_name(c.smoother);
        d["residualStrength"] = c.strength;
        d["score"] = c.score;
        out.append(d);
    }
    return out;
}

// Turns the result into plain Python containers and arrays. It needs a non-empty r.choice, because
// the front candidate supplies the single-valued entries.
py::dict record(const MethodResult& r, const AutoOptions& options, const py::object& x) {
    py::dict info;
    info["options"] = options.merged;
    info["season"] = r.final_fit.period;
    info["seasonSource"] = r.season_source;
    info["seasonalAdjustment"] = !r.final_fit.pattern.seasonal() ? "none"
                                 : r.final_fit.pattern.multiplicative ? "multiplicative"
                                                                      : "additive";
    info["seasonalIndex"] = to_array(r.final_fit.pattern.index);
    info["lookBack"] = r.look_back;
    // When several candidates are combined, this entry, residualStrength and trend describe just
    // the first; combination lists them all.
    info["statistical"] = smoother_name(r.choice.front().smoother);
    info["residualStrength"] = r.choice.front().strength;
    info["combination"] = candidate_list(r.choice);
    info["trend"] = std::string(trend_text(r.choice.front().smoother)) +
                    "；网络窗口取相对自身末值的变化（除以平均绝对变化），学习下一步变化";
    info["choiceNote"] = r.choice_note;
    info["recentLean"] = r.recent_lean;
    info["candidates"] = candidate_list(r.candidates);

    // Both lists are filled in one pass, so models[i] belongs to members[i].
    py::list members, models;
    for (const TrainedMember& member : r.final_fit.members) {
        py::dict d;
        d["seed"] = member.spec.seed;
        d["lookBack"] = member.spec.look_back;
        d["epochsRun"] = member.epochs_run;
        d["scale"] = member.scale;
        d["model"] = member.model;
        members.append(d);
        models.append(member.model);
    }
    info["members"] = members;
    info["models"] = models;

    const std::size_t origins = r.rolling.origins.size();
    info["refitCuts"] = int_list(r.rolling.cuts);
    // The cuts before chosen_from served calibration but not the choice. With four cuts and
    // chosen_from 1, the last three are listed; chosen_from must not exceed the number of cuts.
    info["choiceCuts"] = int_list(std::vector<std::size_t>(r.rolling.cuts.begin() + static_cast<std::ptrdiff_t>(r.chosen_from),
                                                           r.rolling.cuts.end()));
    // The positions pass through double on their way to int64, which is exact up to 2^53.
    info["origins"] = to_array(std::vector<double>(r.rolling.origins.begin(), r.rolling.origins.end()))
                          .attr("astype")(binding::numpy().attr("int64"));
    py::dict rolling;
    // smoothed is indexed in the order of kSmoothers, so both must keep the same order or
    // forecasts appear under the wrong name.
    for (std::size_t s = 0; s < kSmootherCount; ++s)
        rolling[smoother_name(kSmoothers[s])] = origin_rows(r.rolling.forecasts.smoothed[s], origins, r.rolling.steps);
    // The key is left out when there are no network forecasts; reshaping an empty array to origins
    // by steps would raise.
    if (!r.rolling.forecasts.network.empty())
        rolling["network"] = origin_rows(r.rolling.forecasts.network, origins, r.rolling.steps);
    info["rollingForecasts"] = rolling;
    // Nested lists rather than a matrix, so the rows need not be equally long.
    py::list refit_epochs;
    for (const std::vector<long long>& epochs : r.rolling.epochs_run) {
        py::list row;
        for (long long e : epochs) row.append(e);
        refit_epochs.append(row);
    }
    info["refitEpochs"] = refit_epochs;

    py::list block_choices;
    for (const Choice& choice : r.block_choices) block_choices.append(candidate_list(choice));
    info["calibrationChoices"] = block_choices;
    py::list errors;
    for (const std::vector<double>& step : r.calibration_errors) errors.append(to_array(step));
    info["calibrationErrors"] = errors;
    // At power 0 error_unit is 1 and the errors stay in the series' own units; any positive power
    // divides them by the level to that power.
    info["relativeErrors"] = r.level_power > 0.0;
    info["errorLevelPower"] = r.level_power;
    py::list half_unit;
    // Multiplying by the unit brings each scale back to the units of the data: a scale of 0.5 with
    // a unit of 20 is recorded as 10.
    for (double s : r.scales.scale) half_unit.append(s * r.unit);
    info["stepScale"] = binding::numpy().attr("asarray")(half_unit, py::arg("dtype") = "float64");
    py::dict quantiles;
    py::list backed;
    // Only levels that received a band appear here, the quantiles keyed by label and the levels as
    // numbers. The fallback list below carries the reasons for the levels it names.
    for (const LevelBand& band : r.bands) {
        quantiles[py::str(band.level.label)] = band.scaled_quantile;
        backed.append(band.level.value);
    }
    info["scaledQuantiles"] = quantiles;
    info["levels"] = backed;
    py::list fallbacks;
    for (const LevelFallback& f : r.fallbacks) {
        py::dict d;
        d["level"] = f.level.value;
        d["reason"] = f.reason;
        fallbacks.append(d);
    }
    info["fallback"] = fallbacks;
    info["dataRaw"] = x;
    return info;
}

py::object moravexauto(Args& args) {
    // Every argument checked before any work.
    const std::vector<double> values = checked_data(args[0]);
    // The arguments are checked in their order, so with several bad ones the first is reported.
    const std::size_t steps = checked_horizon(args[1], kLongestHorizon);
    const std::vector<Level> levels = checked_levels(args[2]);
    const AutoOptions options = checked_options(args[3]);
    // Needs both data and options, so it follows their separate checks. A lookBack of 10 is
    // refused with 11 points and accepted with 12; a lookBack left at None is not tested here.
    if (options.look_back && values.size() < *options.look_back + 2)
        throw py::value_error("lookBack（" + std::to_string(*options.look_back) + "）太大：data 只有 " +
                              std::to_string(values.size()) + " 个点");

    // Taken after the checks, so a bad call fails without waiting for a running one. It is held
    // until the return, which covers the record and the figure too.
    pipeline::ForecastCallLock one_call_at_a_time;
    py::module_ m = self_module();
    py::module_ np = binding::numpy();
    const MethodResult r = run_method(m, values, steps, levels, options);

    py::object x = to_array(values);
    const long long n = static_cast<long long>(values.size());
    py::object int64 = np.attr("int64");
    py::dict future;
    future["step"] = np.attr("arange")(1, steps + 1, py::arg("dtype") = int64);
    // Positions count from 1 and arange leaves out its end, hence both additions of 1: 10 points
    // and 3 steps give positions 11, 12 and 13.
    future["position"] = np.attr("arange")(n + 1, n + static_cast<long long>(steps) + 1, py::arg("dtype") = int64);
    future["yhat"] = to_array(r.yhat);
    // A level without a band adds no lo- or hi- key, so callers must not assume one for each level
    // they asked for.
    for (const LevelBand& band : r.bands) {
        future[py::str("lo-" + band.level.label)] = to_array(band.lo);
        future[py::str("hi-" + band.level.label)] = to_array(band.hi);
    }
    py::dict info = record(r, options, x);

    if (options.figflag) {
        // The path is relative to the working directory. An exception here or in the saving
        // reaches the caller, and the finished forecast is then not returned.
        py::module_::import("os").attr("makedirs")("figure", py::arg("exist_ok") = true);
        // Found by name on the module at call time, so a renamed helper would fail only in calls
        // with figflag on.
        m.attr("_save_future_figure")(x, future, "figure/图6-未来预测.png");
    }
    return py::make_tuple(future, info);
}

}  // namespace

void define_public_function(py::module_& m) {
    // The order of these entries must match the indexes args[0] to args[3] read in moravexauto.
    define(m, "Moravexauto", docs::kMoravexauto,
           {{"data", "Iterable"},
            {"horizon", "SupportsIndex"},
            {"level", "Optional[List[float]]", py::none()},
            {"options", "Optional[Dict]", py::none()}},
           "Tuple[Dict[str, np.ndarray], Dict]", moravexauto);
}

}  // namespace moravex::automatic

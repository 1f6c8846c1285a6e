#include "method.hpp"

#include <algorithm>
#include <cmath>

#include "error_unit.hpp"
#include "in_sample_choice.hpp"
#include "options/defaults.hpp"

namespace moravex::automatic {

namespace {

constexpr std::size_t kDefaultLookBack = 24;
constexpr std::size_t kLongestPeriod = 400;
// A lean the choice has not followed: the mean one-step error of the last
// origins beyond this many standard errors (a strong sign, not a chance run).
constexpr std::size_t kRecentOrigins = 12;
constexpr double kLeanThreshold = 5.0;
constexpr std::size_t kCombined = 1;  // candidates whose forecasts are averaged (3 scored worse)
// A first refit on fewer points, or on fewer than the steps it forecasts,
// cannot rank the candidates: the choice is then the statistical part the
// whole series' one-step errors favour. (Refits of 24 points judged on 48
// steps rank how each candidate extrapolates twice its history.)
constexpr std::size_t kFewestToJudge = 20;

py::dict network_options(const AutoOptions& options) {
    // The family's network and training defaults, with the call's budget.
    py::dict d = pipeline::multi_step_defaults();
    d["epochs"] = options.epochs;
    d["patience"] = options.patience;
    // No dropout: the members then draw nothing from torch's global generator
    // while they train, so they may train side by side and each still gives
    // what its seed alone gives (it cost no accuracy on the benches).
    d["dropoutProb"] = 0.0;
    return d;
}

}  // namespace

std::size_t chosen_look_back(const AutoOptions& options, std::size_t n) {
    if (options.look_back) return *options.look_back;
    return std::max<std::size_t>(2, std::min(kDefaultLookBack, n / 4));
}

MethodResult run_method(const py::module_& m, const std::vector<double>& x, std::size_t steps,
                        const std::vector<Level>& levels, const AutoOptions& options) {
    MethodResult r;
    const std::size_t n = x.size();
    r.look_back = chosen_look_back(options, n);
    Settings& settings = r.settings;
    settings.given_period = options.season.value_or(0);
    settings.max_period = std::min(kLongestPeriod, n / 3);
    settings.network_options = network_options(options);
    settings.workers = options.workers;
    for (std::size_t k = 0; k < options.members; ++k)
        settings.members.push_back({options.seed + static_cast<long long>(k), r.look_back});

    // Rolling origins over the last part of the series, each fit from the points before its cut.
    // A series too short to back the networks' refits with enough origins is judged on its
    // statistical part alone, from a few points on.
    constexpr std::size_t kFewestForSmoothing = 6;
    const std::size_t fewest_with_networks = fewest_points(r.look_back);
    const std::size_t fewest =
        n >= fewest_with_networks + std::max<std::size_t>(steps, 10) ? fewest_with_networks : kFewestForSmoothing;
    std::vector<std::size_t> cuts = refit_cuts(n, steps, fewest, options.refits);
    // Rolling forecasts as far as the series can score them; farther steps
    // of the future take the scale of the last scored one, grown (intervals.hpp).
    const std::size_t scored = cuts.empty() ? 0 : std::min(steps, n - cuts.front());
    // Blocks before `chosen_from` only calibrate; with networks alone, so
    // that every block's fit has them.
    std::size_t& chosen_from = r.chosen_from;
    if (fewest == fewest_with_networks)
        if (const std::optional<std::size_t> early = calibration_cut(n, scored, fewest, cuts)) {
            cuts.insert(cuts.begin(), *early);
            chosen_from = 1;
        }
    const std::size_t first_refit = cuts.empty() ? 0 : cuts[chosen_from];
    const bool judged_in_sample = !cuts.empty() && (first_refit < kFewestToJudge || first_refit < steps);
    r.rolling = rolling_origins(m, settings, x, cuts, scored);

    const std::size_t period = settings.given_period > 0 ? settings.given_period : detect_season(x, settings.max_period);
    r.season_source = settings.given_period > 0 ? "options" : (period > 1 ? "data" : "none");
    const double naive = naive_scale(x, period);
    const std::vector<double> strengths = options.strength ? std::vector<double>{*options.strength}
                                                           : std::vector<double>(std::begin(kStrengths), std::end(kStrengths));
    if (!cuts.empty()) {
        r.candidates = score_candidates(r.rolling, x, scored, naive, strengths,
                                        {OriginFilter::Kind::all, 0, chosen_from});
        r.choice = best_choice(r.candidates, kCombined);
    }
    std::optional<Fit> statistical_fit;  // the fit on all the points the in-sample choice was made on
    if (judged_in_sample) {
        Settings statistical = settings;
        const double strength = options.strength && r.rolling.with_network ? *options.strength : 0.0;
        if (strength == 0.0) statistical.members.clear();
        statistical_fit = fit_before(m, statistical, x, n);
        const Smoother smoother = in_sample_choice(*statistical_fit, x);
        r.choice = {Candidate{smoother, strength, 0.0}};
        for (const Candidate& c : r.candidates)
            if (c.smoother == smoother && c.strength == strength) r.choice.front().score = c.score;
        const std::string too_short = first_refit < kFewestToJudge
                                          ? "不足 " + std::to_string(kFewestToJudge) + " 个点"
                                          : "只有 " + std::to_string(first_refit) + " 个点，少于预测步长 " +
                                                std::to_string(steps);
        r.choice_note = "最早的重新拟合" + too_short +
                        "，滚动起点无法比较候选：统计部分按全部数据上一步预测误差的 AICc 选择";
    } else if (!cuts.empty()) {
        // A change the choice has not followed yet (a shift of level): its
        // one-step errors on the last origins all lean one way. Then the
        // candidates are chosen again on those origins alone, the ones that
        // forecast from after the change. Not for a horizon over twice as
        // long as those origins: they would judge it on its first steps only,
        // where a candidate chasing the last points looks best.
        r.recent_lean = recent_lean(r.rolling, x, scored, r.choice, kRecentOrigins);
        if (std::fabs(r.recent_lean) > kLeanThreshold && steps <= 2 * kRecentOrigins) {
            const std::size_t from = r.rolling.origins[r.rolling.origins.size() - kRecentOrigins];
            r.choice = best_choice(score_candidates(r.rolling, x, scored, naive, strengths,
                                                    {OriginFilter::Kind::all, 0, chosen_from, from}),
                                   kCombined);
            r.choice_note = "最近 " + std::to_string(kRecentOrigins) + " 个起点的一步误差偏向一侧（均值为其标准误的 " +
                            std::to_string(r.recent_lean) + " 倍）：只按这些起点重新选择";
        }
        if (!r.rolling.with_network)
            r.choice_note = "滚动起点之前的数据不足以训练网络：只比较统计部分" +
                            (r.choice_note.empty() ? std::string() : "；" + r.choice_note);
    } else {
        r.choice_note = "序列太短，无法做滚动起点检验：取三种平滑的平均，不用网络";
        r.choice = {Candidate{Smoother::mean, 0.0, 0.0}};
    }

    // The future from a fit on all the data; its networks only when they take part.
    Settings final_settings = settings;
    const bool networks_used =
        std::any_of(r.choice.begin(), r.choice.end(), [](const Candidate& c) { return c.strength > 0.0; });
    if (!networks_used) final_settings.members.clear();
    r.final_fit = statistical_fit ? std::move(*statistical_fit) : fit_before(m, final_settings, x, n);
    const OriginForecasts future = forecast_from(r.final_fit, {n}, steps);
    r.yhat.resize(steps);
    for (std::size_t k = 0; k < steps; ++k) r.yhat[k] = choice_forecast(r.choice, future, k, r.final_fit.floor_at_zero);

    // Intervals from the choice's rolling-origin errors.
    if (!cuts.empty()) {
        // The errors of the whole method, choice included: each block of origins
        // is forecast by the choice the other blocks make, so that the
        // choice's luck on a block does not narrow the bands.
        r.calibration_errors.assign(steps, {});
        // Errors grow with the level only where the series' changes do: the
        // unit is the level at their origin to the power its changes show,
        // and the bands scale with the last level to that power. (Taking every
        // positive series' errors over its level widened the bands of a linear
        // trend with constant noise; choosing the unit that kept the blocks'
        // errors steadiest judged from too few blocks and covered the real
        // series less.)
        r.level_power = level_power(x, r.final_fit.period);
        std::vector<std::vector<double>> scaled(steps);
        const std::size_t blocks = cuts.size();
        for (std::size_t j = 0; j < blocks; ++j) {
            // A block that only calibrates: the choice of all the others. A
            // choice made in-sample: its own errors at every block (the
            // refits' own points are too few to choose from again).
            Choice choice = r.choice;
            if (!judged_in_sample && j >= chosen_from && blocks - chosen_from > 1)
                choice = best_choice(score_candidates(r.rolling, x, scored, naive, strengths,
                                                      {OriginFilter::Kind::all_but, j, chosen_from}),
                                     kCombined);
            r.block_choices.push_back(choice);
            const std::vector<std::vector<double>> block_errors =
                choice_errors(r.rolling, x, scored, choice, {OriginFilter::Kind::only, j});
            const std::vector<std::vector<double>> block_scaled =
                r.level_power > 0.0
                    ? choice_errors(r.rolling, x, scored, choice, {OriginFilter::Kind::only, j}, r.level_power)
                    : block_errors;
            for (std::size_t k = 0; k < scored; ++k) {
                r.calibration_errors[k].insert(r.calibration_errors[k].end(), block_errors[k].begin(),
                                               block_errors[k].end());
                for (double e : block_scaled[k]) scaled[k].push_back(std::fabs(e));
            }
        }
        r.scales = step_scales(scaled);
        r.unit = error_unit(level_before(x, n, r.final_fit.period), r.level_power);
    }
    for (const Level& level : levels) {
        const std::optional<double> q = cuts.empty() ? std::nullopt : scaled_quantile(r.scales, level.value);
        if (!q) {
            r.fallbacks.push_back(
                {level, "level=" + level.label + " 无法校准：需要至少 " + std::to_string(fewest_errors(level.value)) +
                            " 个滚动起点预测误差，得到 " + std::to_string(r.scales.sorted_scaled.size()) +
                            " 个；只给出点预测和能够校准的水平"});
            continue;
        }
        LevelBand band{level, *q, std::vector<double>(steps), std::vector<double>(steps)};
        for (std::size_t k = 0; k < steps; ++k) {
            const double half = *q * r.scales.scale[k] * r.unit;
            band.lo[k] = r.yhat[k] - half;
            band.hi[k] = r.yhat[k] + half;
            if (r.final_fit.floor_at_zero) {
                band.lo[k] = std::max(band.lo[k], 0.0);
                band.hi[k] = std::max(band.hi[k], 0.0);
            }
        }
        r.bands.push_back(std::move(band));
    }
    return r;
}

}  // namespace moravex::automatic

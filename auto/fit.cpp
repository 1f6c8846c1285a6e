/*
 * Learns the season, the smoothing and the networks from a series' first points and turns that fit
 * into forecasts. fit_before takes the season out first, because both the smoothers and the
 * networks learn on the adjusted series. forecast_from runs both on that series and puts the
 * season back last, so its results are in the units of x. blended mixes one statistical value with
 * one network value.
 */
#include "fit.hpp"

#include <algorithm>

namespace moravex::automatic {

// end must lie between 1 and x.size(): the minimum below is read from the copied points, and with
// none there is nothing to read.
Fit fit_before(const py::module_& m, const Settings& settings, const std::vector<double>& x, std::size_t end) {
    Fit fit;
    fit.end = end;
    const std::vector<double> before(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(end));
    fit.period = settings.given_period > 0 ? settings.given_period : detect_season(before, settings.max_period);
    fit.pattern = fit_seasonal_pattern(before.data(), end, fit.period);
    // The pattern comes from the first end points but is taken out of all of x, so that later
    // origins can be forecast; the learning steps below get end as their limit.
    fit.adjusted = deseasonalised(x, fit.pattern);
    fit.smoothing = fit_smoothing(fit.adjusted.data(), end);
    fit.floor_at_zero = *std::min_element(before.begin(), before.end()) >= 0.0;
    std::vector<MemberSpec> specs;
    // A look-back of 24 needs 32 points, so at end = 30 that member is left out; with none left,
    // forecast_from leaves network empty.
    for (const MemberSpec& spec : settings.members)
        if (end >= fewest_points(spec.look_back)) specs.push_back(spec);
    fit.members = train_members(m, settings.network_options, settings.choice, specs, fit.adjusted, end, settings.workers);
    return fit;
}

double blended(double statistical, double network, double strength, bool floor_at_zero) {
    // 10 and 14 with strength 0.25 give 11.
    const double value = statistical + strength * (network - statistical);
    return floor_at_zero ? std::max(value, 0.0) : value;
}

namespace {

// Back in the series' units: the season of each forecast's own position.
void restore_season(const Fit& fit, const std::vector<std::size_t>& origins, std::size_t steps,
                    std::vector<double>& values) {
    for (std::size_t o = 0; o < origins.size(); ++o)
        for (std::size_t k = 0; k < steps; ++k)
            values[o * steps + k] = fit.pattern.restore(values[o * steps + k], origins[o] + k);
}

}  // namespace

std::array<std::vector<double>, kSmootherCount> smoothed_forecasts(const Fit& fit, const std::vector<std::size_t>& origins,
                                                                   std::size_t steps) {
    std::array<std::vector<double>, kSmootherCount> out;
    const std::size_t count = origins.size();
    // Origins come in increasing order: the filters' states from one pass.
    const std::vector<FilterState> states =
        count > 0 ? filter_states(fit.smoothing, fit.adjusted.data(), origins.front(), origins.back())
                  : std::vector<FilterState>();
    for (std::size_t s = 0; s < kSmootherCount; ++s) {
        std::vector<double>& values = out[s];
        values.resize(count * steps);
        // States are indexed by distance from the first origin: with origins 40 and 43, the second
        // reads entry 3.
        for (std::size_t o = 0; o < count; ++o)
            smoothing_forecast(fit.smoothing, states[origins[o] - origins.front()], fit.adjusted.data(), origins[o],
                               steps, kSmoothers[s], values.data() + o * steps);
        restore_season(fit, origins, steps, values);
    }
    return out;
}

OriginForecasts forecast_from(Fit& fit, const std::vector<std::size_t>& origins, std::size_t steps) {
    OriginForecasts out;
    const std::size_t count = origins.size();
    out.smoothed = smoothed_forecasts(fit, origins, steps);
    if (!fit.members.empty()) {
        std::vector<std::vector<double>> each;
        for (TrainedMember& member : fit.members) each.push_back(member_forecasts(member, fit.adjusted, origins, steps));
        // The median of the members, point by point: one network gone astray moves it little.
        out.network.resize(count * steps);
        std::vector<double> column(each.size());
        for (std::size_t i = 0; i < count * steps; ++i) {
            for (std::size_t k = 0; k < each.size(); ++k) column[k] = each[k][i];
            std::sort(column.begin(), column.end());
            const std::size_t mid = column.size() / 2;
            // Sorted members 1, 2, 4 and 9 give 3, the mean of the middle two.
            out.network[i] = column.size() % 2 ? column[mid] : (column[mid - 1] + column[mid]) / 2.0;
        }
        restore_season(fit, origins, steps, out.network);
    }
    return out;
}

}  // namespace moravex::automatic

/*
 * Refits the method at successive cuts through the series, forecasts from the positions after each
 * cut, and turns the misses into scores and signed errors. The cuts come first, then
 * rolling_origins fills one RollingOrigins that the scoring, error and lean functions only read.
 * Its per-origin vectors run in parallel, and the forecasts lie flat, with step k of origin o at o
 * * steps + k, so readers must pass the steps it was built with. Scoring goes through
 * choice_errors and choice_forecast, so a candidate is judged by the same blending that a finished
 * choice uses.
 */
#include "rolling_origin.hpp"

#include <algorithm>
#include <cmath>

#include "error_unit.hpp"

namespace moravex::automatic {

namespace {

// The position in kSmoothers doubles as the index into forecasts.smoothed, so both must keep the
// same order.
std::size_t smoother_slot(Smoother smoother) {
    for (std::size_t s = 0; s < kSmootherCount; ++s)
        if (kSmoothers[s] == smoother) return s;
    return 0;
}

}  // namespace

// With n = 100, steps = 12, fewest at most 50 and 4 refits, the span is max(50, 34) = 50, and the
// cuts are 50, 62, 75 and 87.
std::vector<std::size_t> refit_cuts(std::size_t n, std::size_t steps, std::size_t fewest, std::size_t refits) {
    // The last half of the series, two horizons at least, a few thousand origins at most.
    constexpr std::size_t kMostOrigins = 2000;
    const std::size_t span = std::min(
        kMostOrigins,
        std::max<std::size_t>(static_cast<std::size_t>(std::ceil(0.5 * static_cast<double>(n))), 2 * steps + 10));
    // Nor from fewer than a third of the points: at a horizon as long as the
    // series the choice was made on fits from a handful of them, which chose
    // no trend on a trending series (a score of 2.6 where ETS had 0.6).
    const std::size_t first = std::max({fewest, n > span ? n - span : 0, n / 3});
    std::vector<std::size_t> cuts;
    // At least two origins must remain after the first cut.
    if (first + 1 >= n || refits == 0) return cuts;
    const std::size_t origins = n - first;
    // No more refits than origins, otherwise the integer division below would give the same cut
    // twice and a block without origins.
    refits = std::min(refits, origins);
    for (std::size_t j = 0; j < refits; ++j) cuts.push_back(first + j * origins / refits);
    return cuts;
}

std::optional<std::size_t> calibration_cut(std::size_t n, std::size_t steps, std::size_t fewest,
                                           const std::vector<std::size_t>& cuts) {
    // A block of 0.3 times the choice's origins (on most series the choice
    // takes the last half, so this reaches back to 65 % of the series).
    constexpr double kShare = 0.3;
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (cuts.empty() || cuts.front() >= n) return std::nullopt;
    // For n = 100 and a first cut at 50 this is 15 origins, so the extra cut falls at 35; a
    // horizon of 16 would get none.
    const std::size_t length = static_cast<std::size_t>(std::ceil(kShare * static_cast<double>(n - cuts.front())));
    if (length < std::max<std::size_t>(steps, 1) || cuts.front() < fewest + length) return std::nullopt;
    return cuts.front() - length;
}

RollingOrigins rolling_origins(const py::module_& m, const Settings& settings, const std::vector<double>& x,
                               const std::vector<std::size_t>& cuts, std::size_t steps) {
    RollingOrigins rolling;
    rolling.cuts = cuts;
    rolling.steps = steps;
    const std::size_t n = x.size();
    for (std::size_t j = 0; j < cuts.size(); ++j) {
        // A block ends where the next fit takes over, and the last one runs to the end of the
        // series.
        const std::size_t next = j + 1 < cuts.size() ? cuts[j + 1] : n;
        std::vector<std::size_t> origins;
        for (std::size_t t = cuts[j]; t < next; ++t) origins.push_back(t);
        Fit fit = fit_before(m, settings, x, cuts[j]);
        OriginForecasts part = forecast_from(fit, origins, steps);
        std::vector<long long> epochs;
        for (const TrainedMember& member : fit.members) epochs.push_back(member.epochs_run);
        rolling.epochs_run.push_back(epochs);
        // One fit short of its networks turns them off for all blocks, so that a strength means
        // the same at every origin.
        if (fit.members.empty() || fit.members.size() != settings.members.size()) rolling.with_network = false;
        for (std::size_t s = 0; s < kSmootherCount; ++s)
            rolling.forecasts.smoothed[s].insert(rolling.forecasts.smoothed[s].end(), part.smoothed[s].begin(),
                                                 part.smoothed[s].end());
        // Zeros hold the place of missing network forecasts to keep the offsets aligned; they are
        // never blended, as the whole vector is cleared after the loop.
        if (part.network.empty()) part.network.assign(origins.size() * steps, 0.0);
        rolling.forecasts.network.insert(rolling.forecasts.network.end(), part.network.begin(), part.network.end());
        rolling.origins.insert(rolling.origins.end(), origins.begin(), origins.end());
        rolling.floor_at_zero.insert(rolling.floor_at_zero.end(), origins.size(), fit.floor_at_zero);
        rolling.block.insert(rolling.block.end(), origins.size(), j);
        for (std::size_t t : origins) rolling.level.push_back(level_before(x, t, fit.period));
    }
    if (!rolling.with_network) rolling.forecasts.network.clear();
    return rolling;
}

// Each candidate is blended and floored by itself, then all count equally. The choice must not be
// empty, as its size is the divisor.
double choice_forecast(const Choice& choice, const OriginForecasts& forecasts, std::size_t i, bool floor_at_zero) {
    double sum = 0.0;
    for (const Candidate& c : choice) {
        const double statistical = forecasts.smoothed[smoother_slot(c.smoother)][i];
        // Without networks the statistical forecast stands in for theirs.
        const double net = forecasts.network.empty() ? statistical : forecasts.network[i];
        sum += blended(statistical, net, c.strength, floor_at_zero);
    }
    return sum / static_cast<double>(choice.size());
}

std::vector<std::vector<double>> choice_errors(const RollingOrigins& rolling, const std::vector<double>& x,
                                               std::size_t steps, const Choice& choice, OriginFilter filter,
                                               double level_power) {
    std::vector<std::vector<double>> errors(steps);
    for (std::size_t o = 0; o < rolling.origins.size(); ++o) {
        const std::size_t t = rolling.origins[o];
        if (!filter.takes(rolling.block[o], t)) continue;
        const double unit = error_unit(rolling.level[o], level_power);
        // Origins near the end have fewer real values to compare with: at n = 100, origin 98 gives
        // errors for steps 0 and 1 only, so later steps hold fewer errors.
        for (std::size_t k = 0; k < steps && t + k < x.size(); ++k) {
            const double error = x[t + k] - choice_forecast(choice, rolling.forecasts, o * steps + k,
                                                            rolling.floor_at_zero[o]);
            errors[k].push_back(error / unit);
        }
    }
    return errors;
}

double recent_lean(const RollingOrigins& rolling, const std::vector<double>& x, std::size_t steps,
                   const Choice& choice, std::size_t recent) {
    const std::size_t count = rolling.origins.size();
    // Also rules out the zero divisors further down.
    if (steps == 0 || count < 3 * recent || recent == 0) return 0.0;
    double before = 0.0, lately = 0.0;
    for (std::size_t o = 0; o < count; ++o) {
        const double error = x[rolling.origins[o]] - choice_forecast(choice, rolling.forecasts, o * steps,
                                                                     rolling.floor_at_zero[o]);
        if (o + recent < count) before += error * error;
        else lately += error;
    }
    // Root mean square about zero, not about the mean. With a spread of 2 and 4 recent errors
    // averaging 1, the result is 1 / (2 / 2) = 1.
    const double spread = std::sqrt(before / static_cast<double>(count - recent));
    if (!(spread > 0.0)) return 0.0;
    return lately / static_cast<double>(recent) / (spread / std::sqrt(static_cast<double>(recent)));
}

std::vector<Candidate> score_candidates(const RollingOrigins& rolling, const std::vector<double>& x, std::size_t steps,
                                        double naive, const std::vector<double>& strengths, OriginFilter filter) {
    std::vector<Candidate> candidates;
    for (Smoother smoother : kSmoothers) {
        for (double strength : strengths) {
            if (strength > 0.0 && rolling.forecasts.network.empty()) strength = 0.0;
            // Strengths reduced to 0 above become repeats and are scored once. Only the previous
            // candidate is compared, so equal strengths must be adjacent.
            if (!candidates.empty() && candidates.back().smoother == smoother && candidates.back().strength == strength)
                continue;
            Candidate candidate{smoother, strength, 0.0};
            double sum = 0.0;
            std::size_t count = 0;
            for (const std::vector<double>& step_errors : choice_errors(rolling, x, steps, {candidate}, filter)) {
                for (double e : step_errors) sum += std::fabs(e);
                count += step_errors.size();
            }
            // Pooled over the steps, so the early ones, with more errors, weigh more. A filter
            // that takes no origin leaves 0, which ranks as the best possible score.
            candidate.score = count > 0 ? sum / static_cast<double>(count) / naive : 0.0;
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

double level_before(const std::vector<double>& x, std::size_t t, std::size_t period) {
    // Capped at t so that t - count cannot wrap. With period 1 and t = 10 it averages the absolute
    // values of points 6 to 9.
    const std::size_t count = std::min(t, std::max<std::size_t>(period, 4));
    double sum = 0.0;
    for (std::size_t i = t - count; i < t; ++i) sum += std::fabs(x[i]);
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

Choice best_choice(const std::vector<Candidate>& candidates, std::size_t size) {
    Choice best_of_each;
    for (const Candidate& c : candidates) {
        auto same = std::find_if(best_of_each.begin(), best_of_each.end(),
                                 [&](const Candidate& b) { return b.smoother == c.smoother; });
        // On equal scores the earlier candidate stays, which is the weaker correction when
        // strengths ascend.
        if (same == best_of_each.end()) best_of_each.push_back(c);
        else if (c.score < same->score) *same = c;
    }
    std::stable_sort(best_of_each.begin(), best_of_each.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    if (best_of_each.size() > size) best_of_each.resize(size);
    return best_of_each;
}

double naive_scale(const std::vector<double>& x, std::size_t period) {
    const std::size_t lag = period < x.size() ? period : 1;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = lag; i < x.size(); ++i, ++count) sum += std::fabs(x[i] - x[i - lag]);
    const double scale = count > 0 ? sum / static_cast<double>(count) : 0.0;
    // Never 0, because score_candidates divides by it.
    return scale > 0.0 ? scale : 1.0;
}

}  // namespace moravex::automatic

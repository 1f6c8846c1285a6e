// Rolling-origin forecasts, as the future will be forecast: the method is
// fitted again on the points before each cut, and forecasts from every
// origin up to the next cut from the points before that origin. They score
// the candidates and give the calibration errors of the intervals.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "fit.hpp"

namespace moravex::automatic {

// The cuts: `refits` ends evenly spaced over the last part of the series
// (its last half, at least two horizons, at most 2,000 origins), none
// before `fewest` points nor before a third of the series; empty when the
// series is too short for one.
std::vector<std::size_t> refit_cuts(std::size_t n, std::size_t steps, std::size_t fewest, std::size_t refits);

// One more cut before the first, whose origins only calibrate the
// intervals (the choice is made on the origins of `cuts`): errors from
// farther back in the history, so that changes the last part did not see
// (a shift of level) widen the bands too. Its origins: 0.3 times those of
// `cuts`; none where that is less than a horizon or would start before
// `fewest` points.
std::optional<std::size_t> calibration_cut(std::size_t n, std::size_t steps, std::size_t fewest,
                                           const std::vector<std::size_t>& cuts);

struct RollingOrigins {
    std::vector<std::size_t> cuts;
    std::size_t steps = 0;              // forecast from each origin
    std::vector<std::size_t> origins;   // every position from the first cut to the end
    std::vector<std::size_t> block;     // per origin, the index of the cut it is forecast from
    std::vector<double> level;          // per origin, the mean of the last season (4 points at least) before it
    std::vector<bool> floor_at_zero;    // per origin, as its fit floors
    OriginForecasts forecasts;          // origins x steps
    bool with_network = true;           // every fit had its networks
    std::vector<std::vector<long long>> epochs_run;  // per cut, per member
};

RollingOrigins rolling_origins(const py::module_& m, const Settings& settings, const std::vector<double>& x,
                               const std::vector<std::size_t>& cuts, std::size_t steps);

struct Candidate {
    Smoother smoother;
    double strength;  // of the networks' correction: 0 is the statistical forecast alone
    double score;     // mean absolute error over every origin and step, over the in-sample naive one
};

// The strengths tried when the caller fixes none.
inline constexpr double kStrengths[] = {0.0, 0.25, 0.5, 0.75, 1.0};

// Origins of every block, or of one block only, or of all blocks but one;
// of the blocks from `from_block` on and at positions from `from_origin` on
// only.
struct OriginFilter {
    enum class Kind { all, only, all_but } kind = Kind::all;
    std::size_t block = 0;
    std::size_t from_block = 0;
    std::size_t from_origin = 0;
    bool takes(std::size_t origin_block, std::size_t origin) const {
        if (origin_block < from_block || origin < from_origin) return false;
        return kind == Kind::all || (kind == Kind::only) == (origin_block == block);
    }
};

// Every smoother with each of `strengths` (only 0 without networks), scored
// on the origins the filter takes.
std::vector<Candidate> score_candidates(const RollingOrigins& rolling, const std::vector<double>& x, std::size_t steps,
                                        double naive_scale, const std::vector<double>& strengths,
                                        OriginFilter filter = {});

// What forecasts: the mean of a few candidates' forecasts.
using Choice = std::vector<Candidate>;

// The choice's signed errors (real - forecast), per step, over the origins
// the filter takes whose step lies within the series, each divided by its
// origin's level raised to `level_power` (0: in the series' units).
std::vector<std::vector<double>> choice_errors(const RollingOrigins& rolling, const std::vector<double>& x,
                                               std::size_t steps, const Choice& choice, OriginFilter filter = {},
                                               double level_power = 0.0);

// Whether the choice's one-step errors on the last `recent` origins lean
// to one side: their mean over its standard error, the spread taken from
// the origins before them; 0 when there are fewer than two `recent` of those.
double recent_lean(const RollingOrigins& rolling, const std::vector<double>& x, std::size_t steps,
                   const Choice& choice, std::size_t recent);

// The choice's forecast of point i of `forecasts` (origin-major).
double choice_forecast(const Choice& choice, const OriginForecasts& forecasts, std::size_t i, bool floor_at_zero);

// The mean of the last max(period, 4) points before t.
double level_before(const std::vector<double>& x, std::size_t t, std::size_t period);

// The best strength of each smoother, the `size` smoothers of least score
// among them, best first: combined, they forecast more steadily than the
// single best, whose lead on the rolling origins is partly luck.
Choice best_choice(const std::vector<Candidate>& candidates, std::size_t size);

// Mean absolute error of the seasonal naive forecast in x (lag period, 1
// when the series is shorter), for scaling scores; 1 for a flat series.
double naive_scale(const std::vector<double>& x, std::size_t period);

}  // namespace moravex::automatic

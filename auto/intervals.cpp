#include "intervals.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>


namespace moravex::automatic {

using pipeline::corrected_rank;

namespace {

constexpr std::size_t kFewestPerStep = 5;

// How the supported steps' scales grow with the step: the least-squares
// slope of log scale on log step, between a random walk's 1/2 and an
// integrated random walk's 3/2 (a trend whose slope wanders); 1/2 from fewer
// than three steps.
double growth_exponent(const std::vector<double>& scale, std::size_t supported) {
    constexpr double kRandomWalk = 0.5, kIntegrated = 1.5;
    if (supported < 3 || !(scale.front() > 0.0)) return kRandomWalk;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    const double count = static_cast<double>(supported);
    for (std::size_t k = 0; k < supported; ++k) {
        const double x = std::log(static_cast<double>(k + 1)), y = std::log(scale[k]);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double spread = count * sxx - sx * sx;
    return std::clamp((count * sxy - sx * sy) / spread, kRandomWalk, kIntegrated);
}

}  // namespace

StepScales step_scales(const std::vector<std::vector<double>>& absolute_errors) {
    const std::size_t steps = absolute_errors.size();
    StepScales out;
    out.scale.assign(steps, 0.0);
    std::size_t supported = 0;  // the steps with errors enough: a step has no more errors than the one before
    double floor_scale = 0.0;
    for (; supported < steps && absolute_errors[supported].size() >= kFewestPerStep; ++supported) {
        const std::vector<double>& e = absolute_errors[supported];
        const double mean = std::accumulate(e.begin(), e.end(), 0.0) / static_cast<double>(e.size());
        floor_scale = std::max(floor_scale, mean);  // never narrower than a nearer step
        out.scale[supported] = floor_scale;
    }
    if (supported > 0) {
        const double exponent = growth_exponent(out.scale, supported);
        for (std::size_t k = supported; k < steps; ++k)
            out.scale[k] = out.scale[supported - 1] *
                           std::pow(static_cast<double>(k + 1) / static_cast<double>(supported), exponent);
    }
    // All errors zero (a series forecast exactly): any positive unit keeps the division defined.
    for (double& s : out.scale)
        if (!(s > 0.0)) s = 1.0;
    for (std::size_t k = 0; k < steps; ++k)
        for (double e : absolute_errors[k]) out.sorted_scaled.push_back(e / out.scale[k]);
    std::sort(out.sorted_scaled.begin(), out.sorted_scaled.end());
    out.origins = steps > 0 ? absolute_errors[0].size() : 0;
    return out;
}

std::optional<double> scaled_quantile(const StepScales& scales, double level) {
    const std::size_t n = scales.sorted_scaled.size();
    const double rank = corrected_rank(n, level);
    if (n == 0 || rank > static_cast<double>(n)) return std::nullopt;
    const double m = static_cast<double>(scales.origins);
    const double fraction = m > 0.0 ? std::min(1.0, level / 100.0 * (m + 1.0) / m) : 1.0;
    const double by_origins = std::min(static_cast<double>(n), std::ceil(fraction * static_cast<double>(n)));
    return scales.sorted_scaled[static_cast<std::size_t>(std::max(rank, by_origins)) - 1];
}

}  // namespace moravex::automatic

#include "intervals.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>


namespace moravex::automatic {

using pipeline::corrected_rank;

namespace {

constexpr std::size_t kFewestPerStep = 5;

}  // namespace

StepScales step_scales(const std::vector<std::vector<double>>& absolute_errors) {
    const std::size_t steps = absolute_errors.size();
    StepScales out;
    out.scale.assign(steps, 0.0);
    std::size_t last = 0;  // 1-based last step with errors enough; 0: none yet
    double floor_scale = 0.0;
    for (std::size_t k = 0; k < steps; ++k) {
        const std::vector<double>& e = absolute_errors[k];
        if (e.size() >= kFewestPerStep) {
            const double mean = std::accumulate(e.begin(), e.end(), 0.0) / static_cast<double>(e.size());
            floor_scale = std::max(floor_scale, mean);  // never narrower than a nearer step
            out.scale[k] = floor_scale;
            last = k + 1;
        } else if (last > 0) {
            out.scale[k] = out.scale[last - 1] * std::sqrt(static_cast<double>(k + 1) / static_cast<double>(last));
        }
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

// Split-conformal interval half-widths: per step, the finite-sample-corrected
// quantile of absolute errors the network never trained on. With n errors,
// the ceil((n + 1) * level / 100)-th smallest covers a new error with
// probability at least level / 100 when errors are exchangeable.
#include <algorithm>
#include <cmath>

#include "future/conformal_rank.hpp"
#include "module_contents.hpp"

namespace moravex::future {

using pipeline::corrected_rank;
using pipeline::fewest_errors;

void require_calibrated(std::size_t most_errors, const Level& level) {
    if (most_errors > 0 && corrected_rank(most_errors, level.value) <= static_cast<double>(most_errors)) return;
    throw py::value_error("level=" + level.label + " 无法校准：测试段每一步至少需要 " +
                          std::to_string(fewest_errors(level.value)) +
                          " 个预测误差，请降低 level 或使用更长的测试段");
}

LevelQuantiles conformal_half_widths(std::vector<std::vector<double>>& errors, const Level& level) {
    const std::size_t steps = errors.size();
    std::vector<double> own(steps, 0.0);
    std::vector<bool> calibrated(steps, false);
    std::size_t last_calibrated = 0;  // 1-based; 0: none
    for (std::size_t k = 0; k < steps; ++k) {
        std::vector<double>& step_errors = errors[k];
        const double rank = corrected_rank(step_errors.size(), level.value);
        if (step_errors.empty() || rank > static_cast<double>(step_errors.size())) continue;
        const std::size_t index = static_cast<std::size_t>(rank) - 1;
        std::nth_element(step_errors.begin(), step_errors.begin() + static_cast<std::ptrdiff_t>(index),
                         step_errors.end());
        own[k] = step_errors[index];
        calibrated[k] = true;
        last_calibrated = k + 1;
    }
    if (last_calibrated == 0) {
        std::size_t most_errors = 0;
        for (const std::vector<double>& step_errors : errors) most_errors = std::max(most_errors, step_errors.size());
        require_calibrated(most_errors, level);
    }
    LevelQuantiles result{std::move(own), last_calibrated, {}};
    for (std::size_t k = 0; k < steps; ++k) {
        if (calibrated[k]) continue;
        result.half_width[k] = result.half_width[last_calibrated - 1];
        result.borrowing_steps.push_back(k + 1);
    }
    return result;
}

void nest_levels(std::vector<LevelQuantiles>& quantiles, const std::vector<Level>& levels) {
    // Each level widened to the next lower one's half-width where it is
    // narrower: a step that borrows takes its level's own last calibrated
    // step, and a higher level's last one comes earlier, where errors are
    // smaller; without this the 95 % band could lie inside the 80 % one.
    std::vector<std::size_t> order(levels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return levels[a].value < levels[b].value; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::vector<double>& lower = quantiles[order[i - 1]].half_width;
        std::vector<double>& higher = quantiles[order[i]].half_width;
        for (std::size_t k = 0; k < higher.size(); ++k) higher[k] = std::max(higher[k], lower[k]);
    }
}

}  // namespace moravex::future

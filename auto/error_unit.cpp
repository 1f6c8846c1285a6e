#include "error_unit.hpp"

#include <algorithm>
#include <cmath>

#include "rolling_origin.hpp"

namespace moravex::automatic {

double level_power(const std::vector<double>& x, std::size_t period) {
    if (x.empty() || *std::min_element(x.begin(), x.end()) <= 0.0) return 0.0;
    constexpr std::size_t kFewestChanges = 8;
    constexpr double kFlatLevels = 1e-9;  // spread of the log levels below which no slope is told
    // Sums of the regression of log |change| on log level; a change of 0 says nothing of its scale.
    double count = 0.0, sl = 0.0, sd = 0.0, sll = 0.0, sld = 0.0;
    for (std::size_t t = 1; t < x.size(); ++t) {
        const double change = std::fabs(x[t] - x[t - 1]);
        if (!(change > 0.0)) continue;
        const double l = std::log(level_before(x, t, period));
        const double d = std::log(change);
        count += 1.0;
        sl += l;
        sd += d;
        sll += l * l;
        sld += l * d;
    }
    if (count < static_cast<double>(kFewestChanges)) return 1.0;
    const double spread = sll - sl * sl / count;
    if (!(spread > kFlatLevels * count)) return 1.0;
    const double slope = (sld - sl * sd / count) / spread;
    return std::clamp(slope, 0.0, 1.0);
}

}  // namespace moravex::automatic

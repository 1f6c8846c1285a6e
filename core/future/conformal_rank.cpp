#include "future/conformal_rank.hpp"

#include <algorithm>
#include <cmath>

namespace moravex::pipeline {

double corrected_rank(std::size_t n, double level) { return std::ceil(static_cast<double>(n + 1) * level / 100.0); }

std::size_t fewest_errors(double level) {
    // (n + 1) * level / 100 <= n from n >= level / (100 - level) on, up to rounding.
    std::size_t n = static_cast<std::size_t>(std::max(1.0, std::floor(level / (100.0 - level))));
    while (n > 1 && corrected_rank(n - 1, level) <= static_cast<double>(n - 1)) --n;
    while (corrected_rank(n, level) > static_cast<double>(n)) ++n;
    return n;
}

}  // namespace moravex::pipeline

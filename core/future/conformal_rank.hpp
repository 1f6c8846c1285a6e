// The rank behind every split-conformal quantile of the family: with n
// exchangeable errors, the ceil((n + 1) * level / 100)-th smallest covers a
// new error with probability at least level / 100.
#pragma once

#include <cstddef>

namespace moravex::pipeline {

// The rank of the corrected quantile among n errors, 1-based; above n when
// n errors cannot back the level.
double corrected_rank(std::size_t n, double level);

// The fewest errors whose corrected rank lies within them.
std::size_t fewest_errors(double level);

}  // namespace moravex::pipeline

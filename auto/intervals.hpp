// Prediction intervals nested by construction: one scale per step (the mean
// absolute calibration error of the step, never smaller than a nearer
// step's), and for each level one quantile of the errors divided by their
// step's scale, pooled over all steps. The half-width of a level at a step
// is its quantile times the step's scale, so a higher level is never
// narrower at any step; pooling lets a short series back levels that the
// errors of one step could not.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "future/conformal_rank.hpp"

namespace moravex::automatic {

using pipeline::fewest_errors;  // the fewest pooled errors that back a level

struct StepScales {
    std::vector<double> scale;          // (steps)
    std::vector<double> sorted_scaled;  // |error| / scale of its step, ascending, every step pooled
    std::size_t origins = 0;            // the origins the errors come from (those of the first step)
};

// From the absolute errors of each step; a step with too few errors of its
// own takes the last supported step's scale grown as the supported steps'
// scales grow with the step (a power between 1/2 and 3/2).
StepScales step_scales(const std::vector<std::vector<double>>& absolute_errors);

// The split-conformal quantile for `level` (percent): the
// ceil((N + 1) * level / 100)-th smallest of the N pooled scaled errors;
// none when N errors cannot back the level. The steps of one origin are one
// path, not independent draws, so the correction for a finite sample counts
// origins: the pooled errors' quantile at level / 100 * (m + 1) / m for m
// origins, their largest where that passes 1.
std::optional<double> scaled_quantile(const StepScales& scales, double level);

}  // namespace moravex::automatic

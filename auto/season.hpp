// The season of a series: its period, found from the autocorrelation of the
// detrended series when the caller gives none, and the seasonal pattern a
// classical decomposition takes out before the level and trend are smoothed.
#pragma once

#include <cstddef>
#include <vector>

namespace moravex::automatic {

// The period whose autocorrelation of the detrended series is the highest
// significant local peak (Bartlett's bar at the 90 % level), among 2 to
// max_period, and whose classical decomposition's pattern (differences or
// ratios) holds at least half of the detrended series' variance; where no
// peak passes Bartlett's bar, one past white noise's bar that is clearly a
// season (a correlation of 0.55 and a pattern holding 80 %); 1 when no
// period passes. Needs three seasons of data.
std::size_t detect_season(const std::vector<double>& x, std::size_t max_period);

// Seasonal indices per phase (position % period): ratios to a centred moving
// average or differences from it, whichever leaves the smaller squared error
// (ratios only for a positive series).
struct SeasonalPattern {
    std::size_t period = 1;
    bool multiplicative = false;
    std::vector<double> index;  // (period); 1 or 0 everywhere without a season

    bool seasonal() const { return period > 1; }
    double remove(double value, std::size_t position) const {
        if (!seasonal()) return value;
        const double s = index[position % period];
        return multiplicative ? value / s : value - s;
    }
    double restore(double value, std::size_t position) const {
        if (!seasonal()) return value;
        const double s = index[position % period];
        return multiplicative ? value * s : value + s;
    }
};

// The pattern of x[0, n) with the given period; no season (period 1) when
// the data hold fewer than two full seasons.
SeasonalPattern fit_seasonal_pattern(const double* x, std::size_t n, std::size_t period);

// x[i] with the pattern taken out, for every i.
std::vector<double> deseasonalised(const std::vector<double>& x, const SeasonalPattern& pattern);

}  // namespace moravex::automatic

// Autoregressions of a series, of its changes or of its second differences:
// the order of least AICc by least squares, where the fit does not explode
// (the second differences' explosive fits replaced by their Yule-Walker
// ones); and their forecasts summed back to levels.
#pragma once

#include <cstddef>
#include <vector>

namespace moravex::automatic {

// AICc (AIC with its small-sample correction) of a least-squares fit of
// `parameters` to `sample` points leaving `variance`: an exact fit the best
// there is; infinite where the sample cannot back the parameters.
double aicc(double sample, double variance, double parameters);

// The autoregression of d[0, n) of least AICc, orders 0 to min(12, n / 5) on
// a common sample: the intercept (0 without one), then the lags'
// coefficients. Without an intercept an explosive order's Yule-Walker fit
// takes its place. Empty for no model: an intercept model whose every lag
// explodes (values running away from any mean).
std::vector<double> best_autoregression(const double* d, std::size_t n, bool intercept = true);

// The changes' autoregression, d[0, n) being the changes: with their drift
// or without a constant, whichever of the two searches' best has the least
// AICc (*drift says which); empty where every lag of the drift's search
// explodes.
std::vector<double> best_change_autoregression(const double* d, std::size_t n, bool* drift);

// Steps of an autoregression of the series differenced `order` times,
// continued from the points before t and summed back to levels; the last
// value where there is no model or too few points for its lags.
void differenced_forecast(const std::vector<double>& coef, std::size_t order, const double* d, std::size_t t,
                          std::size_t steps, double* out);

}  // namespace moravex::automatic

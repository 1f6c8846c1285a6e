// The statistical part of the forecast, on the seasonally adjusted series:
// simple exponential smoothing, the additive damped trend, Holt's linear
// trend, smoothing with the series' least-squares slope as a fixed drift (of
// the values, or of their logarithms: a fixed rate of growth), the Theta
// method (smoothing with half the series' linear slope as drift),
// autoregressions of the levels, of the changes (with their drift where it
// earns its place) and of the changes of the changes (none: a slope that
// bends smoothly, as a birth rate's), and the mean of smoothing, damped
// trend and Theta. Parameters minimise the one-step squared errors of the
// points before the fit's end; forecasts from any later origin run the same
// filters through the points before that origin.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace moravex::automatic {

enum class Smoother { theta, damped, ses, holt, autoregression, differenced, mean, drift, growth, twice_differenced };
inline constexpr Smoother kSmoothers[] = {Smoother::theta,  Smoother::damped,         Smoother::ses,
                                          Smoother::holt,   Smoother::autoregression, Smoother::differenced,
                                          Smoother::mean,   Smoother::drift,          Smoother::growth,
                                          Smoother::twice_differenced};
inline constexpr std::size_t kSmootherCount = sizeof(kSmoothers) / sizeof(kSmoothers[0]);

const char* smoother_name(Smoother smoother);

struct SmoothingFit {
    double ses_alpha = 0.5;
    double holt_alpha = 0.5, holt_beta = 0.1, holt_phi = 0.9;
    double theta_slope = 0.0;  // least-squares slope of the fitted points
    double drift_alpha = 0.5;  // the level's smoothing under that slope as a fixed drift
    // The same on the logarithms of a positive series: a fixed rate of growth.
    bool positive = false;
    double growth_slope = 0.0, growth_alpha = 0.5;
    double linear_alpha = 0.5, linear_beta = 0.1;  // Holt's linear trend
    std::vector<double> ar;    // intercept, then the coefficients of lags 1..p
    std::vector<double> ar_change;  // the same of the changes d[t] - d[t - 1] (drift or 0, and lags)
    bool change_drift = true;       // whether it has the drift (else its constant is 0)
    std::vector<double> ar_second;  // of the second differences, without intercept (its 0 first)
};

// Parameters from d[0, n).
SmoothingFit fit_smoothing(const double* d, std::size_t n);

struct HoltState {
    double level, trend;
};

// The filters after d[0, t): smoothing, damped trend, linear trend.
struct FilterState {
    double ses;
    HoltState damped, linear;
    double drift;  // the level of smoothing with the fixed drift
    double growth;  // the same on the logarithms; NaN past a value not above 0
};

// The state at every origin t in [first, last] (first >= 1), in one pass.
std::vector<FilterState> filter_states(const SmoothingFit& fit, const double* d, std::size_t first, std::size_t last);

// Steps 1..steps of `smoother` from origin t, whose filters' state after
// d[0, t) is `state`, into out[0, steps).
void smoothing_forecast(const SmoothingFit& fit, const FilterState& state, const double* d, std::size_t t,
                        std::size_t steps, Smoother smoother, double* out);

}  // namespace moravex::automatic

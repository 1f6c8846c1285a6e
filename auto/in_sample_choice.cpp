#include "in_sample_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "autoregression.hpp"

namespace moravex::automatic {

namespace {

// Parameters each smoother learns from the points (its smoothing weights,
// slope, lags and constant).
double parameters(Smoother smoother, const SmoothingFit& fit) {
    switch (smoother) {
        case Smoother::ses: return 1.0;
        case Smoother::theta: return 2.0;
        case Smoother::drift: return 2.0;
        case Smoother::growth: return 2.0;
        case Smoother::holt: return 2.0;
        case Smoother::damped: return 3.0;
        case Smoother::mean: return 4.0;  // smoothing, damped trend and Theta: their weights and slope
        case Smoother::autoregression: return static_cast<double>(fit.ar.size());
        case Smoother::differenced:
            return static_cast<double>(fit.ar_change.size()) - (fit.ar_change.empty() || fit.change_drift ? 0.0 : 1.0);
        case Smoother::twice_differenced: return fit.ar_second.empty() ? 0.0 : static_cast<double>(fit.ar_second.size() - 1);
    }
    return 0.0;
}

}  // namespace

Smoother in_sample_choice(const Fit& fit, const std::vector<double>& x) {
    // One-step forecasts from the last three quarters of the fit's points
    // (the filters' start behind them).
    std::vector<std::size_t> origins;
    for (std::size_t t = std::max<std::size_t>(4, fit.end / 4); t < fit.end; ++t) origins.push_back(t);
    const auto forecasts = smoothed_forecasts(fit, origins, 1);
    const double count = static_cast<double>(origins.size());
    Smoother best = Smoother::mean;
    double best_aicc = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < kSmootherCount; ++s) {
        double sse = 0.0;
        for (std::size_t o = 0; o < origins.size(); ++o) {
            const double error = x[origins[o]] - forecasts[s][o];
            sse += error * error;
        }
        if (!std::isfinite(sse)) continue;
        const double score = aicc(count, sse / count, parameters(kSmoothers[s], fit.smoothing));
        if (score < best_aicc) best_aicc = score, best = kSmoothers[s];
    }
    return best;
}

}  // namespace moravex::automatic

#include "smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "autoregression.hpp"

namespace moravex::automatic {

namespace {

// The level after d[0, t): l = alpha * d + (1 - alpha) * l, from l = d[0].
double ses_level(const double* d, std::size_t t, double alpha, double* sse = nullptr) {
    double level = d[0];
    double sum = 0.0;
    for (std::size_t i = 1; i < t; ++i) {
        const double error = d[i] - level;
        sum += error * error;
        level += alpha * error;
    }
    if (sse) *sse = sum;
    return level;
}

// The damped trend filter through d[0, t): forecast l + phi * b,
// l' = l + phi * b + alpha * e, b' = phi * b + alpha * beta * e.
HoltState holt_state(const double* d, std::size_t t, double alpha, double beta, double phi, double* sse = nullptr) {
    HoltState s{d[0], t > 1 ? d[1] - d[0] : 0.0};
    if (t > 4) s.trend = (d[3] - d[0]) / 3.0;  // a steadier start than one difference
    double sum = 0.0;
    for (std::size_t i = 1; i < t; ++i) {
        const double forecast = s.level + phi * s.trend;
        const double error = d[i] - forecast;
        sum += error * error;
        s.level = forecast + alpha * error;
        s.trend = phi * s.trend + alpha * beta * error;
    }
    if (sse) *sse = sum;
    return s;
}

// One step of the level under a fixed drift after seeing y: forecast
// l + slope, l' = l + slope + alpha * e.
double drift_step(double level, double y, double alpha, double slope) {
    return level + (slope + alpha * (y - level - slope));
}

// The level after d[0, t) under a fixed drift.
double drift_level(const double* d, std::size_t t, double alpha, double slope, double* sse = nullptr) {
    double level = d[0];
    double sum = 0.0;
    for (std::size_t i = 1; i < t; ++i) {
        const double error = d[i] - level - slope;
        sum += error * error;
        level = drift_step(level, d[i], alpha, slope);
    }
    if (sse) *sse = sum;
    return level;
}

// drift_level on the logarithms of d[0, t); NaN when a value is not above 0.
double growth_level(const double* d, std::size_t t, double alpha, double slope) {
    if (t == 0 || !(d[0] > 0.0)) return std::nan("");
    double level = std::log(d[0]);
    for (std::size_t i = 1; i < t; ++i) {
        if (!(d[i] > 0.0)) return std::nan("");
        level = drift_step(level, std::log(d[i]), alpha, slope);
    }
    return level;
}

double least_squares_slope(const double* d, std::size_t n) {
    if (n < 2) return 0.0;
    const double t_mean = (static_cast<double>(n) - 1.0) / 2.0;
    const double d_mean = std::accumulate(d, d + n, 0.0) / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - t_mean;
        sxy += dt * (d[i] - d_mean);
        sxx += dt * dt;
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

// argmin over [lo, hi] of f, a grid then golden-section refinement around the best.
template <typename F>
double minimise_1d(F f, double lo, double hi) {
    constexpr int kGrid = 20;
    double best_x = lo, best_f = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= kGrid; ++i) {
        const double xi = lo + (hi - lo) * i / kGrid;
        const double fi = f(xi);
        if (fi < best_f) best_f = fi, best_x = xi;
    }
    double a = std::max(lo, best_x - (hi - lo) / kGrid), b = std::min(hi, best_x + (hi - lo) / kGrid);
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - g * (b - a), e = a + g * (b - a);
    double fc = f(c), fe = f(e);
    for (int i = 0; i < 25; ++i) {
        if (fc < fe) {
            b = e, e = c, fe = fc;
            c = b - g * (b - a), fc = f(c);
        } else {
            a = c, c = e, fc = fe;
            e = a + g * (b - a), fe = f(e);
        }
    }
    const double mid = (a + b) / 2.0;
    return f(mid) < best_f ? mid : best_x;
}

// The smoothing of the level whose one-step squared errors under `slope`
// are least.
double drift_alpha(const double* d, std::size_t n, double slope) {
    return minimise_1d(
        [&](double alpha) {
            double sse = 0.0;
            drift_level(d, n, alpha, slope, &sse);
            return sse;
        },
        0.01, 0.99);
}

}  // namespace

const char* smoother_name(Smoother smoother) {
    switch (smoother) {
        case Smoother::theta: return "theta";
        case Smoother::damped: return "damped";
        case Smoother::ses: return "ses";
        case Smoother::holt: return "holt";
        case Smoother::autoregression: return "ar";
        case Smoother::differenced: return "ar-change";
        case Smoother::twice_differenced: return "ar-change2";
        case Smoother::mean: return "mean";
        case Smoother::drift: return "drift";
        case Smoother::growth: return "growth";
    }
    return "";
}

SmoothingFit fit_smoothing(const double* d, std::size_t n) {
    SmoothingFit fit;
    if (n < 3) return fit;
    fit.ses_alpha = minimise_1d(
        [&](double alpha) {
            double sse = 0.0;
            ses_level(d, n, alpha, &sse);
            return sse;
        },
        0.01, 0.99);
    fit.theta_slope = least_squares_slope(d, n);
    fit.drift_alpha = drift_alpha(d, n, fit.theta_slope);
    fit.positive = *std::min_element(d, d + n) > 0.0;
    if (fit.positive) {
        std::vector<double> logs(n);
        for (std::size_t i = 0; i < n; ++i) logs[i] = std::log(d[i]);
        fit.growth_slope = least_squares_slope(logs.data(), n);
        fit.growth_alpha = drift_alpha(logs.data(), n, fit.growth_slope);
    }

    // The damped trend: a grid over (alpha, beta, phi), then one pass of
    // refinement of each in turn.
    double best = std::numeric_limits<double>::infinity();
    const double alphas[] = {0.05, 0.15, 0.3, 0.5, 0.7, 0.9};
    const double betas[] = {0.01, 0.05, 0.15, 0.3};
    const double phis[] = {0.8, 0.9, 0.95, 0.98};
    for (double a : alphas)
        for (double b : betas)
            for (double p : phis) {
                double sse = 0.0;
                holt_state(d, n, a, b, p, &sse);
                if (sse < best) best = sse, fit.holt_alpha = a, fit.holt_beta = b, fit.holt_phi = p;
            }
    auto sse_of = [&](double a, double b, double p) {
        double sse = 0.0;
        holt_state(d, n, a, b, p, &sse);
        return sse;
    };
    fit.holt_alpha = minimise_1d([&](double a) { return sse_of(a, fit.holt_beta, fit.holt_phi); }, 0.01, 0.99);
    fit.holt_beta = minimise_1d([&](double b) { return sse_of(fit.holt_alpha, b, fit.holt_phi); }, 0.001, 0.5);
    fit.holt_phi = minimise_1d([&](double p) { return sse_of(fit.holt_alpha, fit.holt_beta, p); }, 0.8, 0.98);

    // Holt's linear trend: the damped filter with phi = 1.
    double best_linear = std::numeric_limits<double>::infinity();
    for (double a : alphas)
        for (double b : betas) {
            const double sse = sse_of(a, b, 1.0);
            if (sse < best_linear) best_linear = sse, fit.linear_alpha = a, fit.linear_beta = b;
        }
    fit.linear_alpha = minimise_1d([&](double a) { return sse_of(a, fit.linear_beta, 1.0); }, 0.01, 0.99);
    fit.linear_beta = minimise_1d([&](double b) { return sse_of(fit.linear_alpha, b, 1.0); }, 0.001, 0.5);

    // The autoregressions of the levels, the changes and the second
    // differences: the order of least AICc on a common sample. The second
    // differences have no intercept: a constant one is a quadratic trend,
    // which no series keeps for long.
    fit.ar = best_autoregression(d, n);
    if (n > 2) {
        std::vector<double> change(n - 1);
        for (std::size_t i = 1; i < n; ++i) change[i - 1] = d[i] - d[i - 1];
        fit.ar_change = best_change_autoregression(change.data(), n - 1, &fit.change_drift);
        std::vector<double> second(n - 2);
        for (std::size_t i = 1; i + 1 < n; ++i) second[i - 1] = change[i] - change[i - 1];
        fit.ar_second = best_autoregression(second.data(), n - 2, false);
    }
    return fit;
}

std::vector<FilterState> filter_states(const SmoothingFit& fit, const double* d, std::size_t first,
                                       std::size_t last) {
    std::vector<FilterState> states;
    states.reserve(last - first + 1);
    auto at = [&](std::size_t t) {
        return FilterState{ses_level(d, t, fit.ses_alpha), holt_state(d, t, fit.holt_alpha, fit.holt_beta, fit.holt_phi),
                           holt_state(d, t, fit.linear_alpha, fit.linear_beta, 1.0),
                           drift_level(d, t, fit.drift_alpha, fit.theta_slope),
                           fit.positive ? growth_level(d, t, fit.growth_alpha, fit.growth_slope) : std::nan("")};
    };
    // The filters start from the first points; past the fifth their start
    // no longer moves, and one pass gives the state at every later origin.
    std::size_t t = first;
    for (; t <= last && t <= 5; ++t) states.push_back(at(t));
    if (t > last) return states;
    FilterState s = at(t);
    states.push_back(s);
    for (++t; t <= last; ++t) {
        const double y = d[t - 1];
        s.ses += fit.ses_alpha * (y - s.ses);
        s.drift = drift_step(s.drift, y, fit.drift_alpha, fit.theta_slope);
        s.growth = y > 0.0 ? drift_step(s.growth, std::log(y), fit.growth_alpha, fit.growth_slope) : std::nan("");
        for (auto [state, alpha, beta, phi] :
             {std::tuple<HoltState*, double, double, double>{&s.damped, fit.holt_alpha, fit.holt_beta, fit.holt_phi},
              std::tuple<HoltState*, double, double, double>{&s.linear, fit.linear_alpha, fit.linear_beta, 1.0}}) {
            const double forecast = state->level + phi * state->trend;
            const double error = y - forecast;
            state->level = forecast + alpha * error;
            state->trend = phi * state->trend + alpha * beta * error;
        }
        states.push_back(s);
    }
    return states;
}

void smoothing_forecast(const SmoothingFit& fit, const FilterState& state, const double* d, std::size_t t,
                        std::size_t steps, Smoother smoother, double* out) {
    if (smoother == Smoother::holt) {
        for (std::size_t h = 1; h <= steps; ++h)
            out[h - 1] = state.linear.level + static_cast<double>(h) * state.linear.trend;
        return;
    }
    if (smoother == Smoother::growth && std::isfinite(state.growth)) {
        for (std::size_t h = 1; h <= steps; ++h)
            out[h - 1] = std::exp(state.growth + static_cast<double>(h) * fit.growth_slope);
        return;
    }
    if (smoother == Smoother::drift || smoother == Smoother::growth) {  // growth of a series not positive: drift
        for (std::size_t h = 1; h <= steps; ++h)
            out[h - 1] = state.drift + static_cast<double>(h) * fit.theta_slope;
        return;
    }
    if (smoother == Smoother::autoregression) return differenced_forecast(fit.ar, 0, d, t, steps, out);
    if (smoother == Smoother::differenced) return differenced_forecast(fit.ar_change, 1, d, t, steps, out);
    if (smoother == Smoother::twice_differenced) return differenced_forecast(fit.ar_second, 2, d, t, steps, out);
    const double ses = state.ses;
    const double alpha = fit.ses_alpha;
    // Theta with theta = 2: the smoothed level plus half the slope, with the
    // correction for the smoothing's lag (1 / alpha - (1 - alpha)^t / alpha).
    const double lag = 1.0 / alpha - std::pow(1.0 - alpha, static_cast<double>(t)) / alpha;
    const HoltState& holt = state.damped;
    double damped_sum = 0.0;  // phi + phi^2 + ... + phi^h
    double phi_power = 1.0;
    for (std::size_t h = 1; h <= steps; ++h) {
        phi_power *= fit.holt_phi;
        damped_sum += phi_power;
        const double theta = ses + 0.5 * fit.theta_slope * (static_cast<double>(h) - 1.0 + lag);
        const double damped = holt.level + damped_sum * holt.trend;
        switch (smoother) {
            case Smoother::theta: out[h - 1] = theta; break;
            case Smoother::damped: out[h - 1] = damped; break;
            case Smoother::ses: out[h - 1] = ses; break;
            case Smoother::mean: out[h - 1] = (ses + theta + damped) / 3.0; break;
            default: break;
        }
    }
}

}  // namespace moravex::automatic

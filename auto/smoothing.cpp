#include "smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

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

// Solves a (size x size, row-major) * b = rhs in place by Gaussian
// elimination with partial pivoting; false when singular.
bool solve(std::vector<double>& a, std::vector<double>& rhs, std::size_t size) {
    for (std::size_t c = 0; c < size; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < size; ++r)
            if (std::fabs(a[r * size + c]) > std::fabs(a[pivot * size + c])) pivot = r;
        if (!(std::fabs(a[pivot * size + c]) > 1e-12)) return false;
        if (pivot != c) {
            for (std::size_t k = 0; k < size; ++k) std::swap(a[c * size + k], a[pivot * size + k]);
            std::swap(rhs[c], rhs[pivot]);
        }
        for (std::size_t r = c + 1; r < size; ++r) {
            const double f = a[r * size + c] / a[c * size + c];
            for (std::size_t k = c; k < size; ++k) a[r * size + k] -= f * a[c * size + k];
            rhs[r] -= f * rhs[c];
        }
    }
    for (std::size_t c = size; c-- > 0;) {
        double v = rhs[c];
        for (std::size_t k = c + 1; k < size; ++k) v -= a[c * size + k] * rhs[k];
        rhs[c] = v / a[c * size + c];
    }
    return true;
}

// Least squares of d[t] on 1 (or nothing), d[t-1], ..., d[t-p] over t in
// [first, n): the intercept (0 without one), then the lags' coefficients;
// the residual variance in *variance. Empty when singular.
std::vector<double> autoregression(const double* d, std::size_t n, std::size_t p, std::size_t first, bool intercept,
                                   double* variance) {
    const std::size_t size = p + 1;
    std::vector<double> a(size * size, 0.0), rhs(size, 0.0), row(size);
    for (std::size_t t = first; t < n; ++t) {
        row[0] = intercept ? 1.0 : 0.0;
        for (std::size_t i = 1; i <= p; ++i) row[i] = d[t - i];
        for (std::size_t r = 0; r < size; ++r) {
            rhs[r] += row[r] * d[t];
            for (std::size_t c = 0; c < size; ++c) a[r * size + c] += row[r] * row[c];
        }
    }
    if (!intercept) a[0] = 1.0;  // the intercept's equation alone: 0
    if (!solve(a, rhs, size)) return {};
    double sse = 0.0;
    for (std::size_t t = first; t < n; ++t) {
        double f = rhs[0];
        for (std::size_t i = 1; i <= p; ++i) f += rhs[i] * d[t - i];
        sse += (d[t] - f) * (d[t] - f);
    }
    *variance = sse / static_cast<double>(n - first);
    return rhs;
}

// Roots of the autoregressions up to this modulus: growth of at most 2 % a step.
constexpr double kWidestRoot = 1.02;

// Whether every root of the autoregression's lags (coef[1..p]) lies within
// `radius`: the reflection coefficients of the lags scaled by radius^-i, by
// the step-down recursion, all of magnitude below 1.
bool roots_within(const std::vector<double>& coef, double radius) {
    const std::size_t p = coef.size() - 1;
    std::vector<double> a(p + 1), next(p + 1);
    double scale = 1.0;
    for (std::size_t i = 1; i <= p; ++i) a[i] = coef[i] * (scale /= radius);
    for (std::size_t k = p; k >= 1; --k) {
        const double kappa = a[k];
        if (!(std::fabs(kappa) < 1.0)) return false;
        const double norm = 1.0 - kappa * kappa;
        for (std::size_t i = 1; i < k; ++i) next[i] = (a[i] + kappa * a[k - i]) / norm;
        for (std::size_t i = 1; i < k; ++i) a[i] = next[i];
    }
    return true;
}

std::vector<double> best_autoregression(const double* d, std::size_t n, bool intercept = true) {
    std::vector<double> best;
    const std::size_t most = std::min<std::size_t>(12, n / 5);
    double best_aic = std::numeric_limits<double>::infinity();
    // Order 0 competes too: the mean (the drift of the changes, no change of
    // the slope) is the model where no lag earns its place.
    bool lag_kept = false, lag_exploded = false;
    for (std::size_t p = 0; p <= most; ++p) {
        double variance = 0.0;
        std::vector<double> coef = autoregression(d, n, p, most, intercept, &variance);
        if (coef.empty() || !(variance >= 0.0)) continue;
        // An explosive fit (an AR(1) of slope 1.3 from a handful of points)
        // forecasts a growth without end; a near-unit root carrying a trend stays.
        if (!roots_within(coef, kWidestRoot)) {
            lag_exploded = true;
            continue;
        }
        lag_kept = lag_kept || p > 0;
        // AICc: the refits of a short series fit a few dozen points, where
        // plain AIC takes lags it cannot back.
        const double aic = aicc(static_cast<double>(n - most), variance, static_cast<double>(intercept ? p + 1 : p));
        if (aic < best_aic) best_aic = aic, best = std::move(coef);
    }
    // Where every lag explodes the values run away from their mean: no mean
    // (nor mean change) to go back to, so no model. Without a constant the
    // order 0 stays: the second differences' zero, the slope going on.
    if (intercept && lag_exploded && !lag_kept) return {};
    return best;
}

// Steps of an autoregression (intercept, lags 1..p) continuing `path`.
void autoregression_path(const std::vector<double>& coef, std::vector<double> path, std::size_t steps, double* out) {
    const std::size_t p = coef.size() - 1;
    for (std::size_t h = 0; h < steps; ++h) {
        double f = coef[0];
        for (std::size_t i = 1; i <= p; ++i) f += coef[i] * path[path.size() - i];
        path.push_back(f);
        out[h] = f;
    }
}

// Steps of an autoregression of the series differenced `order` times,
// continued from the points before t and summed back to levels; the last
// value where there is no model or too few points for its lags.
void differenced_forecast(const std::vector<double>& coef, std::size_t order, const double* d, std::size_t t,
                          std::size_t steps, double* out) {
    const std::size_t p = coef.empty() ? 0 : coef.size() - 1;
    if (coef.empty() || t < p + order) {
        for (std::size_t h = 0; h < steps; ++h) out[h] = d[t - 1];
        return;
    }
    std::vector<double> tail(d + t - p - order, d + t);
    std::vector<double> last_of_each(order);  // the last level, then the last change, ...
    for (std::size_t k = 0; k < order; ++k) {
        last_of_each[k] = tail.back();
        for (std::size_t i = 0; i + 1 < tail.size(); ++i) tail[i] = tail[i + 1] - tail[i];
        tail.pop_back();
    }
    autoregression_path(coef, tail, steps, out);
    for (std::size_t k = order; k-- > 0;) {
        double value = last_of_each[k];
        for (std::size_t h = 0; h < steps; ++h) out[h] = value += out[h];
    }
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

double aicc(double sample, double variance, double parameters) {
    if (sample <= parameters + 1.0) return std::numeric_limits<double>::infinity();
    // Residual variance below which a fit counts as exact (a straight line's
    // changes; log of 0 has no order).
    constexpr double kExactFit = 1e-300;
    return sample * std::log(std::max(variance, kExactFit)) + 2.0 * parameters +
           2.0 * parameters * (parameters + 1.0) / (sample - parameters - 1.0);
}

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
        fit.ar_change = best_autoregression(change.data(), n - 1);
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

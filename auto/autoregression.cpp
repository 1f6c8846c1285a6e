#include "autoregression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace moravex::automatic {

namespace {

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

// Mean squared one-step error over t in [first, n) of the autoregression
// (intercept, lags 1..p).
double residual_variance(const std::vector<double>& coef, const double* d, std::size_t n, std::size_t first) {
    const std::size_t p = coef.size() - 1;
    double sse = 0.0;
    for (std::size_t t = first; t < n; ++t) {
        double f = coef[0];
        for (std::size_t i = 1; i <= p; ++i) f += coef[i] * d[t - i];
        sse += (d[t] - f) * (d[t] - f);
    }
    return sse / static_cast<double>(n - first);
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
    *variance = residual_variance(rhs, d, n, first);
    return rhs;
}

// Yule-Walker estimate of lags 1..p from the autocovariances of d[0, n)
// about zero, by the Levinson-Durbin recursion: a stable autoregression
// where least squares explodes. Its intercept 0; the residual variance over
// t in [first, n) in *variance. Empty where the recursion breaks down (an
// identically zero series).
std::vector<double> yule_walker(const double* d, std::size_t n, std::size_t p, std::size_t first, double* variance) {
    std::vector<double> covariance(p + 1, 0.0);
    for (std::size_t k = 0; k <= p; ++k)
        for (std::size_t t = k; t < n; ++t) covariance[k] += d[t] * d[t - k];
    std::vector<double> coef(p + 1, 0.0), previous(p + 1, 0.0);
    double error = covariance[0];
    for (std::size_t k = 1; k <= p; ++k) {
        if (!(error > 0.0)) return {};
        double partial = covariance[k];
        for (std::size_t i = 1; i < k; ++i) partial -= previous[i] * covariance[k - i];
        const double kappa = partial / error;
        coef[k] = kappa;
        for (std::size_t i = 1; i < k; ++i) coef[i] = previous[i] - kappa * previous[k - i];
        error *= 1.0 - kappa * kappa;
        previous = coef;
    }
    *variance = residual_variance(coef, d, n, first);
    return coef;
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

struct OrderSearch {
    std::vector<double> coef;  // empty: no order fits
    double aicc = std::numeric_limits<double>::infinity();
    bool runaway = false;  // every lag exploded and no lag was kept
};

// The order of least AICc on the common sample [most, n), 0 included: the
// mean (the drift of the changes, no change of the slope) is the model where
// no lag earns its place. `stabilise`: an explosive fit's Yule-Walker
// estimate competes in its place.
OrderSearch search_orders(const double* d, std::size_t n, bool intercept, bool stabilise) {
    OrderSearch out;
    const std::size_t most = std::min<std::size_t>(12, n / 5);
    bool lag_kept = false, lag_exploded = false;
    for (std::size_t p = 0; p <= most; ++p) {
        double variance = 0.0;
        std::vector<double> coef = autoregression(d, n, p, most, intercept, &variance);
        if (coef.empty() || !(variance >= 0.0)) continue;
        // An explosive fit (an AR(1) of slope 1.3 from a handful of points)
        // forecasts a growth without end; a near-unit root carrying a trend stays.
        if (!roots_within(coef, kWidestRoot)) {
            lag_exploded = true;
            if (!stabilise) continue;
            coef = yule_walker(d, n, p, most, &variance);
            if (coef.empty() || !roots_within(coef, kWidestRoot)) continue;
        }
        lag_kept = lag_kept || p > 0;
        // AICc: the refits of a short series fit a few dozen points, where
        // plain AIC takes lags it cannot back.
        const double score = aicc(static_cast<double>(n - most), variance, static_cast<double>(intercept ? p + 1 : p));
        if (score < out.aicc) out.aicc = score, out.coef = std::move(coef);
    }
    out.runaway = lag_exploded && !lag_kept;
    return out;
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

std::vector<double> best_autoregression(const double* d, std::size_t n, bool intercept) {
    // Without a constant (the second differences) an explosive fit is a bend
    // that steepened over the sample, as a birth rate's fall gathering pace.
    // Its stable estimate of the same order lets the bend go on and ease off,
    // where leaving the order out would hold the slope straight.
    OrderSearch search = search_orders(d, n, intercept, !intercept);
    // Where every lag explodes the values run away from their mean: no mean
    // (nor mean change) to go back to, so no model. Without a constant the
    // order 0 stays: the second differences' zero, the slope going on.
    if (intercept && search.runaway) return {};
    return std::move(search.coef);
}

std::vector<double> best_change_autoregression(const double* d, std::size_t n, bool* drift) {
    OrderSearch with_drift = search_orders(d, n, true, false);
    *drift = true;
    if (with_drift.runaway) return {};
    // Without a constant the changes die out towards 0 (a slope that levels
    // off, or the last value where no lag earns its place): the constant is
    // chosen with the order, as an automatic ARIMA toggles its drift.
    OrderSearch without = search_orders(d, n, false, false);
    if (without.aicc < with_drift.aicc) {
        *drift = false;
        return std::move(without.coef);
    }
    return std::move(with_drift.coef);
}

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

}  // namespace moravex::automatic

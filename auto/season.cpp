#include "season.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace moravex::automatic {

namespace {

// x minus its least-squares line.
std::vector<double> detrended(const std::vector<double>& x) {
    const std::size_t n = x.size();
    const double t_mean = (static_cast<double>(n) - 1.0) / 2.0;
    const double x_mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - t_mean;
        sxy += dt * (x[i] - x_mean);
        sxx += dt * dt;
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - x_mean - slope * (static_cast<double>(i) - t_mean);
    return out;
}

// r[k] for k = 0..max_lag.
std::vector<double> autocorrelation(const std::vector<double>& y, std::size_t max_lag) {
    const std::size_t n = y.size();
    double c0 = 0.0;
    for (double v : y) c0 += v * v;
    std::vector<double> r(max_lag + 1, 0.0);
    if (c0 <= 0.0) return r;
    for (std::size_t k = 0; k <= max_lag; ++k) {
        double c = 0.0;
        for (std::size_t i = k; i < n; ++i) c += y[i] * y[i - k];
        r[k] = c / c0;
    }
    return r;
}

// Which bar an autocorrelation peak must pass: Bartlett's at the 90 % level
// (the earlier lags' correlations widen it, as they would for a moving
// average), or white noise's, 1.645 / sqrt(n).
enum class Bar { bartlett, white_noise };

struct Peak {
    std::size_t period = 1;  // 1: none
    double correlation = 0.0;
};

// The highest local peak of the autocorrelation r (lags 0 to max_period + 1
// of a series of n points) that passes the bar, among lags 2 to max_period.
Peak autocorrelation_peak(const std::vector<double>& r, std::size_t n, Bar kind) {
    const std::size_t max_period = r.size() - 2;
    Peak best;
    double sum_squares = 0.0;  // sum of r[i]^2, i < k
    for (std::size_t k = 1; k <= max_period; ++k) {
        if (k >= 2) {
            const double widening = kind == Bar::bartlett ? 2.0 * sum_squares : 0.0;
            const double bar = 1.645 * std::sqrt((1.0 + widening) / static_cast<double>(n));
            const bool peak = r[k] > r[k - 1] && r[k] >= r[k + 1];
            if (peak && r[k] > bar && r[k] > best.correlation) best = {k, r[k]};
        }
        sum_squares += r[k] * r[k];
    }
    return best;
}

// Centred moving average of order period (2 x period for an even one) at
// each i in [half, n - half); NaN elsewhere.
std::vector<double> centred_average(const double* x, std::size_t n, std::size_t period) {
    const std::size_t half = period / 2;
    const bool even = period % 2 == 0;
    std::vector<double> out(n, std::nan(""));
    for (std::size_t i = half; i + half < n; ++i) {
        double average = 0.0;
        for (std::size_t j = i - half; j <= i + half; ++j) {
            const double weight = even && (j == i - half || j == i + half) ? 0.5 : 1.0;
            average += weight * x[j];
        }
        out[i] = average / static_cast<double>(period);
    }
    return out;
}

// The indices of one kind, and the squared error of the detrended series
// they leave, in the series' units.
SeasonalPattern pattern_of_kind(const double* x, std::size_t n, std::size_t period, bool multiplicative,
                                const std::vector<double>& average, double* leftover) {
    SeasonalPattern pattern;
    pattern.period = period;
    pattern.multiplicative = multiplicative;
    std::vector<double> sums(period, 0.0);
    std::vector<std::size_t> counts(period, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(average[i])) continue;
        sums[i % period] += multiplicative ? x[i] / average[i] : x[i] - average[i];
        ++counts[i % period];
    }
    pattern.index.resize(period);
    const double neutral = multiplicative ? 1.0 : 0.0;
    double mean = 0.0;
    for (std::size_t p = 0; p < period; ++p) {
        pattern.index[p] = counts[p] > 0 ? sums[p] / static_cast<double>(counts[p]) : neutral;
        mean += pattern.index[p];
    }
    mean /= static_cast<double>(period);
    for (double& s : pattern.index) {
        // Indices averaging 1 (ratios) or 0 (differences), so the level stays the series'.
        s = multiplicative ? s / mean : s - mean;
        if (multiplicative && !(s > 1e-6)) s = 1e-6;
    }
    double sse = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(average[i])) continue;
        const double fitted = pattern.restore(average[i], i);
        sse += (x[i] - fitted) * (x[i] - fitted);
    }
    *leftover = sse;
    return pattern;
}

}  // namespace

SeasonalPattern fit_seasonal_pattern(const double* x, std::size_t n, std::size_t period) {
    if (period < 2 || n < 2 * period) {
        SeasonalPattern none;
        none.index.assign(1, 0.0);
        return none;
    }
    const std::vector<double> average = centred_average(x, n, period);
    double additive_sse = 0.0, multiplicative_sse = 0.0;
    SeasonalPattern additive = pattern_of_kind(x, n, period, false, average, &additive_sse);
    // Ratios only for a positive series, and only where they fit the
    // detrended series better: a season whose swing grows with the level.
    if (*std::min_element(x, x + n) <= 0.0) return additive;
    SeasonalPattern multiplicative = pattern_of_kind(x, n, period, true, average, &multiplicative_sse);
    return multiplicative_sse < additive_sse ? multiplicative : additive;
}

namespace {

// How much of the detrended series the pattern of `period` holds:
// 1 - var(remainder) / var(pattern + remainder), 0 at least; of
// differences, or of ratios (a positive series only); `average` is x's
// centred moving average of that period.
double seasonal_strength(const std::vector<double>& x, const std::vector<double>& average, std::size_t period,
                         bool multiplicative) {
    const std::size_t n = x.size();
    double leftover = 0.0;
    const SeasonalPattern pattern = pattern_of_kind(x.data(), n, period, multiplicative, average, &leftover);
    double sum = 0.0, sum_squares = 0.0, rest = 0.0, rest_squares = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(average[i])) continue;
        const double detrended = multiplicative ? x[i] / average[i] : x[i] - average[i];
        const double remainder =
            multiplicative ? detrended / pattern.index[i % period] : detrended - pattern.index[i % period];
        sum += detrended, sum_squares += detrended * detrended;
        rest += remainder, rest_squares += remainder * remainder;
        ++count;
    }
    if (count < 2) return 0.0;
    const double c = static_cast<double>(count);
    const double total = sum_squares / c - (sum / c) * (sum / c);
    const double remaining = rest_squares / c - (rest / c) * (rest / c);
    return total > 0.0 ? std::max(0.0, 1.0 - remaining / total) : 0.0;
}

// The larger of the pattern's strengths of differences and (a positive
// series only) of ratios.
double strongest_pattern(const std::vector<double>& x, std::size_t period) {
    const std::vector<double> average = centred_average(x.data(), x.size(), period);
    double strength = seasonal_strength(x, average, period, false);
    if (*std::min_element(x.begin(), x.end()) > 0.0)
        strength = std::max(strength, seasonal_strength(x, average, period, true));
    return strength;
}

}  // namespace

std::size_t detect_season(const std::vector<double>& x, std::size_t max_period) {
    // A peak alone is found in about one white-noise series of four (the
    // bar is passed at one lag of many by chance); a season also holds at
    // least half of what the decomposition leaves after the trend.
    constexpr double kLeastStrength = 0.5;
    max_period = std::min(max_period, x.size() / 3);
    if (max_period < 2) return 1;
    // Of the detrended series, lags up to max_period + 1 (a peak is above its neighbours).
    const std::vector<double> r = autocorrelation(detrended(x), max_period + 1);
    const Peak peak = autocorrelation_peak(r, x.size(), Bar::bartlett);
    if (peak.period > 1) return strongest_pattern(x, peak.period) >= kLeastStrength ? peak.period : 1;
    // In three or four seasons of data a strong season lifts Bartlett's bar
    // at its own lag with the correlations of the lags before it (monthly
    // deaths at 42 points: 0.62 against a bar of 0.66). A peak past white
    // noise's bar is then a season when it is clear on both counts: a
    // correlation of at least 0.55 (a cycle whose length wanders, as the
    // lynx' of about ten years, correlates less at any one lag) and a
    // pattern that holds most of the detrended series.
    constexpr double kClearCorrelation = 0.55;
    constexpr double kClearStrength = 0.8;
    const Peak clear = autocorrelation_peak(r, x.size(), Bar::white_noise);
    if (clear.period > 1 && clear.correlation >= kClearCorrelation &&
        strongest_pattern(x, clear.period) >= kClearStrength)
        return clear.period;
    return 1;
}

std::vector<double> deseasonalised(const std::vector<double>& x, const SeasonalPattern& pattern) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = pattern.remove(x[i], i);
    return out;
}

}  // namespace moravex::automatic

#include "forecast_metrics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "pairwise_sum.hpp"

namespace cnnrnn::metrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// mean over the positions with |real| > eps of |err / real|, times 100.
double mean_absolute_percentage_error(const double* real, const double* forecast, std::size_t n) {
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(real[i]) > DBL_EPSILON) valid.push_back(i);
    }
    if (valid.empty()) return kNaN;
    // The sum runs over the compacted valid elements, as err[valid] does.
    const Sums<1> total = pairwise_sum<1>(0, valid.size(), [&](std::size_t k) {
        const std::size_t i = valid[k];
        return Sums<1>{std::fabs((real[i] - forecast[i]) / real[i])};
    });
    return total[0] / static_cast<double>(valid.size()) * 100.0;
}

}  // namespace

MetricValues compute_metrics(const double* real, const double* forecast, std::size_t n) {
    const double count = static_cast<double>(n);

    // First pass: sums of a, b, |err|, err^2.
    const Sums<4> first = pairwise_sum<4>(0, n, [&](std::size_t i) {
        const double err = real[i] - forecast[i];
        return Sums<4>{real[i], forecast[i], std::fabs(err), err * err};
    });
    const double mean_real = first[0] / count;
    const double mean_forecast = first[1] / count;
    const double mae = first[2] / count;
    const double mse = first[3] / count;
    const double rmse = std::sqrt(mse);

    // Second pass: centred sums of squares and the cross product.
    const Sums<3> centred = pairwise_sum<3>(0, n, [&](std::size_t i) {
        const double da = real[i] - mean_real;
        const double db = forecast[i] - mean_forecast;
        return Sums<3>{da * da, db * db, da * db};
    });
    const double denom = centred[0];

    const double mape = mean_absolute_percentage_error(real, forecast, n);
    const double r2 = denom > 0 ? 1.0 - first[3] / denom : kNaN;

    double r = kNaN;
    const double std_real = std::sqrt(centred[0] / count);
    const double std_forecast = std::sqrt(centred[1] / count);
    if (n > 1 && std_real > 0 && std_forecast > 0) {
        // corrcoef: the covariance over (n - 1), divided by both standard
        // deviations in turn, clipped to [-1, 1].
        const double dof = count - 1.0;
        const double cov = centred[2] / dof;
        const double sd_real = std::sqrt(centred[0] / dof);
        const double sd_forecast = std::sqrt(centred[1] / dof);
        r = cov / sd_real / sd_forecast;
        if (r < -1.0) r = -1.0;
        if (r > 1.0) r = 1.0;
    }
    return MetricValues{mae, mse, rmse, mape, r2, r};
}

int metric_index(const std::string& upper_name) {
    for (std::size_t k = 0; k < kMetricCount; ++k) {
        if (upper_name == kMetricNames[k]) return static_cast<int>(k);
    }
    return -1;
}

}  // namespace cnnrnn::metrics
